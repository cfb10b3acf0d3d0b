// A preloaded library that counts the program's heap allocations: every
// malloc, calloc, realloc, aligned allocation and operator new lands here.
// The count is written every 100 ms to the file ALLOC_COUNT_FILE names, so
// a driver can read it before and after a fixed load (bench/allocs/run).
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

namespace {
std::atomic<unsigned long> gCount{0};

// glibc's own entry points: no dlsym (which allocates) on the way in.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

void* Writer(void*) {
  const char* path = std::getenv("ALLOC_COUNT_FILE");
  if (!path) return nullptr;
  // Written beside and renamed over, so a reader never sees half a number.
  char temporary[4096];
  std::snprintf(temporary, sizeof temporary, "%s.new", path);
  for (;;) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%lu\n", gCount.load(std::memory_order_relaxed));
    const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const bool written = ::write(fd, text, size_t(n)) == n;
      ::close(fd);
      if (written) std::rename(temporary, path);
    }
    ::usleep(100000);
  }
}

struct TStart {
  TStart() {
    pthread_t t;
    if (std::getenv("ALLOC_COUNT_FILE") && pthread_create(&t, nullptr, Writer, nullptr) == 0) pthread_detach(t);
  }
} gStart;
}  // namespace

extern "C" {
void* malloc(size_t n) {
  gCount.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  gCount.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  gCount.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  gCount.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  gCount.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  gCount.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(a, n);
  return *out ? 0 : ENOMEM;
}
}
