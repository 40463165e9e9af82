// A logged-in client's control connection: Pongs for Pings, ReqWorkConn for
// visitors, and the end of the session when the client goes quiet.
#include "msg/frame.h"
#include "msg/json.h"
#include "server/server.h"
#include "server/state.h"
#include "util/sync.h"
#include "util/timeout.h"

namespace server {

using logger::Field;

// The writer is spawned first so that Pongs queued below reach the socket. Every frame that
// arrives, even one of an unexpected type, refreshes last_seen, which handleConn uses to decide
// whether a session is stale.
util::Task<void> Server::serveControl(std::shared_ptr<Tunnel> t, std::shared_ptr<ControlSession> s) {
  util::Spawn(io_, controlWriter(s));
  const std::string& name = t->cfg.Name;
  for (;;) {
    auto read = co_await util::WithTimeout(msg::ReadMsg(s->conn), timings_.control_idle_timeout);
    // A shutdown from Stop or from a replacing login cancels ctx and closes the socket, so
    // whatever the read returned is ignored.
    if (s->ctx->Done()) break;
    if (!read) {
      log_.Warn("client silent, closing control connection", {Field::String("tunnel", name)});
      break;
    }
    util::Result<msg::Frame>& frame = *read;
    s->last_seen = std::chrono::steady_clock::now();
    if (!frame.ok()) {
      log_.Info("client disconnected", {Field::String("tunnel", name), Field::Error("error", frame.error())});
      break;
    }
    if (frame->type != msg::TypePing) {
      log_.Warn("unexpected message type", {Field::String("tunnel", name), Field::String("type", std::to_string(frame->type))});
      continue;
    }
    msg::Ping ping;
    msg::Pong pong;
    // A malformed Ping or a wrong key still gets a Pong that carries the error; the connection
    // stays open.
    if (util::Error err = msg::Decode(frame->body, ping)) {
      pong.Error = "malformed ping";
    } else if (!ConstantTimeEqual(ping.PrivilegeKey, t->cfg.SecretKey)) {
      pong.Error = "wrong secret key";
    }
    OutFrame out{msg::TypePong, msg::Marshal(pong)};
    // try_send fails when the 64-frame queue is full, so a client that stops reading loses its
    // session instead of growing the queue.
    if (!s->out.try_send(asio::error_code{}, std::move(out))) {
      log_.Warn("control connection stalled, closing", {Field::String("tunnel", name)});
      break;
    }
  }
  s->shutdown();
  // The tunnel is cleared only if this session still owns it; a replacing login has already
  // installed its own session.
  if (t->session == s) {
    t->session = nullptr;
    closePending(*t);  // nobody will announce work connections for them
  }
}

util::Task<void> Server::controlWriter(std::shared_ptr<ControlSession> s) {
  for (;;) {
    // Race ends the wait when ctx is cancelled. A channel error or a failed write also ends the
    // loop, and shutdown then stops the reader too.
    auto next = co_await s->ctx->Race(s->out.async_receive(util::kNoThrow));
    if (!next || std::get<0>(*next)) break;
    OutFrame& out = std::get<1>(*next);
    if (util::Error err = co_await msg::WriteRawMsg(s->conn, out.type, std::move(out.body))) break;
  }
  s->shutdown();
}

}  // namespace server
