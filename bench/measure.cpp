// Runs a program to its end and prints its wall time, CPU time (user +
// system), peak resident memory and exit status:
//
//   measure <program> [args...]
//
// The figures go to standard error as its last line, "<wall s> <cpu s>
// <peak KiB> <status>"; the program's own output is left as it is.
//
// A process's peak memory counts what it had before exec too, so whoever
// starts the measured program must itself be small: this one is static and
// uses nothing but the C library, where a Python parent would add its own
// 13 MiB to the figure.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: measure <program> [args...]\n", stderr);
    return 2;
  }
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) return 2;
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double wall =
      static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::fprintf(stderr, "%.6f %.6f %ld %d\n", wall, cpu, usage.ru_maxrss,
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
