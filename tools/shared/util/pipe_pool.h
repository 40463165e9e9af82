// Pipes for the zero-copy relay, reused across relays.
//
// splice(2) moves bytes between two sockets only through a pipe. A relay
// direction takes a pipe while bytes are in flight and hands it back as soon
// as the pipe is empty, so idle relays hold no pipe at all. Only empty pipes
// go back to the pool: a pipe that still holds bytes (the destination failed
// part-way) must be closed, or the next relay would send a stranger's bytes.
// Any thread may use the pool.
#ifndef VORN_UTIL_PIPE_POOL_H_
#define VORN_UTIL_PIPE_POOL_H_

#include <cstddef>
#include <cstdint>

#include "util/error.h"

namespace util::internal {

// Both ends non-blocking and close-on-exec.
struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  int capacity = 0;  // bytes, as the kernel reports it
  int asked = 0;     // the pipeSize() it was made for
  bool valid() const { return read_fd >= 0; }
};

// An empty pipe from the pool, or a new one sized to pipeSize().
Result<Pipe> takePipe();
// Gives back an empty pipe; the pool keeps at most kMaxIdlePipes and closes
// the others. Pipes of a size other than the current pipeSize() are closed.
void returnPipe(Pipe p);
// Closes a pipe that must not be reused.
void closePipe(Pipe p);

inline constexpr std::size_t kMaxIdlePipes = 32;

// The capacity asked of new pipes with F_SETPIPE_SZ (256 KiB unless changed);
// 0 keeps the kernel's default (64 KiB). A refusal (a user over the pipe quota) keeps the pipe at
// whatever size the kernel gave it.
int pipeSize();
void setPipeSize(int bytes);

struct PipePoolStats {
  std::uint64_t created = 0;  // pipes made since the process started
  std::size_t idle = 0;       // pipes waiting in the pool now
};
PipePoolStats pipePoolStats();

}  // namespace util::internal

#endif  // VORN_UTIL_PIPE_POOL_H_
