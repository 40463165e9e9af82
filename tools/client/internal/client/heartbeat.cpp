// The heartbeat: a Ping into the send queue every interval, and the end of
// the session when no accepted Pong has been seen for too long.
#include "client/worker.h"

namespace client {

using logger::Field;

namespace {

// A periodic ticker that drops the ticks it could not deliver in time,
// keeping its phase: the first tick comes one period after construction.
class Ticker {
 public:
  Ticker(const util::Executor& executor, std::chrono::steady_clock::duration period)
      : timer_(executor), period_(period), next_(std::chrono::steady_clock::now() + period) {}

  // False when ctx was cancelled before the tick.
  util::Task<bool> Next(util::CancelContext& ctx) {
    timer_.expires_at(next_);
    auto ticked = co_await ctx.Race(timer_.async_wait(util::kNoThrow));
    if (!ticked || ctx.Done()) co_return false;
    const auto now = std::chrono::steady_clock::now();
    do next_ += period_;
    while (next_ <= now);
    co_return true;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

util::Task<void> tunnelWorker::heartbeatSender(std::shared_ptr<session> s) {
  Ticker ticker(s->ctx->executor(), timings_.heartbeat_interval);
  while (co_await ticker.Next(*s->ctx)) {
    msg::Ping ping;
    ping.PrivilegeKey = tunnel_->SecretKey;
    ping.Timestamp = UnixSeconds();
    // Named, not a temporary: g++ 12 mishandles temporaries inside co_await.
    wireMsg entry{msg::TypePing, std::move(ping)};
    auto sent = co_await s->ctx->Race(s->sendQueue.async_send(asio::error_code{}, std::move(entry), util::kNoThrow));
    if (!sent || std::get<0>(*sent)) co_return;
  }
}

util::Task<void> tunnelWorker::heartbeatChecker(std::shared_ptr<session> s) {
  Ticker ticker(s->ctx->executor(), timings_.heartbeat_interval);
  while (co_await ticker.Next(*s->ctx)) {
    // Wall-clock on purpose: lastPong is a wall-clock reading, so a step of
    // the system clock moves the elapsed time with it.
    const std::chrono::nanoseconds elapsed(UnixNanos() - s->lastPong.load());
    if (elapsed > timings_.heartbeat_timeout) {
      logger_.Warn("heartbeat timeout");
      co_return;
    }
  }
}

}  // namespace client
