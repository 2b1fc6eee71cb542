// How precisely the media test paces its stream, and what that costs.
//
// First the statistics step on the echoes of a 60-second stream (3,000
// events), as a Google Benchmark. Then a stream of the given length to the
// in-process test server on loopback, once with the machine as it is and
// once with every core kept busy by load processes of normal priority.
// Beside each stream, as the floor, a bare clock_nanosleep(TIMER_ABSTIME)
// loop on the same 20 ms grid, shifted by half a period so that the two
// never wake together but share whatever else the machine does. Reports,
// for our sender and the floor, the lateness of each send against its due
// time (p50, p99, max), their ratios and CPU times, and the peak RSS.
//
// Usage: pacing_bench [stream seconds, default 20; 0: statistics only]
//                     [--benchmark_... flags]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "probe/media.hpp"
#include "server/server.hpp"

namespace {

using namespace kestralux;
using namespace std::chrono_literals;
using probe::Clock;

// Echoes of a stream as a real network returns them: up to a millisecond of
// jitter each way, one packet in a hundred overtaken, one in three hundred
// lost and one in three hundred doubled, so as many events as packets.
std::vector<probe::mediaEvent> streamEchoes(std::uint32_t packets) {
  constexpr std::int64_t kBase = 1'700'000'000'000'000'000;
  std::vector<probe::mediaEvent> events;
  std::uint32_t count = 0;
  std::uint64_t noise = 12345;
  for (std::uint32_t seq = 0; seq < packets; ++seq) {
    noise = noise * 6364136223846793005u + 1442695040888963407u;
    if (seq % 300 == 7) continue;
    const std::int64_t tx = kBase + std::int64_t{seq} * 20'000'000;
    const std::int64_t server = tx + 15'000'000 + static_cast<std::int64_t>(noise >> 44);
    const std::int64_t received = server + 15'000'000 + static_cast<std::int64_t>(noise >> 45);
    events.push_back({seq, tx, server, received, ++count});
    if (seq % 100 == 3 && events.size() > 2)
      std::swap(events[events.size() - 1], events[events.size() - 2]);
    if (seq % 300 == 5) events.push_back(events.back());
  }
  return events;
}

void BM_Statistics(benchmark::State& state) {
  const auto packets = static_cast<std::uint32_t>(state.range(0));
  const auto events = streamEchoes(packets);
  for (auto _ : state) {
    probe::MediaReport report;
    report.Sent = packets;
    probe::computeStats(report, events, probe::mediaStats{packets - packets / 50, 10});
    benchmark::DoNotOptimize(report);
  }
  state.counters["events"] = static_cast<double>(events.size());
}
BENCHMARK(BM_Statistics)->Arg(3000)->Unit(benchmark::kMicrosecond);

struct Lateness {
  double p50 = 0, p99 = 0, max = 0;  // microseconds
};

Lateness summarize(std::vector<Clock::duration> late) {
  std::sort(late.begin(), late.end());
  const auto at = [&](std::size_t percent) {
    const std::size_t rank = (percent * late.size() + 99) / 100;
    return std::chrono::duration<double, std::micro>(late[std::max<std::size_t>(rank, 1) - 1])
        .count();
  };
  return {at(50), at(99), at(100)};
}

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long peakRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Measured {
  Lateness lateness;
  double cpuSeconds = 0;
};

struct StreamRun {
  Measured sender, floor;
  std::int64_t packets = 0, sent = 0, echoed = 0;
  bool inOrder = true;
  std::string verdict;
};

Clock::time_point fromTimespec(const timespec& ts) {
  return Clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// The best a sleeping thread of normal priority gets here: `ticks` wake-ups
// on the grid t0 + i x 20 ms, each measured against its due time.
Measured runFloor(Clock::time_point t0, int ticks) {
  std::vector<Clock::duration> late;
  late.reserve(static_cast<std::size_t>(ticks));
  const double cpu = threadCPUSeconds();
  for (int i = 0; i < ticks; ++i) {
    const auto due = t0 + i * 20ms;
    const auto since = due.time_since_epoch();
    const auto whole = std::chrono::floor<std::chrono::seconds>(since);
    const timespec at{static_cast<time_t>(whole.count()),
                      static_cast<long>(std::chrono::nanoseconds(since - whole).count())};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    late.push_back(fromTimespec(now) - due);
  }
  return {summarize(std::move(late)), threadCPUSeconds() - cpu};
}

// One stream of ours to the server at `port` on this thread, and beside it
// the floor on a thread of its own, on the same grid shifted by half a
// period so that the two never wake at the same instant but share whatever
// else the machine is doing.
StreamRun runStream(std::uint16_t port, int seconds) {
  asio::io_context io;
  probe::Context ctx(io.get_executor());
  probe::Config config;
  config.Duration = std::chrono::seconds(seconds);
  config = probe::defaults(config);
  const probe::endpoint server{{127, 0, 0, 1}, 0, 0, port};

  StreamRun run;
  run.packets = static_cast<std::int64_t>(seconds) * 50;
  std::vector<Clock::duration> late;
  late.reserve(static_cast<std::size_t>(run.packets));
  std::thread floor;
  probe::mediaTestHooks hooks;
  hooks.OnSend = [&](std::uint32_t seq, Clock::time_point due, Clock::time_point sent) {
    if (seq != late.size()) run.inOrder = false;
    late.push_back(sent - due);
    if (seq == 0) {
      floor = std::thread(
          [&run, t0 = due + 10ms] { run.floor = runFloor(t0, static_cast<int>(run.packets)); });
    }
  };
  std::optional<probe::mediaOutput> out;
  asio::co_spawn(io, probe::mediaRun(ctx, server, config, hooks),
                 [&](std::exception_ptr, probe::mediaOutput o) { out = std::move(o); });
  const double cpu = threadCPUSeconds();
  io.run();
  run.sender.cpuSeconds = threadCPUSeconds() - cpu;
  if (floor.joinable()) floor.join();
  if (!out || late.empty()) {
    std::fprintf(stderr, "the stream did not run\n");
    std::exit(1);
  }
  run.sender.lateness = summarize(std::move(late));
  run.sent = out->report.Sent;
  run.echoed = out->report.Echoed;
  run.verdict = out->report.Verdict;
  return run;
}

// Processes that keep every core busy until stopped.
std::vector<pid_t> startLoad() {
  std::vector<pid_t> children;
  const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  for (long i = 0; i < cores; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      volatile std::uint64_t spin = 0;
      while (true) spin = spin + 1;
    }
    if (pid > 0) children.push_back(pid);
  }
  return children;
}

void stopLoad(const std::vector<pid_t>& children) {
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
}

void report(const char* name, const StreamRun& r) {
  const Lateness& ours = r.sender.lateness;
  const Lateness& floor = r.floor.lateness;
  std::printf("%s\n", name);
  std::printf("  %-7s lateness p50 %8.1f us  p99 %8.1f us  max %9.1f us  CPU %.3f s\n", "sender",
              ours.p50, ours.p99, ours.max, r.sender.cpuSeconds);
  std::printf("  %-7s lateness p50 %8.1f us  p99 %8.1f us  max %9.1f us  CPU %.3f s\n", "floor",
              floor.p50, floor.p99, floor.max, r.floor.cpuSeconds);
  std::printf("  ratio   p50 %.2f  p99 %.2f  max %.2f\n", ours.p50 / floor.p50,
              ours.p99 / floor.p99, ours.max / floor.max);
  std::printf("  packets %lld, sent %lld, echoed %lld: %s; verdict %s\n",
              static_cast<long long>(r.packets), static_cast<long long>(r.sent),
              static_cast<long long>(r.echoed),
              r.inOrder && r.sent == r.packets ? "none skipped" : "SKIPPED", r.verdict.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (seconds <= 0) return 0;

  // The server answers from a thread of its own, as a remote host would.
  asio::io_context serverIo;
  server::Config sc;
  sc.Listen = asio::ip::address_v4::loopback();
  sc.SIPPort = sc.AlternatePort = sc.MediaPort = 0;
  sc.DurationLimit = static_cast<std::uint16_t>(std::max(60, seconds + 1));
  auto server = server::Server::Start(serverIo, sc);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  std::thread serverThread([&] { serverIo.run(); });
  const std::uint16_t port = (*server)->MediaPort();
  const long rssBefore = peakRSSKiB();

  std::printf("\n%d-second stream, 50 packets a second, %ld cores\n", seconds,
              sysconf(_SC_NPROCESSORS_ONLN));
  report("idle", runStream(port, seconds));
  const auto load = startLoad();
  const StreamRun busy = runStream(port, seconds);
  stopLoad(load);
  report("every core busy", busy);

  std::printf("peak RSS %ld KiB (%ld KiB before the streams)\n", peakRSSKiB(), rssBefore);

  asio::post(serverIo, [&] { (*server)->Stop(); });
  serverThread.join();
  return 0;
}
