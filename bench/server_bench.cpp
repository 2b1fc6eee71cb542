// Load test of the test server's media responder: N simulated callers, each
// streaming 50 packets a second for a few seconds through loopback, staggered
// as real callers would be. Reports, per N, the echoes lost and the server's
// CPU time per echo, then the highest N served without a loss.
// `server_bench -h` tells its arguments.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "server/server.hpp"
#include "server/sip_responder.hpp"
#include "wire/deflate.hpp"
#include "wire/media.hpp"
#include "wire/sip.hpp"
#include "wire/testing.hpp"

namespace {

using namespace kestralux;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
const auto kLoopback = asio::ip::address_v4::loopback();
constexpr int kCallersPerSocket = 25;
constexpr int kStep = 250;  // callers of the first step
constexpr double kMinSeconds = 0.1, kMaxSeconds = 600;
constexpr int kMaxCallers = 20000;
// The callers of each step, up to MAX_CALLERS.
constexpr int kSteps[] = {250, 500, 1000, 2000, 3000, 4000, 5000, 6000, 8000, 10000, 15000, 20000};

constexpr const char* kUsage =
    "usage: server_bench [--workers W | --bare] [--any] [SECONDS [MAX_CALLERS]]\n"
    "       server_bench --sip N [--level L]\n"
    "       server_bench --flood N\n"
    "       server_bench --sip-flood RATE\n"
    "       server_bench --one-address RATE [--workers W] [SECONDS]\n"
    "\n"
    "Starts the test server on 127.0.0.1 and streams media at it from 250\n"
    "simulated callers, then 500, 1000, 2000, 3000 and so on up to MAX_CALLERS\n"
    "(12 s apart, so that one step's sessions have ended), each caller\n"
    "sending 50 packets a second, sent and received in batches. Stops after\n"
    "MAX_CALLERS or at the first step that loses an echo. Prints, per step,\n"
    "the packets sent, echoed and lost and the server's CPU time per echo in\n"
    "microseconds, then the highest number of callers served without a lost\n"
    "echo.\n"
    "\n"
    "  SECONDS      how long each step streams, 0.1 to 600 (default 5)\n"
    "  MAX_CALLERS  the most callers to try, 250 to 20000 (default 2000)\n"
    "  --workers W  server workers, 1 to 64 (default 1)\n"
    "  --any        the server listens on 0.0.0.0, as it does by default, and\n"
    "               so answers each datagram from the address it reached\n"
    "  --bare       the same load against bare_responder (beside this\n"
    "               program): one recvfrom and one sendto per datagram, the\n"
    "               floor our server is measured against\n"
    "  -h, --help   print this text\n"
    "\n"
    "Callers are spread over addresses across 127.0.0.0/8, 25 to an address,\n"
    "and the server runs with its shipped limits.\n"
    "\n"
    "--sip N answers N valid 1200-byte probes in-process and prints the CPU\n"
    "time of one answer in microseconds, at deflate levels 1, 3, 6 and 9, or\n"
    "at level L only (for counting instructions under callgrind).\n"
    "--flood N sends one 1-byte datagram\n"
    "to each SIP port and a media hello from N distinct source addresses\n"
    "(-max-sessions 100000, -max-duration 600) and prints the\n"
    "process's RSS before, right after, and after the sweep has run.\n"
    "--sip-flood RATE sends valid probes for 3 s at RATE a second from 1,000\n"
    "source addresses (each within its own limit) and prints the share of a\n"
    "core the server used and the answers it sent.\n"
    "--one-address RATE sends valid probes for SECONDS (default 5), then\n"
    "media hellos as long, each at RATE a second, from 4000 ports of one\n"
    "address, as a flood spoofed from someone's address arrives, and prints\n"
    "the answers a second towards that address against the server's limits\n"
    "for one address, counted from the second second on (the burst spent).\n"
    "With KX_BENCH_HARD_PADDING=1 in the environment, --sip and --sip-flood\n"
    "pad the probes with letters that repeat nothing (their costliest kind).\n";

struct Arguments {
  double seconds = 5;
  int largest = 2000;
  long sip = 0;         // --sip: probes to answer
  long flood = 0;       // --flood: distinct sources
  long sipFlood = 0;    // --sip-flood: valid probes a second
  long oneAddress = 0;  // --one-address: requests a second from one address
  long workers = 1;
  int level = 0;      // --level: the one deflate level of --sip; 0: several
  bool bare = false;  // --bare: against the bare responder
  bool any = false;   // --any: our server on every address
};

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The arguments, or nullopt after printing the usage: to standard output
// with `status` 0 when asked for, to standard error with 2 when they are wrong.
std::optional<Arguments> parseArguments(int argc, char** argv, int& status) {
  const auto usage = [&](std::string_view problem) -> std::optional<Arguments> {
    if (problem.empty()) {
      std::fputs(kUsage, stdout);
      status = 0;
    } else {
      std::fprintf(stderr, "server_bench: %.*s\n%s", static_cast<int>(problem.size()),
                   problem.data(), kUsage);
      status = 2;
    }
    return std::nullopt;
  };
  Arguments a;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") return usage("");
    if (arg == "--workers" && i + 1 < argc) {
      const auto n = number<long>(argv[++i]);
      if (!n || *n < 1 || *n > 64) return usage("W must be a whole number from 1 to 64");
      a.workers = *n;
      continue;
    }
    if (arg == "--bare") {
      a.bare = true;
      continue;
    }
    if (arg == "--any") {
      a.any = true;
      continue;
    }
    if (arg == "--level" && i + 1 < argc) {
      const auto n = number<int>(argv[++i]);
      if (!n || *n < 1 || *n > 9) return usage("L must be a whole number from 1 to 9");
      a.level = *n;
      continue;
    }
    if ((arg == "--sip" || arg == "--flood" || arg == "--sip-flood" || arg == "--one-address") &&
        i + 1 < argc) {
      const auto n = number<long>(argv[++i]);
      if (!n || *n < 1 || *n > 10'000'000) return usage("N must be a whole number from 1 to 1e7");
      (arg == "--sip"         ? a.sip
       : arg == "--flood"     ? a.flood
       : arg == "--sip-flood" ? a.sipFlood
                              : a.oneAddress) = *n;
      continue;
    }
    if (arg.starts_with('-')) return usage("unknown option " + std::string(arg));
    positional.push_back(arg);
  }
  if (positional.size() > 2) return usage("too many arguments");
  if (positional.size() > 0) {
    const auto seconds = number<double>(positional[0]);
    if (!seconds || !(*seconds >= kMinSeconds && *seconds <= kMaxSeconds))
      return usage("SECONDS must be a number from 0.1 to 600");
    a.seconds = *seconds;
  }
  if (positional.size() > 1) {
    const auto largest = number<int>(positional[1]);
    if (!largest || *largest < kStep || *largest > kMaxCallers)
      return usage("MAX_CALLERS must be a whole number from 250 to 20000");
    a.largest = *largest;
  }
  return a;
}

