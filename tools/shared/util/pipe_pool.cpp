#include "util/pipe_pool.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace util::internal {
namespace {

struct Pool {
  Pool() { idle.reserve(kMaxIdlePipes); }
  std::mutex mu;
  std::vector<Pipe> idle;
  std::uint64_t created = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: pipes may be returned during exit
  return *p;
}

// 256 KiB, by measurement (io_bench, one relay over loopback): against the
// 64 KiB default it cuts the relay's CPU per GiB by about a fifth; 1 MiB saves
// a little more but pins four times the kernel memory in every stalled
// direction and uses up the per-user pipe quota (pipe-user-pages-soft) four
// times sooner, after which new pipes get only two pages.
std::atomic<int> g_pipe_size{256 * 1024};

void closeFds(const Pipe& p) {
  if (p.read_fd >= 0) ::close(p.read_fd);
  if (p.write_fd >= 0) ::close(p.write_fd);
}

}  // namespace

int pipeSize() { return g_pipe_size.load(std::memory_order_relaxed); }
void setPipeSize(int bytes) { g_pipe_size.store(bytes, std::memory_order_relaxed); }

Result<Pipe> takePipe() {
  Pool& p = pool();
  const int want = pipeSize();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    while (!p.idle.empty()) {
      Pipe pipe = p.idle.back();
      p.idle.pop_back();
      if (pipe.asked == want) return pipe;
      closeFds(pipe);  // sized for an earlier setting
    }
    ++p.created;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Error::FromErrno(errno).Wrap("pipe");
  Pipe pipe{fds[0], fds[1], 0, want};
  if (want > 0) ::fcntl(pipe.write_fd, F_SETPIPE_SZ, want);  // best effort
  pipe.capacity = ::fcntl(pipe.write_fd, F_GETPIPE_SZ);
  if (pipe.capacity <= 0) pipe.capacity = 65536;
  return pipe;
}

void returnPipe(Pipe pipe) {
  if (!pipe.valid()) return;
  // The last line of defence for the stream's integrity: a pipe that still
  // holds bytes belongs to a stream that ended badly, and handing it to
  // another relay would send a stranger's bytes (and, full, make that relay
  // spin). Whatever the caller's count says, such a pipe is closed.
  int queued = 0;
  if (::ioctl(pipe.read_fd, FIONREAD, &queued) != 0 || queued != 0) {
    closeFds(pipe);
    return;
  }
  const int want = pipeSize();
  if (pipe.asked == want) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.idle.size() < kMaxIdlePipes) {
      p.idle.push_back(pipe);
      return;
    }
  }
  closeFds(pipe);
}

void closePipe(Pipe pipe) { closeFds(pipe); }

PipePoolStats pipePoolStats() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return PipePoolStats{p.created, p.idle.size()};
}

}  // namespace util::internal
