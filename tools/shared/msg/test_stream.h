// In-memory asio streams for tests and fuzzers: a reader that delivers
// scripted bytes in chunks and then ends, and a writer that records each
// write or fails on a chosen one. Both complete their operations through
// the executor they were made with, like sockets do, so the code under test
// runs exactly as it does over TCP. Single-threaded, like the rest of the
// project's event loops.
#ifndef VORN_MSG_TEST_STREAM_H_
#define VORN_MSG_TEST_STREAM_H_

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "util/asio.h"

namespace msg::test {

namespace detail {
template <typename Handler>
void Complete(const asio::any_io_executor& ex, Handler&& handler, std::error_code ec, size_t n) {
  auto target = asio::get_associated_executor(handler, ex);
  asio::post(target, [h = std::forward<Handler>(handler), ec, n]() mutable { std::move(h)(ec, n); });
}
}  // namespace detail

// Delivers `data` in reads of at most `chunk` bytes; once it is used up,
// every read completes with 0 bytes and `end` (asio::error::eof, or any other
// error). With last_with_end, the read that delivers the last bytes also
// carries `end`.
class ScriptedReader {
 public:
  using executor_type = asio::any_io_executor;

  ScriptedReader(executor_type ex, std::string data, size_t chunk = std::numeric_limits<size_t>::max(),
                 std::error_code end = asio::error::eof, bool last_with_end = false)
      : ex_(std::move(ex)), data_(std::move(data)), chunk_(chunk == 0 ? 1 : chunk), end_(end),
        last_with_end_(last_with_end) {}

  executor_type get_executor() const { return ex_; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          ++reads_;
          const size_t want = asio::buffer_size(b);
          const size_t left = data_.size() - pos_;
          std::error_code ec;
          size_t n = 0;
          if (want == 0) {
            // asio's convention: an empty read completes at once.
          } else if (left == 0) {
            ec = end_;
          } else {
            n = asio::buffer_copy(b, asio::buffer(data_.data() + pos_, std::min({chunk_, left, want})));
            pos_ += n;
            if (last_with_end_ && pos_ == data_.size()) ec = end_;
          }
          detail::Complete(ex_, std::move(handler), ec, n);
        },
        token, buffers);
  }

  size_t remaining() const { return data_.size() - pos_; }
  size_t consumed() const { return pos_; }
  int reads() const { return reads_; }

 private:
  executor_type ex_;
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  std::error_code end_;
  bool last_with_end_;
  int reads_ = 0;
};

// Records each write_some as one entry of writes(). The write numbered
// fail_on (1-based; 0 = never) fails with `error`, taking nothing.
class RecordingWriter {
 public:
  using executor_type = asio::any_io_executor;

  explicit RecordingWriter(executor_type ex, int fail_on = 0, std::error_code error = asio::error::broken_pipe)
      : ex_(std::move(ex)), fail_on_(fail_on), error_(error) {}

  executor_type get_executor() const { return ex_; }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          ++attempts_;
          if (attempts_ == fail_on_) {
            detail::Complete(ex_, std::move(handler), error_, 0);
            return;
          }
          std::string chunk(asio::buffer_size(b), '\0');
          asio::buffer_copy(asio::buffer(chunk), b);
          const size_t n = chunk.size();
          writes_.push_back(std::move(chunk));
          detail::Complete(ex_, std::move(handler), std::error_code(), n);
        },
        token, buffers);
  }

  const std::vector<std::string>& writes() const { return writes_; }
  std::string bytes() const {
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  int attempts() const { return attempts_; }

 private:
  executor_type ex_;
  int fail_on_;
  std::error_code error_;
  std::vector<std::string> writes_;
  int attempts_ = 0;
};

// Runs task on io until it completes and returns its result. io must have
// nothing else to do; it is restarted afterwards so that it can be reused.
template <typename T>
T RunTask(asio::io_context& io, util::Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> util::Task<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  io.restart();
  if (!out) std::abort();  // a stream operation never completed
  return std::move(*out);
}

}  // namespace msg::test

#endif  // VORN_MSG_TEST_STREAM_H_