// The test server on its own thread for as long as this lives.
class Running {
 public:
  Running(asio::io_context& io, const server::Config& config) : io_(io) {
    auto s = server::Server::Start(io, config);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().message.c_str());
      return;
    }
    server_ = std::move(*s);
    thread_ = std::thread([&io] { io.run(); });
  }
  ~Running() {
    if (!server_) return;
    asio::post(io_, [this] { server_->Stop(); });
    thread_.join();
  }
  explicit operator bool() const { return server_ != nullptr; }
  server::Server* operator->() const { return server_.get(); }

 private:
  asio::io_context& io_;
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
};

// The CPU time of every thread of the process but the caller's: the
// server's workers (and nothing else runs here).
double serverSeconds() {
  const long self = ::gettid();
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    const long tid = std::atol(e->d_name);
    if (tid <= 0 || tid == self) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* rest = std::strrchr(buf, ')');  // the name may hold spaces
    unsigned long utime = 0, stime = 0;
    if (rest != nullptr &&
        std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) == 2) {
      total += static_cast<double>(utime + stime) / tick;
    }
  }
  ::closedir(dir);
  return total;
}

// Caller address i: 127.1.x.y, so that no per-address limit is the bottleneck.
asio::ip::address_v4 callerAddress(long i) {
  return asio::ip::address_v4(0x7F000000u + 0x10000u + static_cast<std::uint32_t>(i) % 0xFF0000u);
}

double processSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rssKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// With KX_BENCH_HARD_PADDING set, probes are padded with letters that repeat
// nothing, as a flood may send: the fixed codes do not fit, and each answer
// also pays for codes of its own (and then leaves the copy out).
bool hardPadding() {
  return std::getenv("KX_BENCH_HARD_PADDING") != nullptr;
}

void scramblePadding(std::vector<std::uint8_t>& probe) {
  std::uint32_t x = 12345;
  const std::string_view text(reinterpret_cast<const char*>(probe.data()), probe.size());
  for (std::size_t i = text.find("X-KX-Pad: ") + 10; i < probe.size() && probe[i] == 'p'; ++i) {
    x = x * 1103515245 + 12345;
    probe[i] = static_cast<std::uint8_t>('a' + (x >> 16) % 16);
  }
}

// The CPU time of one valid probe's answer, the way the SIP port builds it,
// per deflate level, and how many answers still carry the copy. Probes of
// the client's three methods and of ids of every length it uses.
int sipCost(long n, int onlyLevel) {
  std::vector<std::vector<std::uint8_t>> probes;
  for (const char* method : {"OPTIONS", "REGISTER", "INVITE"}) {
    for (const char* id : {"a", "opt-std", "register-alternate-0001", "invite-standard-port-xyz"}) {
      probes.push_back(*wire::BuildSIPProbe(wire::TestProbe(method, id)));
    }
  }
  if (hardPadding()) {
    for (auto& probe : probes) scramblePadding(probe);
  }
  const auto seen = wire::AddrPort::FromBytes({198, 51, 100, 7}, 40000);
  for (int level : {1, 3, 6, 9}) {
    if (onlyLevel != 0 && level != onlyLevel) continue;
    long withCopy = 0;
    // One stream for all, as a worker keeps it.
    wire::Deflater deflater(level);
    // Parsed and answered into a send buffer, as a worker does.
    std::vector<std::uint8_t> out(4096);
    const double before = processSeconds();
    for (long i = 0; i < n; ++i) {
      const auto& datagram = probes[static_cast<std::size_t>(i) % probes.size()];
      const auto probe = server::ParseProbe(datagram);
      if (!probe) continue;
      const std::size_t size = server::AnswerProbe(*probe, datagram, seen, 5060, deflater, out);
      const std::string_view answer(reinterpret_cast<const char*>(out.data()), size);
      if (answer.find("raw=") != std::string_view::npos) ++withCopy;
    }
    const double seconds = processSeconds() - before;
    std::printf("deflate level %d: sip answers %ld, with the copy %ld, cpu per answer %.2f us\n",
                level, n, withCopy, seconds * 1e6 / static_cast<double>(n));
  }
  return 0;
}

// A server on loopback with ports the system chose and `workers` workers.
server::Config onLoopback(long workers) {
  server::Config config;
  config.Listen = kLoopback;
  config.SIPPort = config.AlternatePort = config.MediaPort = 0;
  config.Workers = static_cast<std::size_t>(workers);
  return config;
}

// One 1-byte datagram to each SIP port and one hello to the media port from
// `n` distinct source addresses: what a spoofed flood leaves behind in the
// per-source tables and the session table.
int flood(long n) {
  asio::io_context io;
  server::Config config;
  config.Listen = kLoopback;
  config.SIPPort = config.AlternatePort = config.MediaPort = 0;
  config.MaxSessions = 100000;
  config.MaxSessionsPerAddress = 100000;
  config.DurationLimit = 600;
  Running srv(io, config);
  if (!srv) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle = rssKiB();
  const std::uint8_t junk[1] = {'x'};
  long sent = 0;
  for (long i = 0; i < n; ++i) {
    asio::error_code ec;
    udp::socket socket(io);
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(callerAddress(i), 0), ec);
    for (std::uint16_t port : {srv->SIPPort(), srv->AlternatePort()}) {
      if (!ec) socket.send_to(asio::buffer(junk), udp::endpoint(kLoopback, port), 0, ec);
    }
    const auto hello = wire::NewMedia(wire::MediaHello, 1 + static_cast<std::uint64_t>(i));
    if (!ec) socket.send_to(asio::buffer(hello), udp::endpoint(kLoopback, srv->MediaPort()), 0, ec);
    if (!ec) ++sent;
    // Paced so the server's socket buffer takes every datagram.
    if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rssKiB();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long later = rssKiB();
  std::printf("flood sources %ld: rss idle %ld KiB, after %ld KiB (%.2fx), 3 s later %ld KiB\n",
              sent, idle, after, static_cast<double>(after) / static_cast<double>(idle), later);
  return 0;
}

