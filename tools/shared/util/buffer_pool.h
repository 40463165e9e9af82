// The process-wide pool of copy buffers used by the stream relay.
//
// Every buffer is exactly kBufferSize bytes. getBuffer takes an idle buffer
// and allocates only when none is idle; putBuffer gives it back. Any thread
// may use the pool at any time.
//
// Buffers are page-aligned, so a buffer that is never written (the zero-copy
// relay path holds one without touching it) costs address space but no
// resident memory.
#ifndef VORN_UTIL_BUFFER_POOL_H_
#define VORN_UTIL_BUFFER_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace util {

inline constexpr std::size_t kBufferSize = 32768;

namespace internal {
struct FreeBuffer {
  void operator()(std::byte* p) const;
};
}  // namespace internal

// A buffer of kBufferSize bytes. Dropping one without putBuffer frees it.
using Buffer = std::unique_ptr<std::byte[], internal::FreeBuffer>;

// Takes a buffer from the pool, allocating one only when the pool is empty.
// Its contents are whatever the last user left there.
Buffer getBuffer();

// Returns a buffer to the pool. The pool keeps at most kMaxIdleBuffers idle
// and frees the rest; a null buffer is ignored.
void putBuffer(Buffer buf);

inline constexpr std::size_t kMaxIdleBuffers = 64;

struct BufferPoolStats {
  std::uint64_t allocated = 0;  // buffers allocated since the process started
  std::size_t idle = 0;         // buffers waiting in the pool now
};
BufferPoolStats bufferPoolStats();

}  // namespace util

#endif  // VORN_UTIL_BUFFER_POOL_H_
