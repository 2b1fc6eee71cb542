#pragma once

// A built program run by a test as a child process (POSIX only): standard
// input empty, standard output and error on pipes, SIGINT at its default
// disposition whatever the test runner left (a background job has it
// ignored). Killed and reaped if the test ends before it does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kestralux {

// What the test does with the child's standard error.
enum class ErrReader {
  Reads,    // reads it
  Stalled,  // never reads it, and it is full before the child starts
  Gone,     // has closed it before the child writes
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChildProcess(std::vector<std::string> args, ErrReader reader = ErrReader::Reads)
      : readErr_(reader == ErrReader::Reads) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    if (reader == ErrReader::Stalled) {
      // Full before the child starts, as if its reader had stopped long ago.
      ::fcntl(err[1], F_SETPIPE_SZ, 4096);
      ::fcntl(err[1], F_SETFL, O_NONBLOCK);
      const char fill[512] = {};
      while (::write(err[1], fill, sizeof fill) > 0) {
      }
      ::fcntl(err[1], F_SETFL, 0);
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
    if (reader == ErrReader::Gone) {
      ::close(err_);
      err_ = -1;
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Standard error read so far, after waiting up to `timeout` for `text`.
  std::string StderrUntil(std::string_view text, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (errText_.find(text) == std::string::npos && readable(err_) && Clock::now() < end) {
      readSome(std::chrono::milliseconds(50));
    }
    return errText_;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status (128 + the signal for a killed child), or -1 when it is
  // still running after `timeout`. What the streams carry is read meanwhile
  // and to their end.
  int Wait(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    int status = 0;
    while (!exited_) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
      } else if (Clock::now() >= end) {
        return -1;
      } else {
        readSome(std::chrono::milliseconds(10));
      }
    }
    while ((readable(out_) || readable(err_)) && Clock::now() < end) {
      readSome(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& Out() const { return outText_; }
  const std::string& Err() const { return errText_; }

 private:
  bool readable(int fd) const { return fd >= 0 && (fd != err_ || readErr_); }

  // Waits up to `wait` for either stream and reads what is there; a stream
  // at its end is closed. A stalled standard error is never read.
  void readSome(std::chrono::milliseconds wait) {
    pollfd p[2] = {{readable(out_) ? out_ : -1, POLLIN, 0},
                   {readable(err_) ? err_ : -1, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(wait.count())) <= 0) return;
    int* fds[2] = {&out_, &err_};
    std::string* texts[2] = {&outText_, &errText_};
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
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
  bool readErr_;
  bool exited_ = false;
  std::string outText_, errText_;
};

}  // namespace kestralux
