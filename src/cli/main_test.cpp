// The built program interrupted as a person would with Ctrl+C, against the
// built test server on loopback. Every port is one the system chose.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// A built program as a child process: standard input empty, standard output
// and error on pipes, SIGINT at its default disposition whatever the test
// runner left (a background job has it ignored).
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t set;
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attr, &set);
    sigaddset(&set, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &set);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Standard error read so far, after waiting up to `timeout` for `text`.
  std::string stderrUntil(std::string_view text, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (errText_.find(text) == std::string::npos && err_ >= 0 && Clock::now() < end) {
      readSome(50ms);
    }
    return errText_;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Reads both streams to their end and returns the exit status, or -1 when
  // they are still open after `timeout`.
  int finish(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while ((out_ >= 0 || err_ >= 0) && Clock::now() < end) readSome(50ms);
    if (out_ >= 0 || err_ >= 0) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

 private:
  // Waits up to `wait` for either stream and reads what is there; a stream
  // at its end is closed.
  void readSome(std::chrono::milliseconds wait) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(wait.count())) <= 0) return;
    int* fds[2] = {&out_, &err_};
    std::string* texts[2] = {&outText_, &errText_};
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(*fds[i], buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(*fds[i]);
        *fds[i] = -1;
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string outText_, errText_;
};

// Whether a datagram that begins with `prefix` arrives on `socket` within
// `timeout`; the ones before it are read and dropped.
bool awaitDatagram(udp::socket& socket, std::string_view prefix,
                   std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  std::vector<char> buf(65536);
  while (Clock::now() < end) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    const std::size_t n = socket.receive(asio::buffer(buf));
    if (std::string_view(buf.data(), n).starts_with(prefix)) return true;
  }
  return false;
}

// The test server with its media port, and SIP ports that take every probe
// and answer none: held by the test, no server behind them.
class Interrupted : public testing::Test {
 protected:
  void SetUp() override {
    const std::string banner = server_.stderrUntil("\n", 5s);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(banner, m, std::regex(R"(media (\d+)\n)"))) << banner;
    mediaPort_ = m[1];
  }

  Child startClient() {
    return Child({KX_CLIENT_BINARY, "-json", "-no-pause", "-duration", "5", "-server", "127.0.0.1",
                  "-sip-port", std::to_string(sip_.local_endpoint().port()), "-alternate-port",
                  std::to_string(alt_.local_endpoint().port()), "-media-port", mediaPort_,
                  "-source-port", "0"});
  }

  Child server_{{KX_SERVER_BINARY, "-listen", "127.0.0.1", "-sip-port", "0", "-alternate-port", "0",
                 "-media-port", "0", "-workers", "1"}};
  std::string mediaPort_;
  asio::io_context io_;
  udp::socket sip_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::socket alt_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST_F(Interrupted, WhileTheTestsRunNothingIsReported) {
  Child client = startClient();
  ASSERT_TRUE(awaitDatagram(sip_, "OPTIONS ", 10s));
  client.signal(SIGINT);
  EXPECT_EQ(client.finish(10s), 2);
  EXPECT_EQ(client.out(), "");
  EXPECT_EQ(client.err(), "Network test could not complete: context canceled\n");
}

TEST_F(Interrupted, AfterTheMediaTestTheFindingsSoFarAreReported) {
  Child client = startClient();
  // The first REGISTER goes out when the OPTIONS probes have waited out
  // their 7.5 s; by then the media test of 5 s, its second for late echoes
  // and the server's counts are over, by the program's own clock.
  ASSERT_TRUE(awaitDatagram(sip_, "REGISTER ", 20s));
  client.signal(SIGINT);
  EXPECT_EQ(client.finish(10s), 1);  // the severity of sip-blocked: "fail"
  EXPECT_EQ(client.err(), "");
  const auto report = nlohmann::json::parse(client.out(), nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << client.out();
  EXPECT_EQ(report["media"]["verdict"], "quality-good");
  EXPECT_EQ(report["sip"]["verdict"], "sip-blocked");
  EXPECT_EQ(report["overall"]["verdict"], "sip-blocked");
  // Where the SIP test stood: OPTIONS waited out, INVITE never sent.
  for (const auto& probe : report["sip"]["probes"]) {
    SCOPED_TRACE(probe["id"].get<std::string>());
    EXPECT_EQ(probe["result"], "no-reply");
    if (probe["method"] == "OPTIONS") {
      EXPECT_EQ(probe["attempts"], 4);
    } else if (probe["method"] == "INVITE") {
      EXPECT_EQ(probe["attempts"], 0);
    }
  }
}

}  // namespace
