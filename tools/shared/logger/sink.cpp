/*
 * Implements FdSink on top of WriteAll, which calls write(2) until the whole view is gone. Write
 * and Sync put the sink's name into any error they return; the destructor closes the descriptor
 * only when the sink owns it.
 */
#include "logger/sink.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace logger {
namespace {

// A signal storm could keep interrupting one write; give up after this many.
constexpr int kMaxInterrupts = 1000;

}  // namespace

util::Error WriteAll(int fd, std::string_view data) {
  int interrupts = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interruptions are counted over the whole call, so the thousandth EINTR ends the loop and
      // returns the errno as an error.
      if (errno == EINTR && ++interrupts < kMaxInterrupts) continue;
      return util::Error::FromErrno(errno);
    }
    // A zero count consumes nothing, so looping again could repeat forever; it is reported as an
    // error instead.
    if (n == 0) return util::Error::New("short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

FdSink::FdSink(int fd, std::string name, bool owned)
    : fd_(fd), name_(std::move(name)), owned_(owned) {}

FdSink::~FdSink() {
  if (owned_) ::close(fd_);
}

util::Error FdSink::Write(std::string_view line) {
  util::Error err = WriteAll(fd_, line);
  return err ? err.Wrap("write " + name_) : err;
}

util::Error FdSink::Sync() {
  if (::fsync(fd_) != 0) return util::Error::FromErrno(errno).Wrap("sync " + name_);
  return {};
}

}  // namespace logger
