#include "cli/app.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "build_config.hpp"
#include "cli/options.hpp"

namespace kestralux::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void printError(const Console& console, std::string_view line) {
  (void)console.Err(std::string(line) + "\n");
}

constexpr std::string_view kStopped = "it was stopped before it finished";
constexpr std::string_view kLoadWarning =
    "The busy-line test fills this office's internet line each way for about 40 seconds, "
    "after the other tests: calls in progress will break up meanwhile.\n";

// What is wrong with a word typed without an option before it, and the
// likely fix: a switch's value goes after "=", and anything else is most
// often the server, typed as after ping.
std::string strayArgument(std::string_view word) {
  constexpr std::string_view kSwitchValues[] = {"true", "false", "TRUE", "FALSE", "True", "False",
                                                "t",    "f",     "T",    "F",     "1",    "0"};
  const std::string shown = probe::printable(word);
  if (std::ranges::find(kSwitchValues, word) != std::end(kSwitchValues)) {
    return fmt::format(
        "unexpected argument \"{}\": a switch takes its value after \"=\", as in -json={}", shown,
        shown);
  }
  if (word.starts_with('-')) {
    return fmt::format("unexpected argument \"{}\": options go before anything else", shown);
  }
  return fmt::format("unexpected argument \"{}\": to test against that server, type -server {}",
                     shown, shown);
}

// One line on standard error, rewritten in place every second, so that a
// person watching a run of twenty seconds and more sees that it goes on: what
// the run does and about how long it has left, as the run tells it. It is
// erased before anything else is written.
class Progress {
 public:
  Progress(asio::io_context& io, const probe::Writer& err, std::chrono::seconds duration)
      : timer_(io), err_(err), expectedEnd_(Clock::now() + duration + 2s) {
    tick();
  }

  void Update(std::string_view doing, probe::Duration left) {
    doing_ = doing;
    expectedEnd_ = Clock::now() + left;
    timer_.cancel();
    tick();
  }

  void Erase() {
    timer_.cancel();
    // Formatted rather than "\r" + std::string(...): GCC 12 at -O3 takes
    // that concatenation for an overlapping copy (-Wrestrict).
    if (width_ > 0) (void)err_(fmt::format("\r{:{}}\r", "", width_));
    width_ = 0;
  }

 private:
  void tick() {
    const auto left = std::chrono::ceil<std::chrono::seconds>(expectedEnd_ - Clock::now());
    const std::string line = left.count() > 0
                                 ? fmt::format("{}, about {} s left", doing_, left.count())
                                 : std::string("Finishing the test");
    // Padded so that a shorter line covers the longer one before it.
    (void)err_(fmt::format("\r{:<{}}", line, width_));
    width_ = std::max(width_, line.size());
    timer_.expires_after(1s);
    timer_.async_wait([this](asio::error_code ec) {
      if (!ec) tick();
    });
  }

  asio::steady_timer timer_;
  const probe::Writer& err_;
  std::string doing_ = "Testing SIP and call audio";
  Clock::time_point expectedEnd_;
  std::size_t width_ = 0;
};

}  // namespace

int Run(std::span<const std::string> words, const Console& console, const Test& test,
        const CatalogSource& loadCatalog) {
  const std::string program =
      words.empty() || words[0].empty() ? "kestralux-network-test" : words[0];
  auto options =
      ParseOptions(program, build::kServerHost, words.empty() ? words : words.subspan(1));
  if (!options) {
    (void)console.Err(options.error().message);
    return options.error().status;
  }
  if (options->Version) {
    (void)console.Out(std::string(build::kVersion) + "\n");
    return 0;
  }
  if (!options->Positional.empty()) {
    printError(console, strayArgument(options->Positional.front()));
    return 2;
  }
  if (options->Duration < 5 || options->Duration > 60) {
    printError(console, "duration must be between 5 and 60 seconds");
    return 2;
  }
  if (options->NatLifetimeMax < 30 || options->NatLifetimeMax > 600) {
    printError(console, "nat-lifetime-max must be between 30 and 600 seconds");
    return 2;
  }
  if (options->Calls < 1 || options->Calls > probe::kMaxCalls) {
    printError(console, "calls must be between 1 and 32");
    return 2;
  }
  // Loaded before the test, so that a run that succeeds can always be shown.
  const auto catalog = loadCatalog();
  if (!catalog) {
    printError(console, "Network test could not complete: " + catalog.error().message);
    return 2;
  }

  asio::io_context io(1);  // one thread: Asio can skip its locking
  probe::Context ctx(io.get_executor(), probe::SystemEnv());
  // Installed until Run returns: a second Ctrl+C during the report or the
  // pause is absorbed, not a hard kill.
  asio::signal_set interrupts(io);
  for (const int signal : console.InterruptSignals) interrupts.add(signal);
  std::function<void()> awaitInterrupt = [&] {
    interrupts.async_wait([&](asio::error_code ec, int) {
      if (ec) return;
      ctx.Cancel();
      awaitInterrupt();
    });
  };
  awaitInterrupt();

  probe::Config config;
  config.Host = options->Server;
  config.Version = build::kVersion;
  config.SIPPort = options->SIPPort;
  config.AlternatePort = options->AlternatePort;
  config.MediaPort = options->MediaPort;
  config.SourcePort = options->SourcePort;
  config.Duration = std::chrono::seconds(options->Duration);
  config.NatLifetime = options->NatLifetime;
  config.NatLifetimeMax = std::chrono::seconds(options->NatLifetimeMax);
  config.Calls = options->Calls;
  config.Qos = options->Qos;
  config.Load = options->Load;

  // Said before anything is sent, to whoever reads the text report: they
  // may be on a call. A program reading the JSON report is told nothing it
  // did not ask for.
  if (options->Load && !options->JSON) (void)console.Err(std::string(kLoadWarning));
  std::optional<Progress> progress;
  if (console.Progress) {
    // The marks streams follow the audio: a hello, 2 s of stream, the wait
    // for stragglers and the statistics.
    progress.emplace(io, console.Err,
                     std::chrono::seconds(options->Duration + (options->Qos ? 5 : 0) +
                                          (options->Load ? 40 : 0)));
    config.OnProgress = [&progress](std::string_view doing, probe::Duration left) {
      progress->Update(doing, left);
    };
  }
  // The loop ends when the test does, however it ends: the interrupt wait
  // keeps work pending, so an end that went unnoticed would never return.
  std::optional<std::expected<probe::Report, Error>> result;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result = co_await test(ctx, std::move(config), *catalog); },
      [&](std::exception_ptr thrown) {
        finished = true;
        if (!thrown) return;
        try {
          std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
          result = std::unexpected(Error{e.what()});
        } catch (...) {
          result = std::unexpected(Error{"unknown failure"});
        }
      });
  while (!finished && io.run_one() > 0) {
  }
  if (progress) progress->Erase();

  if (!result || !*result) {
    const Error error = result ? result->error() : probe::Context::Err();
    // The context's own word for an interrupt is no reason a person knows.
    printError(console,
               "Network test could not complete: " +
                   (error == probe::Context::Err() ? std::string(kStopped) : error.message));
    return 2;
  }
  const probe::Report& report = **result;
  if (!(options->JSON ? probe::WriteJSON(console.Out, report)
                      : probe::WriteText(console.Out, report, *catalog))) {
    printError(console, "Could not write report");
    return 2;
  }
  if (!options->JSON && !options->NoPause && console.Pause) console.Pause();
  return probe::ExitCode(report);
}

}  // namespace kestralux::cli
