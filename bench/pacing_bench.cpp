// How precisely the media test paces its stream, and what that costs.
//
// First the statistics step on the echoes of a 60-second stream (3,000
// events), as a Google Benchmark. Then a stream of the given length to the
// in-process test server on loopback, once with the machine as it is and
// once with every core kept busy by load processes of normal priority.
// Beside each stream, as the floor, a minimal client written in plain
// system calls on a thread of its own, with a session of its own on the same
// server: clock_nanosleep(TIMER_ABSTIME) on the same 20 ms grid with 1 ns of
// timer slack, then a send of a data packet of the stream's size and a recv
// of its echo. Its grid is shifted by half a period so that the two never
// wake together but share whatever else the machine does. Reports, for our
// sender and the floor, the lateness of each send against its due time (p50,
// p99, max), their ratios, the CPU time of each one's thread and the ratio
// of the two ("cpu ratio ours/floor"), and the peak RSS. The load processes
// end by themselves shortly after the stream, or with the bench.
//
// With --calls, instead: what several calls at once cost the client. A
// stream of N calls at once (one pacer sends every call's packet each tick)
// to the in-process test server on 127.0.42.10, for N = 1 and N = 16 in
// turn, three rounds; per run the CPU time of the client's thread divided
// by the packets it sent, then the medians and their ratio (16 calls over
// one).
//
// With --load, instead: what the busy-line test costs the client, and
// whether its voice stream keeps time while the client fills a loopback
// link. One busy-line test against the in-process test server on
// 127.0.42.20 with a load budget of MBPS (default 1000); per phase what the
// load carried each way, then the client thread's CPU time over the whole
// test, and the lateness of the stream's sends against their due times
// (p50, p99, max) in the idle and in the loaded phases.
//
// Usage: pacing_bench [stream seconds, default 20; 0: statistics only]
//                     [--benchmark_... flags]
//        pacing_bench --calls [stream seconds, default 10]
//        pacing_bench --load [MBPS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "probe/load.hpp"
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

Clock::time_point fromTimespec(const timespec& ts) {
  return Clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

timespec toTimespec(Clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  return {static_cast<time_t>(whole.count()),
          static_cast<long>(std::chrono::nanoseconds(since - whole).count())};
}

// The floor's packets, written byte by byte so that none of our own code
// runs on its side: the media header (magic, version, kind, session) and
// big-endian fields at the offsets of src/wire/media.hpp.
constexpr ssize_t kHelloSize = 64, kHelloReplySize = 48, kDataSize = 172;
constexpr unsigned char kHello = 1, kHelloReply = 2, kData = 3, kEcho = 4;

void putBE(unsigned char* at, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<unsigned char>(value);
}

std::uint64_t getBE(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
}

void putHeader(unsigned char* packet, unsigned char kind, std::uint64_t session) {
  std::memcpy(packet, "ZOKA", 4);
  packet[4] = 1;
  packet[5] = kind;
  putBE(packet + 8, session, 8);
}

bool isMedia(const unsigned char* packet, ssize_t size, ssize_t want, unsigned char kind,
             std::uint64_t session) {
  return size == want && std::memcmp(packet, "ZOKA", 4) == 0 && packet[5] == kind &&
         getBE(packet + 8, 8) == session;
}

// A socket connected to the media port on loopback with an open session:
// the hello is sent up to three times, 100 ms apart, and the reply must
// grant the stream's rate and length. The session and its token are
// written into `data`, the data packet's header. -1 when there is none.
int openFloorSession(std::uint16_t port, std::uint64_t session, int seconds, unsigned char* data) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval wait{0, 100'000};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    close(fd);
    return -1;
  }
  unsigned char hello[kHelloSize] = {};
  putHeader(hello, kHello, session);
  unsigned char reply[kDataSize + 1];
  for (int attempt = 0; attempt < 3; ++attempt) {
    send(fd, hello, sizeof hello, 0);
    const ssize_t got = recv(fd, reply, sizeof reply, 0);
    if (isMedia(reply, got, kHelloReplySize, kHelloReply, session) && getBE(reply + 32, 2) >= 50 &&
        getBE(reply + 34, 2) >= static_cast<std::uint64_t>(seconds)) {
      putHeader(data, kData, session);
      std::memcpy(data + 16, reply + 16, 16);
      return fd;
    }
  }
  close(fd);
  return -1;
}

