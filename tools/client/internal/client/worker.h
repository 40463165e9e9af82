// tunnelWorker: keeps one tunnel logged in. It runs control sessions one
// after another, waits between them with an exponential backoff, and serves
// the server's requests for work connections.
#ifndef VORN_CLIENT_WORKER_H_
#define VORN_CLIENT_WORKER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/timings.h"
#include "config/config.h"
#include "logger/logger.h"
#include "msg/messages.h"
#include "util/asio.h"
#include "util/cancel_context.h"
#include "util/error.h"
#include "util/sync.h"

namespace client {

// An outgoing control message waiting in a session's sendQueue.
struct wireMsg {
  uint8_t typeByte = 0;
  msg::Message payload;
};

using SendQueue = asio::experimental::channel<void(asio::error_code, wireMsg)>;
inline constexpr std::size_t kSendQueueCapacity = 64;

// What the four tasks of one control session share.
struct session {
  session(util::CancelContext::Ptr c, util::TcpSocket s)
      : ctx(std::move(c)), conn(std::move(s)), sendQueue(ctx->executor(), kSendQueueCapacity),
        tasks(ctx->executor()) {}

  // Cancel first, then close: a read or write that fails because of the
  // close then always finds the context cancelled and stays silent.
  void shutdown() {
    once.Do([this] {
      ctx->Cancel();
      asio::error_code ec;
      conn.close(ec);
    });
  }

  util::CancelContext::Ptr ctx;  // the session context, a child of the worker's
  util::TcpSocket conn;          // the control connection
  SendQueue sendQueue;
  std::atomic<int64_t> lastPong{0};  // Unix nanoseconds of the last accepted Pong
  util::Once once;
  util::WaitGroup tasks;
};

class tunnelWorker : public std::enable_shared_from_this<tunnelWorker> {
 public:
  tunnelWorker(std::string server, std::shared_ptr<const config::Tunnel> tunnel, logger::Logger logger,
               Timings timings)
      : server_(std::move(server)), tunnel_(std::move(tunnel)), logger_(std::move(logger)), timings_(timings) {}

  // The reconnection loop; returns when ctx is cancelled or the login is
  // rejected.
  util::Task<void> run(util::CancelContext::Ptr ctx);

  // One control session: dial, log in, run the four session tasks until the
  // first ends. Always returns an error (see run for how each is treated).
  util::Task<util::Error> connectAndServe(util::CancelContext::Ptr ctx);

 private:
  util::Task<void> sendLoop(std::shared_ptr<session> s);
  util::Task<void> controlReader(std::shared_ptr<session> s);
  util::Task<void> heartbeatSender(std::shared_ptr<session> s);
  util::Task<void> heartbeatChecker(std::shared_ptr<session> s);
  util::Task<void> handleReqWorkConn(util::CancelContext::Ptr sessionCtx);

  std::string server_;
  std::shared_ptr<const config::Tunnel> tunnel_;
  logger::Logger logger_;
  Timings timings_;
};

// The text of a type byte in log lines and errors: the character whose code
// is the byte, so bytes of 128 and more appear in their two-byte UTF-8 form.
std::string TypeText(uint8_t type);

// Wall-clock time in Unix seconds and nanoseconds, as sent on the wire and
// kept in lastPong.
int64_t UnixSeconds();
int64_t UnixNanos();

}  // namespace client

#endif  // VORN_CLIENT_WORKER_H_
