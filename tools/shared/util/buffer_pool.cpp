#include "util/buffer_pool.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace util {
namespace {

constexpr std::size_t kPageSize = 4096;

// A locked free list: the lock is held for a push or a pop, never across an
// allocation, so relays on different threads barely contend.
struct Pool {
  Pool() { idle.reserve(kMaxIdleBuffers); }
  std::mutex mu;
  std::vector<std::byte*> idle;  // most recently returned last
  std::uint64_t allocated = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: buffers may be returned during exit
  return *p;
}

}  // namespace

void internal::FreeBuffer::operator()(std::byte* p) const { std::free(p); }

Buffer getBuffer() {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.idle.empty()) {
      Buffer buf(p.idle.back());
      p.idle.pop_back();
      return buf;
    }
    ++p.allocated;
  }
  // Page-aligned so that malloc's bookkeeping never touches the buffer's own
  // pages: they become resident only when the buffer is first written.
  auto* raw = static_cast<std::byte*>(std::aligned_alloc(kPageSize, kBufferSize));
  if (raw == nullptr) throw std::bad_alloc();
  return Buffer(raw);
}

void putBuffer(Buffer buf) {
  if (!buf) return;
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.idle.size() < kMaxIdleBuffers) {
      p.idle.push_back(buf.release());
      return;
    }
  }
  // buf frees itself here, outside the lock.
}

BufferPoolStats bufferPoolStats() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return BufferPoolStats{p.allocated, p.idle.size()};
}

}  // namespace util
