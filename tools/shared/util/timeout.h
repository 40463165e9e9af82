// Bounding a wait by time.
#ifndef VORN_UTIL_TIMEOUT_H_
#define VORN_UTIL_TIMEOUT_H_

#include <chrono>
#include <optional>

#include "util/asio.h"

namespace util {

// Runs op until it completes or the time-out passes; nothing on time-out (op
// is then cancelled). op must not throw: use kNoThrow tokens inside it.
template <typename T>
Task<std::optional<T>> WithTimeout(Task<T> op, std::chrono::steady_clock::duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto won = co_await (std::move(op) || timer.async_wait(kNoThrow));
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::nullopt;
}

}  // namespace util

#endif  // VORN_UTIL_TIMEOUT_H_
