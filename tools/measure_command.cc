// orvane-measure: runs one command with its standard output through a pipe, and prints its wall time, CPU time and peak memory.
//
// Usage: orvane-measure COMMAND [ARGUMENT...]
// Prints "WALL_SECONDS CPU_SECONDS PEAK_RSS_KIB" on standard error once the command has ended;
// exits 1 if the command could not be run or did not exit 0.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGUMENT...]\n", argc > 0 ? argv[0] : "orvane-measure");
    return 2;
  }
  int ends[2];
  if (pipe(ends) != 0) {
    std::perror("pipe");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    dup2(ends[1], STDOUT_FILENO);
    close(ends[0]);
    close(ends[1]);
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "orvane-measure: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  close(ends[1]);
  // The reader's end drains the output as a terminal or a pager would.
  char chunk[65536];
  while (true) {
    const ssize_t n = read(ends[0], chunk, sizeof chunk);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(ends[0]);
  int status = 0;
  struct rusage usage {};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      return 1;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::fprintf(stderr, "%.6f %.6f %ld\n", wall, cpu, usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
