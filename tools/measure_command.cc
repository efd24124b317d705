// orvane-measure: runs one command, and prints its wall time, CPU time and peak memory.
//
// Usage: orvane-measure [--keep-stdout] [--report FILE] COMMAND [ARGUMENT...]
// By default the command's standard output goes through a pipe that this program drains, as a
// pager would; with --keep-stdout the command writes to this program's own standard output (a
// terminal, /dev/null). Prints "WALL_SECONDS CPU_SECONDS PEAK_RSS_KIB" once the command has
// ended, on standard error or into FILE; exits 1 if the command could not be run or did not
// exit 0.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  bool keepStdout = false;
  const char* report = nullptr;
  int first = 1;
  for (; first < argc; ++first) {
    if (std::strcmp(argv[first], "--keep-stdout") == 0) {
      keepStdout = true;
    } else if (std::strcmp(argv[first], "--report") == 0 && first + 1 < argc) {
      report = argv[++first];
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--keep-stdout] [--report FILE] COMMAND [ARGUMENT...]\n",
                 argc > 0 ? argv[0] : "orvane-measure");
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
    if (!keepStdout) dup2(ends[1], STDOUT_FILENO);
    close(ends[0]);
    close(ends[1]);
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "orvane-measure: %s: %s\n", argv[first], std::strerror(errno));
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
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  FILE* out = report != nullptr ? std::fopen(report, "w") : stderr;
  if (out == nullptr) {
    std::perror(report);
    return 1;
  }
  std::fprintf(out, "%.6f %.6f %ld\n", wall, cpu, usage.ru_maxrss);
  if (out != stderr && std::fclose(out) != 0) {
    std::perror(report);
    return 1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