struct FloorRun {
  Measured measured;
  bool opened = false;
  std::int64_t sent = 0, echoed = 0;
  long slackNs = 0;  // the thread's timer slack as the system reports it
};

// The floor: the least a client of this stream must do, in plain system
// calls on a thread of its own. It opens a session of its own with the same
// server as ours, then on the grid t0 + i x 20 ms (t0 from `start`; the
// smallest time point when ours never sent) wakes from
// clock_nanosleep(TIMER_ABSTIME), stamps and sends a data packet of the
// stream's size and waits in recv for its echo, a quarter period at most.
// That is one wake-up for the timer and one for the echo per packet, as
// ours has, so the two CPU times compare; each wake-up is measured against
// its due time. Ours sleeps on asio's timerfd, which the kernel arms with
// no slack, where a sleeping thread gets 50 us of slack unless it asks for
// less: so the floor asks for 1 ns.
FloorRun runFloor(std::uint16_t port, std::future<Clock::time_point> start, std::int64_t ticks,
                  int seconds) {
  FloorRun run;
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  run.slackNs = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  const double cpu = threadCPUSeconds();
  std::uint64_t session = 0;
  if (getrandom(&session, sizeof session, 0) != sizeof session) session = 0;
  session |= 1;  // session 0 is no session
  unsigned char data[kDataSize] = {};
  const int fd = openFloorSession(port, session, seconds, data);
  const Clock::time_point t0 = start.get();
  if (fd < 0 || t0 == Clock::time_point::min()) {
    if (fd >= 0) close(fd);
    return run;
  }
  run.opened = true;
  const timeval wait{0, 5'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  std::vector<Clock::duration> late;
  late.reserve(static_cast<std::size_t>(ticks));
  unsigned char echo[kDataSize + 1];
  for (std::int64_t i = 0; i < ticks; ++i) {
    const auto due = t0 + i * 20ms;
    const timespec at = toTimespec(due);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    timespec now{}, wall{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    late.push_back(fromTimespec(now) - due);
    clock_gettime(CLOCK_REALTIME, &wall);
    putBE(data + 32, static_cast<std::uint64_t>(i), 4);
    putBE(data + 36,
          static_cast<std::uint64_t>(wall.tv_sec) * 1'000'000'000u +
              static_cast<std::uint64_t>(wall.tv_nsec),
          8);
    if (send(fd, data, sizeof data, 0) == kDataSize) ++run.sent;
    // Its echo; one that came too late for its own tick is taken here too.
    while (true) {
      const ssize_t got = recv(fd, echo, sizeof echo, 0);
      if (got < 0) break;
      if (!isMedia(echo, got, kDataSize, kEcho, session)) continue;
      ++run.echoed;
      if (getBE(echo + 32, 4) == static_cast<std::uint64_t>(i)) break;
    }
  }
  close(fd);
  run.measured = {summarize(std::move(late)), threadCPUSeconds() - cpu};
  return run;
}

struct StreamRun {
  Measured sender;
  FloorRun floor;
  std::int64_t packets = 0, sent = 0, echoed = 0;
  bool inOrder = true;
  long senderSlackNs = 0;
  std::string verdict;
};

// One stream of ours to the server at `port` on this thread, and beside it
// the floor on a thread of its own, on the same grid shifted by half a
// period so that the two never wake at the same instant but share whatever
// else the machine is doing.
StreamRun runStream(std::uint16_t port, int seconds) {
  asio::io_context io;
  probe::Context ctx(io.get_executor(), probe::SystemEnv());
  probe::Config config;
  config.Duration = std::chrono::seconds(seconds);
  config = probe::defaults(config);
  const probe::endpoint server{{127, 0, 0, 1}, 0, 0, port};

  StreamRun run;
  run.packets = static_cast<std::int64_t>(seconds) * 50;
  std::vector<Clock::duration> late;
  late.reserve(static_cast<std::size_t>(run.packets));
  // The floor opens its session while ours does, and starts its grid once
  // ours has sent its first packet.
  std::promise<Clock::time_point> started;
  bool startSet = false;
  std::thread floor([&run, port, seconds, start = started.get_future()]() mutable {
    run.floor = runFloor(port, std::move(start), run.packets, seconds);
  });
  probe::mediaTestHooks hooks;
  hooks.OnSend = [&](std::size_t, std::uint32_t seq, Clock::time_point due,
                     Clock::time_point sent) {
    if (seq != late.size()) run.inOrder = false;
    late.push_back(sent - due);
    if (seq == 0) {
      started.set_value(due + 10ms);
      startSet = true;
    }
  };
  std::optional<probe::mediaOutput> out;
  asio::co_spawn(io, probe::mediaRun(ctx, server, config, hooks),
                 [&](std::exception_ptr, probe::mediaOutput o) { out = std::move(o); });
  const double cpu = threadCPUSeconds();
  io.run();
  run.sender.cpuSeconds = threadCPUSeconds() - cpu;
  run.senderSlackNs = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  if (!startSet) started.set_value(Clock::time_point::min());
  floor.join();
  if (!out || late.empty()) {
    std::fprintf(stderr, "the stream did not run\n");
    std::exit(1);
  }
  if (!run.floor.opened) {
    std::fprintf(stderr, "the floor got no session\n");
    std::exit(1);
  }
  run.sender.lateness = summarize(std::move(late));
  run.sent = out->report.Sent;
  run.echoed = out->report.Echoed;
  run.verdict = out->report.Verdict;
  return run;
}

// Processes that keep every core busy. Each ends by itself after `seconds`
// (SIGALRM) and at once if the bench dies first, so that a bench that
// crashes or is killed leaves nothing spinning; stopLoad ends them sooner.
std::vector<pid_t> startLoad(int seconds) {
  std::vector<pid_t> children;
  const pid_t parent = getpid();
  const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  for (long i = 0; i < cores; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL);
      if (getppid() != parent) _exit(0);  // the bench died before the line above
      alarm(static_cast<unsigned>(seconds));
      volatile std::uint64_t spin = 0;
      while (true) spin = spin + 1;
    }
    if (pid > 0) children.push_back(pid);
  }
  return children;
}

