#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "error.hpp"
#include "server/counts.hpp"

// The server's counters for monitoring, as a file in Prometheus's text
// format that node_exporter's textfile collector (or anything else) reads.
namespace kestralux::server {

// Everything one metrics file shows.
struct Metrics {
  server::Counts Counts{};
  std::uint64_t SessionsActive = 0;
  std::uint64_t MaxSessions = 0, MaxSessionsPerAddress = 0;  // as configured
  std::uint64_t BindingsPending = 0;
  // As configured (-max-bindings-pending, -max-bindings-pending-per-address);
  // 0 with the binding test off.
  std::uint64_t MaxBindingsPending = 0, MaxBindingsPendingPerAddress = 0;
  std::uint64_t MaxLoadMbps = 0;  // as configured (-max-load-mbps); 0: the busy-line test is off
  std::uint64_t LogLinesDropped = 0;
  std::uint16_t SIPPort = 0, AlternatePort = 0;  // labels of the SIP answers
  std::uint64_t Workers = 0;
  double StartTime = 0;  // seconds since 1970
  std::string Version;
};

// The text exposition of `m`: every family with its HELP and TYPE lines.
std::string FormatMetrics(const Metrics& m);

// Replaces `path` with `text` as one step: written to a new file of its own
// beside it (mode 0644, under a hidden name the textfile collector ignores),
// flushed to disk, then renamed, so a reader never sees half a file. Nothing
// already in the directory is opened, so whatever another user plants there
// (a link, a FIFO, a file of theirs) is neither written through, waited on,
// nor handed on. Fails with "cannot write <path>: <reason>".
std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view text);

// Writes the metrics file now, then every `every` on a thread of its own
// (a slow disk must not hold up a worker), and once more from Stop, for the
// counts at exit. A failed write is reported through `onError` once, until a
// write succeeds again.
class MetricsFile {
 public:
  using Render = std::function<std::string()>;
  using OnError = std::function<void(const Error&)>;

  // Fails, starting nothing, when the first write does.
  static std::expected<std::unique_ptr<MetricsFile>, Error> Start(std::string path, Render render,
                                                                  OnError onError,
                                                                  std::chrono::milliseconds every);
  ~MetricsFile();
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

  // Has the thread write the file now, without waiting for it.
  void WriteSoon();

  // Ends the thread and writes the final counts. Idempotent.
  void Stop();

 private:
  MetricsFile(std::string path, Render render, OnError onError, std::chrono::milliseconds every);
  bool write();
  void loop();

  const std::string path_;
  const Render render_;
  const OnError onError_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool soon_ = false;
  bool failing_ = false;
  std::thread thread_;
};

}  // namespace kestralux::server
