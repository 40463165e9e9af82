/*
 * Each context holds a timer that never expires and whose cancellation wakes every waiter, a weak
 * link to its parent, and raw pointers to its live children, which unlink themselves on
 * destruction. Cancel records the reason, wakes waiters, then recurses.
 */
#include "util/cancel_context.h"

namespace util {

CancelContext::CancelContext(Executor executor)
    : executor_(std::move(executor)), wake_(executor_, std::chrono::steady_clock::time_point::max()) {}

CancelContext::Ptr CancelContext::Root(Executor executor) {
  return Ptr(new CancelContext(std::move(executor)));
}

CancelContext::Ptr CancelContext::Child() {
  Ptr child(new CancelContext(executor_));
  child->parent_ = weak_from_this();
  child->self_in_parent_ = children_.insert(children_.end(), child.get());
  if (cancelled_) child->Cancel(reason_);
  return child;
}

CancelContext::~CancelContext() {
  if (auto parent = parent_.lock()) parent->children_.erase(self_in_parent_);
  for (CancelContext* child : children_) child->parent_.reset();
}

void CancelContext::Cancel(Error reason) {
  if (cancelled_) return;
  cancelled_ = true;
  reason_ = std::move(reason);
  wake_.cancel();
  // Cancelling only posts wake-ups, so no child can go away during this loop.
  for (CancelContext* child : children_) child->Cancel(reason_);
}

Task<void> CancelContext::Wait() {
  // Holding self keeps the context and its timer alive while suspended.
  auto self = shared_from_this();
  if (!cancelled_) co_await wake_.async_wait(kNoThrow);
}

Task<bool> CancelContext::Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(executor_, d);
  auto r = co_await Race(timer.async_wait(kNoThrow));
  // A timer that fires in the same turn as a cancel still reports false.
  co_return r.has_value() && !cancelled_;
}

}  // namespace util