// False when a load process had ended by itself: the stream outlasted it.
bool stopLoad(const std::vector<pid_t>& children) {
  bool lasted = true;
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) lasted = false;
  }
  return lasted;
}

void report(const char* name, const StreamRun& r) {
  const Lateness& ours = r.sender.lateness;
  const Lateness& floor = r.floor.measured.lateness;
  std::printf("%s\n", name);
  std::printf("  %-7s lateness p50 %8.1f us  p99 %8.1f us  max %9.1f us  CPU %.3f s\n", "sender",
              ours.p50, ours.p99, ours.max, r.sender.cpuSeconds);
  std::printf("  %-7s lateness p50 %8.1f us  p99 %8.1f us  max %9.1f us  CPU %.3f s\n", "floor",
              floor.p50, floor.p99, floor.max, r.floor.measured.cpuSeconds);
  std::printf("  ratio   p50 %.2f  p99 %.2f  max %.2f\n", ours.p50 / floor.p50,
              ours.p99 / floor.p99, ours.max / floor.max);
  std::printf("  cpu ratio ours/floor %.2f\n", r.sender.cpuSeconds / r.floor.measured.cpuSeconds);
  std::printf("  packets %lld, sent %lld, echoed %lld: %s; verdict %s\n",
              static_cast<long long>(r.packets), static_cast<long long>(r.sent),
              static_cast<long long>(r.echoed),
              r.inOrder && r.sent == r.packets ? "none skipped" : "SKIPPED", r.verdict.c_str());
  std::printf("  floor   sent %lld, echoed %lld\n", static_cast<long long>(r.floor.sent),
              static_cast<long long>(r.floor.echoed));
  std::printf("  timer slack: sender thread %ld ns (its timerfd has none), floor thread %ld ns\n",
              r.senderSlackNs, r.floor.slackNs);
}

