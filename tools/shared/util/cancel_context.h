// CancelContext: a small cancellation tree for coroutines on one event loop.
//
// A context is made as a root or as a child of another. Cancelling a context
// cancels it and every descendant, once; the first reason sticks. Any number
// of coroutines may wait for the cancellation, alone or raced against another
// operation (a channel receive, a timer, a socket read) with Race or Sleep.
//
// All operations must run on the executor the root was made with: the project
// runs one thread per io_context, and a thread that is not the loop's posts
// its Cancel to the loop (see app::Program::Stop).
#ifndef VORN_UTIL_CANCEL_CONTEXT_H_
#define VORN_UTIL_CANCEL_CONTEXT_H_

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <variant>

#include "util/asio.h"
#include "util/error.h"

namespace util {

class CancelContext : public std::enable_shared_from_this<CancelContext> {
 public:
  using Ptr = std::shared_ptr<CancelContext>;

  static Ptr Root(Executor executor);
  // A child is cancelled with its parent; made from a cancelled parent it is
  // cancelled at once, with the parent's reason.
  Ptr Child();

  ~CancelContext();
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  // Cancels this context and its descendants. Later calls change nothing.
  void Cancel(Error reason = Error::FromCode(Errc::kCanceled));
  bool Done() const { return cancelled_; }
  // Why the context ended ("context canceled" by default); ok while live.
  const Error& Reason() const { return reason_; }
  const Executor& executor() const { return executor_; }

  // Completes when the context is cancelled. As an operand of a race it also
  // completes when the race cancels it, so look at Done() afterwards.
  Task<void> Wait();

  // Runs op until it completes or the context is cancelled, whichever comes
  // first. Returns the op's result, or nothing when the context won (the op
  // is then cancelled). op must not throw: use kNoThrow tokens.
  template <typename T>
  Task<std::optional<T>> Race(Task<T> op) {
    if (cancelled_) co_return std::nullopt;
    auto self = shared_from_this();
    auto won = co_await (std::move(op) || Wait());
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return std::nullopt;
  }

  // Waits for the duration; false when the context was cancelled first.
  Task<bool> Sleep(std::chrono::steady_clock::duration d);

 private:
  explicit CancelContext(Executor executor);

  Executor executor_;
  // Never expires; cancelling it wakes every waiter. Never re-armed, since
  // re-arming a timer cancels its pending waits.
  asio::steady_timer wake_;
  bool cancelled_ = false;
  Error reason_;
  std::weak_ptr<CancelContext> parent_;
  std::list<CancelContext*> children_;  // live children; each removes itself
  std::list<CancelContext*>::iterator self_in_parent_;
};

}  // namespace util

#endif  // VORN_UTIL_CANCEL_CONTEXT_H_
