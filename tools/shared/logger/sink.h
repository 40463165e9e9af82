// Where log lines go.
#ifndef VORN_LOGGER_SINK_H_
#define VORN_LOGGER_SINK_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace logger {

// A destination for whole lines. Implementations must accept concurrent
// calls from any number of threads; the logger holds no lock around them.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole line, which must not interleave with other lines.
  virtual util::Error Write(std::string_view line) = 0;
  // Commits what was written to stable storage.
  virtual util::Error Sync() = 0;
};

// A sink on a file descriptor. Each line goes out in one write(2) call (a
// partial write is finished with further calls for the rest of the same
// line), so lines from concurrent writers stay whole on an O_APPEND file and
// on a pipe or terminal alike. Keeps no buffer.
class FdSink : public Sink {
 public:
  // name is used in error texts ("write <name>: ..."). When owned, fd is
  // closed when the sink is destroyed.
  FdSink(int fd, std::string name, bool owned);
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  util::Error Write(std::string_view line) override;
  // fsync(2); fails on a pipe or terminal, which the caller may ignore.
  util::Error Sync() override;

  int fd() const { return fd_; }

 private:
  const int fd_;
  const std::string name_;
  const bool owned_;
};

// Writes all of data to fd, retrying after EINTR and finishing partial
// writes. Shared with the logger's own report on standard error.
util::Error WriteAll(int fd, std::string_view data);

}  // namespace logger

#endif  // VORN_LOGGER_SINK_H_
