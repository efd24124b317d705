/* least-durable-replace: the cheapest crash-safe replacement of a file, the benchmark's floor for
 * small files.
 *
 * Usage: least-durable-replace [--backup NAME] SOURCE TARGET
 *
 * Writes the bytes of SOURCE (the converted file) in 1 MiB writes into a new temporary file
 * beside TARGET, syncs it, renames it over TARGET and syncs TARGET's directory. Any tool that
 * replaces a file so that a power cut leaves either the old or the new one must do at least
 * this much; orvane-upgrade also makes its backup durable. With --backup, TARGET also gets the
 * second name NAME (a hard link) before the new file is synced, and the directory is synced
 * before the rename, so that the backup's name is durable before TARGET's changes: the least
 * that keeps the original under one of its names through any power cut, as orvane-upgrade
 * does. Prints nothing on success; on a failure, names the call on standard error and exits 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kWriteSize = 1 << 20 };

static int Fail(const char* what, const char* path) {
  fprintf(stderr, "least-durable-replace: %s %s: %s\n", what, path, strerror(errno));
  return 1;
}

/* Writes all `size` bytes at `data`, taking up a short write where it stopped. */
static int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* A directory's sync is what makes a name in it survive a power cut. */
static int SyncDirectory(const char* directory) {
  const int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail("open", directory);
  if (fsync(dir) != 0) return Fail("fsync", directory);
  if (close(dir) != 0) return Fail("close", directory);
  return 0;
}

int main(int argc, char** argv) {
  const char* backup = NULL;
  if (argc == 5 && strcmp(argv[1], "--backup") == 0) {
    backup = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: %s [--backup NAME] SOURCE TARGET\n",
            argc > 0 ? argv[0] : "least-durable-replace");
    return 2;
  }
  const char* source = argv[1];
  const char* target = argv[2];
  /* dirname may change its argument: it gets a copy. */
  char* copy = strdup(target);
  if (copy == NULL) return Fail("strdup", target);
  const char* directory = dirname(copy);
  size_t length = strlen(directory) + sizeof "/least-durable-XXXXXX";
  char* temporary = malloc(length);
  char* buffer = malloc(kWriteSize);
  if (temporary == NULL || buffer == NULL) return Fail("malloc", target);
  snprintf(temporary, length, "%s/least-durable-XXXXXX", directory);

  const int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail("open", source);
  const int out = mkostemp(temporary, O_CLOEXEC);
  if (out < 0) return Fail("mkostemp", temporary);
  for (;;) {
    /* A whole 1 MiB is gathered before each write, as the tool's buffers do. */
    size_t got = 0;
    while (got < kWriteSize) {
      const ssize_t n = read(in, buffer + got, kWriteSize - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("read", source);
      if (n == 0) break;
      got += (size_t)n;
    }
    if (got == 0) break;
    if (WriteAll(out, buffer, got) != 0) return Fail("write", temporary);
    if (got < kWriteSize) break;
  }
  if (close(in) != 0) return Fail("close", source);
  /* The link first: where the file system keeps one journal, the file's sync commits it too. */
  if (backup != NULL && link(target, backup) != 0) return Fail("link", backup);
  if (fsync(out) != 0) return Fail("fsync", temporary);
  if (close(out) != 0) return Fail("close", temporary);
  if (backup != NULL && SyncDirectory(directory) != 0) return 1;
  if (rename(temporary, target) != 0) return Fail("rename", temporary);
  if (SyncDirectory(directory) != 0) return 1;
  free(buffer);
  free(temporary);
  free(copy);
  return 0;
}
