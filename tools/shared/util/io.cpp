#include "util/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "util/pipe_pool.h"

namespace util {

void closeWrite(asio::ip::tcp::socket& conn) {
  std::error_code ignored;
  conn.shutdown(asio::socket_base::shutdown_send, ignored);
}

namespace internal {
namespace {

std::atomic<SpliceMode> g_mode{SpliceMode::kAuto};

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// A pipe on loan to one direction, with the count of bytes in it: EAGAIN from
// splice cannot tell "source empty" from "pipe full" or "destination full",
// the count can. Returned to the pool only when empty.
class PipeLease {
 public:
  PipeLease() = default;
  ~PipeLease() { Release(); }
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;

  bool held() const { return pipe_.valid(); }
  Error Take() {
    auto p = takePipe();
    if (!p.ok()) return p.error();
    pipe_ = p.value();
    return Error();
  }
  void Release() {
    if (!pipe_.valid()) return;
    if (in_pipe_ == 0) {
      returnPipe(pipe_);
    } else {
      closePipe(pipe_);
    }
    pipe_ = Pipe();
    in_pipe_ = 0;
  }
  const Pipe& pipe() const { return pipe_; }
  std::size_t& in_pipe() { return in_pipe_; }

 private:
  Pipe pipe_;
  std::size_t in_pipe_ = 0;
};

// splice into a socket that can no longer send raises SIGPIPE, and unlike
// send it takes no MSG_NOSIGNAL. A process that left SIGPIPE at its default
// would die of a visitor hanging up, so the first splice turns it off; a
// handler the program installed itself is left alone.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old{};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

bool refused(int err) { return err == EINVAL || err == ENOSYS; }

// Splice was refused with bytes already in the pipe: they are part of the
// stream, so they go out first with plain writes, then the copy loop takes
// over (unless the source has already ended).
Task<std::int64_t> drainThenCopy(asio::ip::tcp::socket& src, asio::ip::tcp::socket& dst,
                                 std::byte* buf, PipeLease& lease, bool eof) {
  std::int64_t total = 0;
  std::size_t& in_pipe = lease.in_pipe();
  while (in_pipe > 0) {
    ssize_t n = ::read(lease.pipe().read_fd, buf, std::min(in_pipe, kBufferSize));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return total;  // cannot happen: the bytes are there
    in_pipe -= static_cast<std::size_t>(n);
    auto [ec, written] = co_await asio::async_write(dst, asio::buffer(buf, n), kNoThrow);
    total += static_cast<std::int64_t>(written);
    if (ec || written != static_cast<std::size_t>(n)) co_return total;
  }
  lease.Release();
  if (eof) co_return total;
  co_return total + co_await copyLoop(src, dst, buf);
}

}  // namespace

void setSpliceMode(SpliceMode mode) { g_mode.store(mode); }
SpliceMode spliceMode() { return g_mode.load(); }

Task<std::int64_t> spliceCopy(asio::ip::tcp::socket& src, asio::ip::tcp::socket& dst,
                              std::byte* buf) {
  const SpliceMode mode = spliceMode();
  if (mode == SpliceMode::kOff) co_return co_await copyLoop(src, dst, buf);
  // splice needs non-blocking descriptors; asio's own synchronous calls still
  // block as before, since asio tracks the mode it was asked for separately.
  // Each direction asks for both sockets, so only the first asks the kernel.
  std::error_code ec;
  if (!src.native_non_blocking()) src.native_non_blocking(true, ec);
  if (!ec && !dst.native_non_blocking()) dst.native_non_blocking(true, ec);
  if (ec) co_return co_await copyLoop(src, dst, buf);
  ignoreSigpipeOnce();

  std::int64_t total = 0;
  PipeLease lease;
  std::size_t& in_pipe = lease.in_pipe();
  bool eof = false;
  bool spliced_in = false;   // the kernel accepted splice from src
  bool spliced_out = false;  // ... and into dst
  // Each round splices first and waits only on EAGAIN: a wait costs an
  // epoll_ctl, a splice that finds nothing costs less.
  for (;;) {
    bool read_blocked = eof;
    if (!eof) {
      if (!lease.held() && lease.Take()) {
        co_return total + co_await copyLoop(src, dst, buf);  // out of descriptors
      }
      ssize_t n = ::splice(src.native_handle(), nullptr, lease.pipe().write_fd, nullptr,
                           static_cast<std::size_t>(lease.pipe().capacity), kSpliceFlags);
      if (n > 0) {
        in_pipe += static_cast<std::size_t>(n);
        spliced_in = true;
      } else if (n == 0) {
        eof = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN) {
        read_blocked = true;
      } else if (!spliced_in && in_pipe == 0 && refused(errno)) {
        lease.Release();
        co_return total + co_await copyLoop(src, dst, buf);
      } else {
        break;  // read failed
      }
    }

    bool write_blocked = false;
    if (in_pipe > 0) {
      ssize_t n;
      if (mode == SpliceMode::kRefuseFirstOut && !spliced_out) {
        n = -1;
        errno = EINVAL;
      } else {
        n = ::splice(lease.pipe().read_fd, nullptr, dst.native_handle(), nullptr, in_pipe,
                     kSpliceFlags);
      }
      if (n > 0) {
        in_pipe -= static_cast<std::size_t>(n);
        total += n;
        spliced_out = true;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        write_blocked = true;
      } else if (n < 0 && !spliced_out && refused(errno)) {
        co_return total + co_await drainThenCopy(src, dst, buf, lease, eof);
      } else {
        break;  // write failed; the lease closes the pipe with its bytes
      }
    }

    if (in_pipe == 0) {
      if (eof) break;
      if (read_blocked) {
        lease.Release();  // an idle relay holds no pipe
        auto [wec] = co_await src.async_wait(asio::socket_base::wait_read, kNoThrow);
        if (wec) break;
      }
    } else if (write_blocked && read_blocked) {
      auto [wec] = co_await dst.async_wait(asio::socket_base::wait_write, kNoThrow);
      if (wec) break;
    }
  }
  co_return total;
}

}  // namespace internal
}  // namespace util
