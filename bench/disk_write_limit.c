/* disk-write-limit: writes a file of a given size as fast as this disk takes writes, the
 * benchmark's floor for large files.
 *
 * Usage: disk-write-limit TARGET SIZE_BYTES [CHUNK_MIB [IN_FLIGHT]]
 *
 * Creates TARGET (replacing any file of that name), gives it its room first (fallocate),
 * then writes SIZE_BYTES past the page cache (O_DIRECT) from buffers on huge pages
 * (2 MiB-aligned, MADV_HUGEPAGE), IN_FLIGHT writes of CHUNK_MIB at once (default 32 of
 * 4 MiB), each made by a thread of its own, cuts the file to its exact size and syncs it.
 * Nothing is converted or read: no tool that writes those bytes durably can be faster on this
 * disk. Prints nothing on success; on a failure, names the call on standard error and exits 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* A multiple of every unit of alignment that a disk and its file system ask of direct writes. */
enum { kAlignment = 4096 };
#define kHugePage ((size_t)2 << 20)

struct Plan {
  int fd;
  uint64_t size;
  size_t chunk;
  uint64_t chunks;
  atomic_uint_fast64_t next; /* The next chunk that no thread has taken yet. */
  atomic_int error;          /* The first errno of any write, or 0. */
};

struct Worker {
  struct Plan* plan;
  unsigned char* buffer;
  pthread_t thread;
};

/* Takes the next chunk until there is none: every thread keeps one write in flight. */
static void* Write(void* argument) {
  struct Worker* worker = argument;
  struct Plan* plan = worker->plan;
  for (;;) {
    const uint64_t index = atomic_fetch_add(&plan->next, 1);
    if (index >= plan->chunks || atomic_load(&plan->error) != 0) return NULL;
    const uint64_t offset = index * plan->chunk;
    const uint64_t left = plan->size - offset;
    /* The last write is padded to a whole unit, which the cut at the end takes away. */
    size_t size = left < plan->chunk ? (size_t)((left + kAlignment - 1) / kAlignment * kAlignment)
                                     : plan->chunk;
    size_t done = 0;
    while (done < size) {
      const ssize_t n =
          pwrite(plan->fd, worker->buffer + done, size - done, (off_t)(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int expected = 0;
        atomic_compare_exchange_strong(&plan->error, &expected, n < 0 ? errno : ENOSPC);
        return NULL;
      }
      done += (size_t)n;
    }
  }
}

static int Fail(const char* what, const char* path, int error) {
  fprintf(stderr, "disk-write-limit: %s %s: %s\n", what, path, strerror(error));
  return 1;
}

static int Number(const char* text, uint64_t* value) {
  char* end = NULL;
  errno = 0;
  const unsigned long long n = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return -1;
  *value = n;
  return 0;
}

int main(int argc, char** argv) {
  uint64_t size = 0;
  uint64_t chunkMib = 4;
  uint64_t inFlight = 32;
  if (argc < 3 || argc > 5 || Number(argv[2], &size) != 0 ||
      (argc > 3 && Number(argv[3], &chunkMib) != 0) ||
      (argc > 4 && Number(argv[4], &inFlight) != 0) || chunkMib == 0 || chunkMib > 1024 ||
      inFlight == 0 || inFlight > 256) {
    fprintf(stderr, "usage: %s TARGET SIZE_BYTES [CHUNK_MIB [IN_FLIGHT]]\n",
            argc > 0 ? argv[0] : "disk-write-limit");
    return 2;
  }
  const char* target = argv[1];
  struct Plan plan;
  plan.size = size;
  plan.chunk = (size_t)chunkMib << 20;
  plan.chunks = (size + plan.chunk - 1) / plan.chunk;
  atomic_init(&plan.next, 0);
  atomic_init(&plan.error, 0);
  /* No more threads than there are chunks to write. */
  const size_t workers = (size_t)(plan.chunks < inFlight ? plan.chunks : inFlight);

  plan.fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0644);
  if (plan.fd < 0) return Fail("open", target, errno);
  /* Where the file system gives no room beforehand, the writes work as they are. */
  if (size > 0 && fallocate(plan.fd, 0, 0, (off_t)size) != 0 && errno != EOPNOTSUPP) {
    return Fail("fallocate", target, errno);
  }
  void* block = NULL;
  const size_t blockSize = workers * plan.chunk;
  if (workers > 0) {
    const int error = posix_memalign(&block, kHugePage, blockSize);
    if (error != 0) return Fail("posix_memalign", target, error);
    if (madvise(block, blockSize, MADV_HUGEPAGE) != 0) return Fail("madvise", target, errno);
    /* The bytes are what a converted file might hold; writing them also makes the pages. */
    memset(block, 'A', blockSize);
  }
  struct Worker* pool = calloc(workers > 0 ? workers : 1, sizeof *pool);
  if (pool == NULL) return Fail("calloc", target, ENOMEM);
  for (size_t i = 0; i < workers; ++i) {
    pool[i].plan = &plan;
    pool[i].buffer = (unsigned char*)block + i * plan.chunk;
    const int error = pthread_create(&pool[i].thread, NULL, Write, &pool[i]);
    if (error != 0) return Fail("pthread_create", target, error);
  }
  for (size_t i = 0; i < workers; ++i) {
    const int error = pthread_join(pool[i].thread, NULL);
    if (error != 0) return Fail("pthread_join", target, error);
  }
  if (atomic_load(&plan.error) != 0) return Fail("pwrite", target, atomic_load(&plan.error));
  if (ftruncate(plan.fd, (off_t)size) != 0) return Fail("ftruncate", target, errno);
  if (fsync(plan.fd) != 0) return Fail("fsync", target, errno);
  if (close(plan.fd) != 0) return Fail("close", target, errno);
  free(pool);
  free(block);
  return 0;
}
