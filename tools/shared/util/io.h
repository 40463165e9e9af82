// The stream relay: joins two connections and copies bytes both ways, each
// direction passing its end of stream on as a half-close.
//
//   co_await util::Join(work_conn, local_conn);
//   work_conn.close(); local_conn.close();
//
// Connections are asio stream sockets (tcp::socket, local::stream_protocol::
// socket, ...) on the caller's event loop. Between two TCP sockets the bytes
// move inside the kernel with splice(2) through a pipe; any other pair, or a
// kernel that refuses splice for the pair, gets a plain read/write loop
// through a pooled 32 KiB buffer.
//
// splice cannot suppress SIGPIPE per call the way send(MSG_NOSIGNAL) does, so
// the first zero-copy relay sets SIGPIPE to ignored if it was at its default.
#ifndef VORN_UTIL_IO_H_
#define VORN_UTIL_IO_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <type_traits>

#include "util/asio.h"
#include "util/buffer_pool.h"
#include "util/sync.h"

namespace util {

// Shuts down the sending direction of a TCP connection, so its peer reads
// end of stream while this side can still receive. The outcome is ignored.
void closeWrite(asio::ip::tcp::socket& conn);
// Any other kind of connection is left alone: its peer sees the end only
// when the connection is closed.
template <typename Conn>
void closeWrite(Conn&) {}

// Copies c1 -> c2 and c2 -> c1 in two tasks on the caller's executor and
// returns once both directions have ended. A direction ends at its source's
// end of stream, or when a read from its source or a write to its
// destination fails; it then half-closes its destination (closeWrite) and
// adds the bytes that reached the destination to its counter in one atomic
// addition: *first for c1 -> c2, *second for c2 -> c1. A null counter counts
// nothing; one counter may be passed twice. Errors are dropped.
//
// Closes neither connection: the caller does, after this returns. To end a
// relay early, close a connection from another task; the direction reading
// it ends at once, the other at its next write to it or its own end.
// c1, c2 and the counters must outlive the returned task.
template <typename A, typename B>
Task<void> JoinCount(A& c1, B& c2, std::atomic<std::int64_t>* first,
                     std::atomic<std::int64_t>* second);

// JoinCount without counters.
template <typename A, typename B>
Task<void> Join(A& c1, B& c2) {
  return JoinCount(c1, c2, nullptr, nullptr);
}

namespace internal {

// How TCP-to-TCP directions move bytes; for tests and benchmarks.
enum class SpliceMode {
  kAuto,             // splice through a pipe
  kOff,              // the plain copy loop, as for any other pair
  kRefuseFirstOut,   // act as if the kernel refused the first splice into the
                     // destination, with bytes already in the pipe
};
void setSpliceMode(SpliceMode mode);
SpliceMode spliceMode();

// Copies with the buffer (kBufferSize bytes) until end of stream or the first
// failed read or write; returns the bytes written to dst.
template <typename Src, typename Dst>
Task<std::int64_t> copyLoop(Src& src, Dst& dst, std::byte* buf) {
  std::int64_t total = 0;
  for (;;) {
    auto [rec, n] = co_await src.async_read_some(asio::buffer(buf, kBufferSize), kNoThrow);
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(dst, asio::buffer(buf, n), kNoThrow);
      total += static_cast<std::int64_t>(written);
      if (wec || written != n) break;
    }
    if (rec) break;  // end of stream or failure
  }
  co_return total;
}

// The zero-copy form between TCP sockets; the buffer is used only when
// splice turns out to be refused.
Task<std::int64_t> spliceCopy(asio::ip::tcp::socket& src, asio::ip::tcp::socket& dst,
                              std::byte* buf);

template <typename Src, typename Dst>
Task<std::int64_t> transfer(Src& src, Dst& dst, std::byte* buf) {
  using Tcp = asio::ip::tcp::socket;
  if constexpr (std::is_same_v<Src, Tcp> && std::is_same_v<Dst, Tcp>) {
    return spliceCopy(src, dst, buf);
  } else {
    return copyLoop(src, dst, buf);
  }
}

// Holds a direction's buffer and its place in the completion count; on every
// way out, returns the buffer first and then counts down.
class DirectionGuard {
 public:
  explicit DirectionGuard(std::shared_ptr<WaitGroup> done)
      : buf_(getBuffer()), done_(std::move(done)) {}
  ~DirectionGuard() {
    putBuffer(std::move(buf_));
    done_->Done();
  }
  DirectionGuard(const DirectionGuard&) = delete;
  DirectionGuard& operator=(const DirectionGuard&) = delete;
  std::byte* buffer() { return buf_.get(); }

 private:
  Buffer buf_;
  std::shared_ptr<WaitGroup> done_;
};

template <typename Src, typename Dst>
Task<void> direction(Src& src, Dst& dst, std::atomic<std::int64_t>* counter,
                     std::shared_ptr<WaitGroup> done) {
  DirectionGuard guard(std::move(done));
  const std::int64_t total = co_await internal::transfer(src, dst, guard.buffer());
  if (counter != nullptr) counter->fetch_add(total);
  closeWrite(dst);
}

}  // namespace internal

template <typename A, typename B>
Task<void> JoinCount(A& c1, B& c2, std::atomic<std::int64_t>* first,
                     std::atomic<std::int64_t>* second) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the directions: if the loop is torn down mid-relay, frames
  // die in any order and the last one out still has a count to decrement.
  auto done = std::make_shared<WaitGroup>(executor);
  done->Add(2);
  Spawn(executor, internal::direction(c2, c1, second, done));
  Spawn(executor, internal::direction(c1, c2, first, done));
  co_await done->Wait();
}

}  // namespace util

#endif  // VORN_UTIL_IO_H_