struct CallsRun {
  std::int64_t sent = 0, echoed = 0, good = 0;
  double cpuSeconds = 0;
};

// One run of `calls` calls at once to `server`, on this thread as the
// client runs it: its own io_context of one thread.
CallsRun runCalls(const probe::endpoint& server, int seconds, std::int64_t calls) {
  asio::io_context io(1);
  probe::Context ctx(io.get_executor(), probe::SystemEnv());
  probe::Config config;
  config.Duration = std::chrono::seconds(seconds);
  config.Calls = calls;
  config = probe::defaults(config);
  std::optional<probe::mediaOutput> out;
  asio::co_spawn(io, probe::mediaRun(ctx, server, config),
                 [&](std::exception_ptr, probe::mediaOutput o) { out = std::move(o); });
  CallsRun run;
  const double cpu = threadCPUSeconds();
  io.run();
  run.cpuSeconds = threadCPUSeconds() - cpu;
  if (!out || out->err) {
    std::fprintf(stderr, "the calls did not run\n");
    std::exit(1);
  }
  const auto& report = out->report;
  const auto each = report.Calls.empty() ? std::vector{report} : report.Calls;
  for (const auto& call : each) {
    run.sent += call.Sent;
    run.echoed += call.Echoed;
    if (call.Verdict == "quality-good") ++run.good;
  }
  return run;
}