struct Caller {
  udp::socket* socket;
  std::vector<std::uint8_t> packet;
  std::uint32_t sent = 0;
};

struct Result {
  std::uint64_t sent = 0, echoed = 0;
  double serverSeconds = 0;
};

// Drains every socket without blocking; counts the echoes.
std::uint64_t drain(std::vector<udp::socket>& sockets) {
  std::uint64_t n = 0;
  std::uint8_t buf[wire::kMediaReceiveSize];
  for (auto& s : sockets) {
    asio::error_code ec;
    while (s.receive(asio::buffer(buf), 0, ec) > 0 && !ec) ++n;
  }
  return n;
}

// Valid probes from many sources at `rate` a second for 3 s: the server's
// CPU share and its answers.
int sipFlood(long rate, long workers) {
  asio::io_context io;
  Running srv(io, onLoopback(workers));
  if (!srv) return 1;
  constexpr int kSources = 1000;
  std::vector<udp::socket> sockets;
  std::vector<std::vector<std::uint8_t>> probes;
  for (int i = 0; i < kSources; ++i) {
    auto& socket = sockets.emplace_back(io, udp::endpoint(callerAddress(500000 + i), 0));
    socket.non_blocking(true);
    wire::SIPProbe p = wire::TestProbe("OPTIONS", "flood");
    p.LocalPort = socket.local_endpoint().port();
    probes.push_back(*wire::BuildSIPProbe(p));
    if (hardPadding()) scramblePadding(probes.back());
  }
  const double cpuBefore = serverSeconds();
  const auto start = Clock::now();
  const long total = rate * 3;
  std::uint64_t answers = 0;
  for (long i = 0; i < total; ++i) {
    const auto due = start + std::chrono::nanoseconds(i * 1'000'000'000 / rate);
    while (Clock::now() < due) std::this_thread::yield();
    auto& socket = sockets[static_cast<std::size_t>(i % kSources)];
    asio::error_code ec;
    socket.send_to(asio::buffer(probes[static_cast<std::size_t>(i % kSources)]),
                   udp::endpoint(kLoopback, srv->SIPPort()), 0, ec);
    if (i % kSources == 0) answers += drain(sockets);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = serverSeconds() - cpuBefore;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  answers += drain(sockets);
  std::printf("sip flood %ld/s for %.1f s: server cpu %.0f%% of a core, answers %llu of %ld\n",
              rate, elapsed, 100 * cpu / elapsed, static_cast<unsigned long long>(answers), total);
  return 0;
}

// Sends `datagrams[i]` from `sockets[i]`, round the sockets, at `rate` a
// second for `seconds`, to `to`. Wakes every millisecond and sends what is
// due, so the sender leaves the cores to the server between wake-ups.
// `atOneSecond` runs once, a second in. Returns the datagrams sent.
long paced(std::vector<udp::socket>& sockets,
           const std::vector<std::vector<std::uint8_t>>& datagrams, const udp::endpoint& to,
           long rate, double seconds, const std::function<void()>& atOneSecond) {
  const auto start = Clock::now();
  const auto total = static_cast<long>(static_cast<double>(rate) * seconds);
  bool marked = false;
  long sent = 0;
  for (long i = 0; i < total;) {
    const auto now = Clock::now();
    if (!marked && now - start >= std::chrono::seconds(1)) {
      atOneSecond();
      marked = true;
    }
    const auto due = std::min(
        total, static_cast<long>(std::chrono::duration<double>(now - start).count() * rate));
    for (; i < due; ++i) {
      const auto k = static_cast<std::size_t>(i) % sockets.size();
      asio::error_code ec;
      sockets[k].send_to(asio::buffer(datagrams[k]), to, 0, ec);
      if (!ec) ++sent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return sent;
}

// Valid probes, then media hellos, each at `rate` a second for `seconds`,
// from many ports of one address, at a server with `workers` workers: the
// answers a second towards that address against its limits. The kernel
// spreads the ports over the workers, which share the limits for one
// address; at this rate the burst is spent within the first second, so the
// answers from then on show the rate the limits let through.
int oneAddress(long rate, double seconds, long workers) {
  if (seconds < 2) {
    std::fprintf(stderr, "server_bench: --one-address needs SECONDS of 2 or more\n");
    return 2;
  }
  asio::io_context io;
  const server::Config config = onLoopback(workers);
  Running srv(io, config);
  if (!srv) return 1;
  // Ports enough that each one's own limit (20 a second) never binds below
  // the address's.
  constexpr int kPorts = 4000;
  const asio::ip::address_v4 address(0x7F000000u + 77);  // 127.0.0.77
  std::vector<udp::socket> sockets;
  std::vector<std::vector<std::uint8_t>> probes, hellos;
  for (int i = 0; i < kPorts; ++i) {
    auto& socket = sockets.emplace_back(io, udp::endpoint(address, 0));
    socket.non_blocking(true);
    wire::SIPProbe p = wire::TestProbe("OPTIONS", "one-address");
    p.LocalPort = socket.local_endpoint().port();
    probes.push_back(*wire::BuildSIPProbe(p));
    hellos.push_back(wire::NewMedia(wire::MediaHello, 1 + static_cast<std::uint64_t>(i)));
  }
  const auto answers = [&](const std::vector<server::Count>& which) {
    const auto counts = srv->Counts();
    std::uint64_t n = 0;
    for (auto c : which) n += counts[static_cast<std::size_t>(c)];
    return n;
  };
  // One kind of request: its answers counted by `answered`, its limit for
  // one address `limit` a second with `burst`.
  const auto phase = [&](const char* name, const std::vector<std::vector<std::uint8_t>>& datagrams,
                         std::uint16_t port, const std::vector<server::Count>& answered,
                         double limit, double burst) {
    drain(sockets);
    const std::uint64_t before = answers(answered);
    std::uint64_t atOne = before;
    const auto start = Clock::now();
    auto oneSecond = start;
    const long sent = paced(sockets, datagrams, udp::endpoint(kLoopback, port), rate, seconds, [&] {
      atOne = answers(answered);
      oneSecond = Clock::now();
    });
    const std::uint64_t after = answers(answered);
    const auto end = Clock::now();
    const double elapsed = std::chrono::duration<double>(end - start).count();
    const double window =
        static_cast<double>(after - atOne) / std::chrono::duration<double>(end - oneSecond).count();
    const double lessBurst = std::max(0.0, static_cast<double>(after - before) - burst) / elapsed;
    // The replies still on their way arrive in the meantime.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t received = drain(sockets);
    std::printf(
        "%-12s sent %ld (%.0f/s); answered %llu, received %llu; after the first second "
        "%.1f/s, over the run less the burst %.1f/s; limit %.0f/s: %.2fx\n",
        name, sent, static_cast<double>(sent) / elapsed,
        static_cast<unsigned long long>(answers(answered) - before),
        static_cast<unsigned long long>(received), window, lessBurst, limit, window / limit);
    std::fflush(stdout);
  };
  std::printf("one address %s, %d ports, %ld requests/s for %.1f s each, %ld workers\n",
              address.to_string().c_str(), kPorts, rate, seconds, workers);
  phase("sip probes", probes, srv->SIPPort(),
        {server::Count::SIPAnswersStandard, server::Count::SIPAnswersAlternate},
        config.SIPAddressRate, config.SIPAddressBurst);
  phase("media hellos", hellos, srv->MediaPort(),
        {server::Count::HellosGranted, server::Count::HellosFull}, config.HelloAddressRate,
        config.HelloAddressBurst);
  return 0;
}

// Sends the packets of callers [from, to) of one socket in one call.
void sendBatch(int fd, std::vector<Caller>& all, int from, int to, Result& r) {
  mmsghdr headers[kCallersPerSocket]{};
  iovec iov[kCallersPerSocket];
  const int n = to - from;
  for (int k = 0; k < n; ++k) {
    Caller& c = all[static_cast<std::size_t>(from + k)];
    wire::SetMediaSeq(c.packet, c.sent++);
    iov[k] = {c.packet.data(), c.packet.size()};
    headers[k].msg_hdr.msg_iov = &iov[k];
    headers[k].msg_hdr.msg_iovlen = 1;
  }
  const int sent = ::sendmmsg(fd, headers, static_cast<unsigned>(n), MSG_DONTWAIT);
  if (sent > 0) r.sent += static_cast<std::uint64_t>(sent);
}

// Drains every socket without blocking, a batch per call; counts the echoes.
std::uint64_t drainBatched(std::vector<udp::socket>& sockets) {
  constexpr int kBatch = 64;
  static std::uint8_t bufs[kBatch][wire::kMediaReceiveSize];
  std::uint64_t n = 0;
  for (auto& s : sockets) {
    while (true) {
      mmsghdr headers[kBatch]{};
      iovec iov[kBatch];
      for (int k = 0; k < kBatch; ++k) {
        iov[k] = {bufs[k], sizeof bufs[k]};
        headers[k].msg_hdr.msg_iov = &iov[k];
        headers[k].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(s.native_handle(), headers, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      n += static_cast<std::uint64_t>(got);
      if (got < kBatch) break;
    }
  }
  return n;
}

// One step: `callers` sessions streaming at `port` for `seconds`. With
// `handshake`, each caller first opens its session with a hello, as the
// test server wants; the bare responder echoes anything. `cpu` tells the
// responder's CPU time so far.
Result runStep(std::uint16_t port, int callers, double seconds, bool handshake,
               const std::function<double()>& cpu) {
  asio::io_context io;
  std::vector<udp::socket> sockets;
  // Addresses are never reused across steps, each used by kCallersPerSocket.
  static long nextAddress = 0;
  for (int i = 0; i < (callers + kCallersPerSocket - 1) / kCallersPerSocket; ++i) {
    auto& s = sockets.emplace_back(io, udp::endpoint(callerAddress(nextAddress++), 0));
    s.connect(udp::endpoint(kLoopback, port));
    s.non_blocking(true);
    s.set_option(udp::socket::receive_buffer_size(1 << 22));
    s.set_option(udp::socket::send_buffer_size(1 << 22));
  }
  // Open every session.
  std::vector<Caller> all;
  for (int i = 0; i < callers; ++i) {
    auto& socket = sockets[static_cast<std::size_t>(i / kCallersPerSocket)];
    const std::uint64_t session = 1000 + static_cast<std::uint64_t>(i);
    wire::Token token{};
    if (handshake) {
      socket.non_blocking(false);
      std::uint8_t reply[wire::kMediaReceiveSize];
      for (int attempt = 0; attempt < 50 && token == wire::Token{}; ++attempt) {
        socket.send(asio::buffer(wire::NewMedia(wire::MediaHello, session)));
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
          const std::size_t n = socket.receive(asio::buffer(reply));
          auto h = wire::ParseMedia(std::span(reply, n));
          if (h && h->Kind == wire::MediaHelloReply && h->Session == session &&
              wire::MediaRateLimit(std::span(reply, n)) > 0) {
            token = wire::MediaToken(std::span(reply, n));
          }
        }
      }
      socket.non_blocking(true);
      if (token == wire::Token{}) {
        std::fprintf(stderr, "caller %d got no session\n", i);
        std::exit(1);
      }
    }
    auto packet = wire::NewMedia(wire::MediaData, session);
    wire::SetMediaToken(packet, token);
    all.push_back({&socket, std::move(packet)});
  }

  const double cpuBefore = cpu();
  const auto start = Clock::now();
  const auto period = std::chrono::milliseconds(20);
  const int ticks = static_cast<int>(seconds * 50);
  Result r;
  // Caller i sends at start + tick * 20 ms + i * 20 ms / N: the load is spread
  // over each 20 ms as independent callers' would be. The callers that are
  // due go out together, a batch per socket.
  int next = 0;  // the next caller due in this tick
  for (int tick = 0; tick < ticks; ++tick) {
    next = 0;
    while (next < callers) {
      const auto now = Clock::now();
      int due = next;
      while (due < callers && start + tick * period + period * due / callers <= now) ++due;
      for (int from = next; from < due;) {
        const int socket = from / kCallersPerSocket;
        const int to = std::min(due, (socket + 1) * kCallersPerSocket);
        sendBatch(sockets[static_cast<std::size_t>(socket)].native_handle(), all, from, to, r);
        from = to;
      }
      next = due;
      r.echoed += drainBatched(sockets);
      if (next < callers) std::this_thread::yield();
    }
  }
  const auto end = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < end) {
    r.echoed += drainBatched(sockets);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.serverSeconds = cpu() - cpuBefore;
  return r;
}

// The CPU time of process `pid` so far, in seconds.
double processCPU(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* rest = std::strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  if (rest == nullptr ||
      std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The bare responder, started beside this program, for as long as this lives.
class Bare {
 public:
  explicit Bare(const char* self) {
    std::string path = self;
    path = path.substr(0, path.find_last_of('/') + 1) + "bare_responder";
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {path.data(), const_cast<char*>("127.0.0.1"), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char line[16] = {};
    if (pid_ != 0 && ::read(out[0], line, sizeof line - 1) > 0) port_ = std::atoi(line);
    ::close(out[0]);
  }
  ~Bare() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  const auto arguments = parseArguments(argc, argv, status);
  if (!arguments) return status;
  if (arguments->sip > 0) return sipCost(arguments->sip, arguments->level);
  if (arguments->flood > 0) return flood(arguments->flood);
  if (arguments->sipFlood > 0) return sipFlood(arguments->sipFlood, arguments->workers);
  if (arguments->oneAddress > 0) {
    return oneAddress(arguments->oneAddress, arguments->seconds, arguments->workers);
  }
  const double seconds = arguments->seconds;
  const int largest = arguments->largest;

  asio::io_context io;
  server::Config config;
  config.Listen = arguments->any ? asio::ip::address_v4::any() : kLoopback;
  config.SIPPort = config.AlternatePort = config.MediaPort = 0;
  config.Workers = static_cast<std::size_t>(arguments->workers);
  // Room for every caller; callers share addresses kCallersPerSocket at a time.
  config.MaxSessions = kMaxCallers;
  std::optional<Running> srv;
  std::optional<Bare> bare;
  std::uint16_t port = 0;
  std::function<double()> cpu;
  if (arguments->bare) {
    bare.emplace(argv[0]);
    if (bare->port() == 0) {
      std::fprintf(stderr, "server_bench: bare_responder did not start\n");
      return 1;
    }
    port = bare->port();
    cpu = [pid = bare->pid()] { return processCPU(pid); };
  } else {
    srv.emplace(io, config);
    if (!*srv) return 1;
    port = (*srv)->MediaPort();
    cpu = serverSeconds;
  }

  std::printf("%8s %10s %10s %8s %14s\n", "callers", "sent", "echoed", "lost", "cpu_us/echo");
  int best = 0;
  for (const int callers : kSteps) {
    if (callers > largest) break;
    // The last step's sessions must idle out first, or the shipped limits
    // would count them against this one.
    if (callers > kStep && !arguments->bare) std::this_thread::sleep_for(std::chrono::seconds(12));
    const Result r = runStep(port, callers, seconds, !arguments->bare, cpu);
    const std::uint64_t lost = r.sent - std::min(r.sent, r.echoed);
    std::printf("%8d %10llu %10llu %8llu %14.2f\n", callers,
                static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.echoed),
                static_cast<unsigned long long>(lost),
                r.echoed ? r.serverSeconds * 1e6 / static_cast<double>(r.echoed) : 0.0);
    std::fflush(stdout);
    if (lost > 0) break;
    best = callers;
  }
  std::printf("highest number of callers served without a lost echo: %d\n", best);
  return 0;
}
