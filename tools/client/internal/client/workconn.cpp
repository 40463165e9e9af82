// A work connection: one per ReqWorkConn, joining a visitor's stream from the
// server to the local service.
#include "client/worker.h"
#include "msg/frame.h"
#include "msg/json.h"
#include "util/io.h"
#include "util/net.h"

namespace client {

using logger::Field;

namespace {

// Closes the work connection when the session ends while its handler still
// runs. It also ends as soon as the handler has finished (handler_ctx is
// cancelled on the handler's way out), so a long session does not collect
// one waiting task per visitor served.
util::Task<void> closer(util::CancelContext::Ptr handler_ctx, std::shared_ptr<util::TcpSocket> work) {
  co_await handler_ctx->Wait();
  asio::error_code ec;
  work->close(ec);
}

}  // namespace

util::Task<void> tunnelWorker::handleReqWorkConn(util::CancelContext::Ptr sessionCtx) {
  auto self = shared_from_this();
  auto executor = sessionCtx->executor();

  auto dialed = co_await util::Dial(executor, server_, timings_.dial_timeout);
  if (!dialed.ok()) {
    logger_.Warn("dial work conn failed", {Field::Error("error", dialed.error())});
    co_return;
  }
  auto work = std::make_shared<util::TcpSocket>(std::move(dialed).value());
  auto close_work = [&] {
    asio::error_code ec;
    work->close(ec);
  };

  msg::NewWorkConn announce;
  announce.PrivilegeKey = tunnel_->SecretKey;
  announce.Name = tunnel_->Name;
  announce.Timestamp = UnixSeconds();
  if (util::Error err = co_await msg::WriteMsg(*work, msg::TypeNewWorkConn, announce)) {
    logger_.Warn("send new work conn failed", {Field::Error("error", err)});
    close_work();
    co_return;
  }

  auto handler_ctx = sessionCtx->Child();
  util::Spawn(executor, closer(handler_ctx, work));
  struct EndsCloser {
    util::CancelContext::Ptr ctx;
    ~EndsCloser() { ctx->Cancel(); }
  } ends_closer{handler_ctx};

  auto frame = co_await msg::ReadMsg(*work);
  if (!frame.ok()) {
    if (sessionCtx->Done()) co_return;  // the closer has closed the connection
    logger_.Warn("read start work conn failed", {Field::Error("error", frame.error())});
    close_work();
    co_return;
  }
  if (frame->type != msg::TypeStartWorkConn) {
    logger_.Warn("unexpected message on work conn", {Field::String("type", TypeText(frame->type))});
    close_work();
    co_return;
  }
  msg::StartWorkConn start;
  if (util::Error err = msg::Decode(frame->body, start)) {
    logger_.Warn("decode start work conn failed", {Field::Error("error", err)});
    close_work();
    co_return;
  }
  if (!start.Error.empty()) {
    logger_.Warn("start work conn error", {Field::String("error", start.Error)});
    close_work();
    co_return;
  }
  const std::string src = start.SrcAddr + ":" + std::to_string(start.SrcPort);
  logger_.Info("tunnel connected", {Field::String("src", src)});

  const std::string local_addr = "127.0.0.1:" + std::to_string(tunnel_->Port);
  auto local = co_await util::Dial(executor, local_addr, timings_.local_dial_timeout);
  if (!local.ok()) {
    logger_.Warn("dial local service failed", {Field::String("addr", local_addr), Field::Error("error", local.error())});
    close_work();
    co_return;
  }
  util::TcpSocket local_conn = std::move(local).value();

  co_await util::Join(*work, local_conn);

  close_work();
  asio::error_code ec;
  local_conn.close(ec);
  logger_.Info("tunnel disconnected", {Field::String("src", src)});
}

}  // namespace client