// The median of an odd number of values.
double middle(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int benchCalls(int seconds) {
  constexpr std::int64_t kMany = 16;
  constexpr int kRounds = 3;
  asio::io_context serverIo;
  server::Config sc;
  sc.Listen = asio::ip::make_address_v4("127.0.42.10");
  sc.SIPPort = sc.AlternatePort = sc.MediaPort = 0;
  sc.DurationLimit = static_cast<std::uint16_t>(std::max(60, seconds + 1));
  sc.MaxSessionsPerAddress = 32;  // room for the many calls of one address
  auto server = server::Server::Start(serverIo, sc);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  std::thread serverThread([&] { serverIo.run(); });
  const probe::endpoint to{{127, 0, 42, 10}, 0, 0, (*server)->MediaPort()};

  std::printf("%d-second streams, client thread's CPU per packet sent, %ld cores\n", seconds,
              sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<double> one, many;
  for (int round = 1; round <= kRounds; ++round) {
    for (const std::int64_t calls : {std::int64_t{1}, kMany}) {
      const CallsRun r = runCalls(to, seconds, calls);
      const double perPacket =
          r.cpuSeconds / static_cast<double>(std::max<std::int64_t>(r.sent, 1));
      (calls == 1 ? one : many).push_back(perPacket);
      std::printf(
          "  round %d  calls %2lld: sent %6lld, echoed %6lld, good %lld/%lld, CPU %.3f s, "
          "%.2f us per packet\n",
          round, static_cast<long long>(calls), static_cast<long long>(r.sent),
          static_cast<long long>(r.echoed), static_cast<long long>(r.good),
          static_cast<long long>(calls), r.cpuSeconds, perPacket * 1e6);
    }
  }
  const double ratio = middle(many) / middle(one);
  std::printf("median per packet: 1 call %.2f us, %lld calls %.2f us; ratio %.2f (at most 1.20)\n",
              middle(one) * 1e6, static_cast<long long>(kMany), middle(many) * 1e6, ratio);

  asio::post(serverIo, [&] { (*server)->Stop(); });
  serverThread.join();
  return 0;
}

int benchLoad(int mbps) {
  asio::io_context serverIo;
  server::Config sc;
  sc.Listen = asio::ip::make_address_v4("127.0.42.20");
  sc.SIPPort = sc.AlternatePort = sc.MediaPort = 0;
  sc.MaxLoadMbps = mbps;
  auto server = server::Server::Start(serverIo, sc);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  std::thread serverThread([&] { serverIo.run(); });
  const probe::endpoint to{{127, 0, 42, 20}, 0, 0, (*server)->MediaPort()};

  asio::io_context io(1);
  probe::Context ctx(io.get_executor(), probe::SystemEnv());
  const probe::Config config = probe::defaults({});
  // Each send's lateness, by the wall-clock instant it was due, so that the
  // phases (told in wall-clock time) can take their own.
  std::vector<std::pair<std::int64_t, Clock::duration>> sends;
  const std::int64_t wallAtZero = ctx.Env().WallNs();
  const Clock::time_point steadyAtZero = ctx.Env().Now();
  probe::mediaTestHooks hooks;
  hooks.OnSend = [&](std::size_t, std::uint32_t, Clock::time_point due, Clock::time_point sent) {
    sends.emplace_back(wallAtZero + (due - steadyAtZero).count(), sent - due);
  };
  std::optional<probe::loadOutput> out;
  asio::co_spawn(io, probe::loadRun(ctx, to, config, hooks),
                 [&](std::exception_ptr, probe::loadOutput o) { out = std::move(o); });
  const double cpu = threadCPUSeconds();
  io.run();
  const double cpuSeconds = threadCPUSeconds() - cpu;
  asio::post(serverIo, [&] { (*server)->Stop(); });
  serverThread.join();
  if (!out || out->err || out->report.Phases.empty()) {
    std::fprintf(stderr, "the busy-line test did not run: %s\n",
                 out ? out->report.Detail.c_str() : "no result");
    return 1;
  }
  std::printf("busy-line test on loopback, load budget %d Mbit/s, %ld cores\n", mbps,
              sysconf(_SC_NPROCESSORS_ONLN));
  double seconds = 0;
  for (const auto& p : out->report.Phases) {
    std::printf("  %-9s %5.1f s  %8.1f up %8.1f down Mbit/s\n", p.Name.c_str(), p.DurationS,
                p.ThroughputMbps.Up, p.ThroughputMbps.Down);
    seconds += p.DurationS;
  }
  std::printf("client thread CPU %.2f s over %.1f s of test (%.0f %% of a core)\n", cpuSeconds,
              seconds, 100 * cpuSeconds / seconds);
  // The idle phase is the first 5 s of sends, the loaded ones what follows
  // until the last 3 s (recovery).
  std::vector<Clock::duration> idle, loaded;
  const std::int64_t first = sends.empty() ? 0 : sends.front().first;
  const std::int64_t last = sends.empty() ? 0 : sends.back().first;
  for (const auto& [at, late] : sends) {
    if (at < first + 5'000'000'000)
      idle.push_back(late);
    else if (at < last - 3'000'000'000)
      loaded.push_back(late);
  }
  for (const auto& [name, late] : {std::pair{"idle", idle}, std::pair{"loaded", loaded}}) {
    if (late.empty()) continue;
    const Lateness l = summarize(late);
    std::printf("send lateness %-6s p50 %.0f us, p99 %.0f us, max %.0f us (%zu sends)\n", name,
                l.p50, l.p99, l.max, late.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--calls") == 0) {
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    return benchCalls(seconds > 0 ? seconds : 10);
  }
  if (argc > 1 && std::strcmp(argv[1], "--load") == 0) {
    const int mbps = argc > 2 ? std::atoi(argv[2]) : 1000;
    return benchLoad(mbps > 0 ? mbps : 1000);
  }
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
  // The stream's hello, straggler wait and statistics take a few seconds
  // beyond its length; the load must outlast them all.
  const auto load = startLoad(seconds + 15);
  const StreamRun busy = runStream(port, seconds);
  const bool loadLasted = stopLoad(load);
  report("every core busy", busy);
  if (!loadLasted) std::printf("  (the load ended before the stream did)\n");

  std::printf("peak RSS %ld KiB (%ld KiB before the streams)\n", peakRSSKiB(), rssBefore);

  asio::post(serverIo, [&] { (*server)->Stop(); });
  serverThread.join();
  return 0;
}
