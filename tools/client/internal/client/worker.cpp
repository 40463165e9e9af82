/*
 * Runs a tunnelWorker's reconnection loop and provides helpers for type-byte text and wall-clock
 * time. run calls connectAndServe repeatedly until the context is done or the error is fatal.
 * Between attempts it sleeps for a delay that doubles up to backoff_max.
 */
#include "client/worker.h"

#include <algorithm>
#include <chrono>

#include "client/errors.h"

namespace client {

using logger::Field;

std::string TypeText(uint8_t type) {
  if (type < 0x80) return std::string(1, static_cast<char>(type));
  // Two-byte UTF-8 of the code point equal to type, e.g. 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 =
  // 0xA9.
  return {static_cast<char>(0xC0 | (type >> 6)), static_cast<char>(0x80 | (type & 0x3F))};
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

util::Task<void> tunnelWorker::run(util::CancelContext::Ptr ctx) {
  // Holds a reference to the worker so it stays alive across every suspension of the loop.
  auto self = shared_from_this();
  Timings::Duration backoff = timings_.backoff_initial;
  for (;;) {
    util::Error err = co_await connectAndServe(ctx);
    if (ctx->Done()) co_return;  // a stop is never reported as a failure
    if (IsFatalError(err)) {
      logger_.Error("fatal error, not reconnecting", {Field::String("reason", err.Text())});
      co_return;
    }
    logger_.Warn("disconnected from server", {Field::Error("error", err)});
    // Only the end of an established session resets the delay; failed
    // connects and logins keep doubling it.
    if (IsSessionError(err)) backoff = timings_.backoff_initial;
    logger_.Info("reconnecting", {Field::Duration("backoff", backoff)});
    if (!co_await ctx->Sleep(backoff)) co_return;
    // Doubling after the sleep makes the next failed attempt wait twice as long, never more than
    // backoff_max.
    backoff = std::min(backoff * 2, timings_.backoff_max);
  }
}

}  // namespace client
