// The small coordination pieces that tasks share besides CancelContext:
// starting a task, a run-once guard and a wait-for-all counter. Like
// CancelContext they belong to one event loop and take no locks.
#ifndef VORN_UTIL_SYNC_H_
#define VORN_UTIL_SYNC_H_

#include <cstddef>
#include <exception>
#include <utility>

#include "util/asio.h"

namespace util {

// Starts a task on the executor. Tasks report their own failures and never
// throw; one that does is a bug, and the process stops loudly instead of
// losing the exception as asio::detached would.
inline void Spawn(const Executor& executor, Task<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}
inline void Spawn(asio::io_context& io, Task<void> task) { Spawn(io.get_executor(), std::move(task)); }

// Runs its function the first time Do is called; later calls return at once.
class Once {
 public:
  template <typename F>
  void Do(F&& f) {
    if (done_) return;
    done_ = true;
    std::forward<F>(f)();
  }
  bool done() const { return done_; }

 private:
  bool done_ = false;
};

// Counts running tasks; Wait completes once the count is back at zero.
class WaitGroup {
 public:
  explicit WaitGroup(Executor executor)
      : zero_(std::move(executor), std::chrono::steady_clock::time_point::max()) {}
  void Add(std::size_t n = 1) { count_ += n; }
  void Done() {
    if (count_ > 0 && --count_ == 0) zero_.cancel();
  }
  std::size_t count() const { return count_; }
  Task<void> Wait() {
    while (count_ > 0) co_await zero_.async_wait(kNoThrow);
  }

 private:
  std::size_t count_ = 0;
  asio::steady_timer zero_;  // never expires; cancelled whenever the count hits zero
};

}  // namespace util

#endif  // VORN_UTIL_SYNC_H_
