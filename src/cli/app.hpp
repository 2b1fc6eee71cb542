#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "catalog/catalog.hpp"
#include "error.hpp"
#include "probe/async.hpp"
#include "probe/render.hpp"
#include "probe/runner.hpp"
#include "probe/types.hpp"

// The network test's front end as one call: the command line in, the report
// and the messages out, the exit status back. What only the process itself
// can do (its standard streams, its signals, its console window) comes in
// from main, so that everything else can run inside a test.
namespace kestralux::cli {

// The test a run performs: probe::Run, or a stand-in in tests.
using Test = std::function<asio::awaitable<std::expected<probe::Report, Error>>(
    probe::Context&, probe::Config, const Catalog&)>;

// The process around a run.
struct Console {
  probe::Writer Out;  // standard output: the report and the version line
  probe::Writer Err;  // standard error: every other message
  // A person watches Err: a progress line is kept there while the test runs.
  bool Progress = false;
  // Caught from the start of the test until Run returns: the first cancels
  // the test, later ones are absorbed.
  std::vector<int> InterruptSignals;
  // Called after a text report was written unless -no-pause; whether the
  // window then waits for Enter is the console's matter.
  std::function<void()> Pause;
};

// Where the verdict catalog comes from: LoadCatalog, or a stand-in in tests.
using CatalogSource = std::function<std::expected<Catalog, Error>()>;

// Runs the network test for the command line `words` (the program's name as
// started, possibly empty, then its arguments) and returns the exit status:
// 0 or 1 from the report's overall severity, 2 for a bad command line, a
// catalog that cannot be loaded, an error of the test or a report that could
// not be written; -version and -h give 0. The catalog is loaded once, before
// the test starts. `test` runs on a fresh io_context of the calling thread.
int Run(std::span<const std::string> words, const Console& console, const Test& test = probe::Run,
        const CatalogSource& loadCatalog = LoadCatalog);

}  // namespace kestralux::cli
