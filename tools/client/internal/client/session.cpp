// The control session: dial, log in, then four tasks over one connection
// until the first of them ends.
#include <unistd.h>

#include <climits>

#include "client/errors.h"
#include "client/worker.h"
#include "msg/frame.h"
#include "msg/json.h"
#include "util/net.h"
#include "util/timeout.h"

namespace client {

using logger::Field;
namespace {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return "";
  return name;
}

// The login exchange: one Login out, one frame back. The failing step names
// the error, so a time-out reads like a failure of the step it cut short.
struct LoginExchange {
  bool sent = false;
  util::Task<util::Result<msg::Frame>> Run(util::TcpSocket& conn, const msg::Login& login) {
    if (util::Error err = co_await msg::WriteMsg(conn, msg::TypeLogin, login)) co_return err.Wrap("send login");
    sent = true;
    auto frame = co_await msg::ReadMsg(conn);
    if (!frame.ok()) co_return frame.error().Wrap("read login resp");
    co_return std::move(frame).value();
  }
};

}  // namespace

util::Task<util::Error> tunnelWorker::connectAndServe(util::CancelContext::Ptr ctx) {
  auto self = shared_from_this();
  auto executor = ctx->executor();

  auto dialed = co_await ctx->Race(util::Dial(executor, server_, timings_.dial_timeout));
  if (!dialed) co_return ctx->Reason();
  if (!dialed->ok()) co_return dialed->error().Wrap("dial server");
  util::TcpSocket conn = std::move(*dialed).value();

  msg::Login login;
  login.Version = "0.1.0";
  login.Hostname = HostName();
  login.Os = "linux";
  login.Arch = "amd64";
  login.PrivilegeKey = tunnel_->SecretKey;
  login.Name = tunnel_->Name;
  login.Timestamp = UnixSeconds();

  // Neither a silent server nor a stop request may hold the worker here.
  LoginExchange exchange;
  auto replied = co_await ctx->Race(util::WithTimeout(exchange.Run(conn, login), timings_.login_timeout));
  if (!replied) {
    conn.close();
    co_return ctx->Reason();
  }
  if (!*replied) {
    conn.close();
    co_return util::Error::FromCode(util::Errc::kTimeout).Wrap(exchange.sent ? "read login resp" : "send login");
  }
  util::Result<msg::Frame>& frame = **replied;
  if (!frame.ok()) co_return frame.error();
  if (frame->type != msg::TypeLoginResp) {
    co_return util::Error::New("unexpected message type: " + TypeText(frame->type) + " (expected LoginResp)");
  }
  msg::LoginResp resp;
  if (util::Error err = msg::Decode(frame->body, resp)) co_return err.Wrap("decode login resp");
  if (!resp.Error.empty()) co_return fatalError("login rejected: " + resp.Error);
  logger_.Info("connected to server", {Field::String("tunnelID", resp.RunID)});

  auto s = std::make_shared<session>(ctx->Child(), std::move(conn));
  s->lastPong.store(UnixNanos());
  auto start = [&](util::Task<void> loop) {
    s->tasks.Add();
    util::Spawn(executor, [](std::shared_ptr<session> sess, util::Task<void> body) -> util::Task<void> {
      co_await std::move(body);
      sess->shutdown();
      sess->tasks.Done();
    }(s, std::move(loop)));
  };
  start(sendLoop(s));
  start(controlReader(s));
  start(heartbeatSender(s));
  start(heartbeatChecker(s));
  co_await s->tasks.Wait();
  s->shutdown();  // already done by the first task to end; harmless again

  if (ctx->Done()) co_return ctx->Reason();
  co_return sessionError("session closed");
}

util::Task<void> tunnelWorker::sendLoop(std::shared_ptr<session> s) {
  for (;;) {
    // A message taken by a receive that loses the race is lost; that only
    // happens when the session is ending, when nothing more is sent anyway.
    auto next = co_await s->ctx->Race(s->sendQueue.async_receive(util::kNoThrow));
    if (!next) co_return;
    auto& [ec, wm] = *next;
    if (ec) co_return;
    if (util::Error err = co_await msg::WriteMsg(s->conn, wm.typeByte, wm.payload)) {
      if (!s->ctx->Done()) logger_.Warn("send message failed", {Field::Error("error", err)});
      co_return;
    }
  }
}

util::Task<void> tunnelWorker::controlReader(std::shared_ptr<session> s) {
  auto self = shared_from_this();
  for (;;) {
    auto frame = co_await msg::ReadMsg(s->conn);
    if (!frame.ok()) {
      if (!s->ctx->Done()) logger_.Warn("control read error", {Field::Error("error", frame.error())});
      co_return;
    }
    switch (frame->type) {
      case msg::TypePong: {
        msg::Pong pong;
        if (util::Error err = msg::Decode(frame->body, pong)) {
          logger_.Warn("decode pong error", {Field::Error("error", err)});
          break;
        }
        if (!pong.Error.empty()) {
          logger_.Warn("pong error", {Field::String("error", pong.Error)});
          co_return;
        }
        s->lastPong.store(UnixNanos());
        break;
      }
      case msg::TypeReqWorkConn:
        // Each visitor is served on its own; the reader never waits for it.
        util::Spawn(s->ctx->executor(), handleReqWorkConn(s->ctx));
        break;
      default:
        logger_.Warn("unexpected message type", {Field::String("type", TypeText(frame->type))});
        break;
    }
  }
}

}  // namespace client
