// Work connections: from a ReqWorkConn to the relay and back, against a
// scripted server and a local echo service.
#include <gtest/gtest.h>

#include <random>

#include "client/fake_server.h"
#include "client/worker.h"
#include "util/sync.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::MemorySink;
using testing::RunUntil;

// Echoes every byte back and half-closes after its peer has.
class EchoService {
 public:
  // Binds port 0 on loopback so the OS picks a free port; port() reads it back for the tunnel
  // config.
  explicit EchoService(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    util::Spawn(io, Accept());
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Counted only when a connection's read loop ended and its half-close was sent. A connection
  // whose write failed is not counted.
  int served = 0;

 private:
  util::Task<void> Accept() {
    for (;;) {
      auto [ec, c] = co_await acceptor_.async_accept(util::kNoThrow);
      if (ec) co_return;
      // Each connection is echoed on its own task so the acceptor keeps accepting. self is a raw
      // pointer, so the service must outlive its echo tasks.
      util::Spawn(acceptor_.get_executor(), Echo(std::move(c), this));
    }
  }
  static util::Task<void> Echo(util::TcpSocket c, EchoService* self) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), util::kNoThrow);
      // Any read error ends the loop, including the EOF that follows the peer's half-close.
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(c, asio::buffer(buf.data(), n), util::kNoThrow);
      if (wec) co_return;
    }
    asio::error_code ignored;
    // The half-close tells the client, and through the relay the visitor, that the echo is
    // complete.
    c.shutdown(asio::socket_base::shutdown_send, ignored);
    ++self->served;
  }
  asio::ip::tcp::acceptor acceptor_;
};

class WorkConnTest : public ::testing::Test {
 protected:
  WorkConnTest() {
    auto t = std::make_shared<config::Tunnel>();
    t->Name = "web";
    t->SecretKey = "s3cret";
    // echo_ is declared before tunnel_ and constructed before this body runs, so its port is
    // already bound.
    t->Port = echo_.port();
    tunnel_ = t;
  }

  // Logs the worker in and keeps the control connection in control_.
  void Connect() {
    // Counts earlier sessions so that a later Connect waits for a new "connected" line, not the
    // old one.
    const std::size_t sessions = sink_->Matching("connected to server").size();
    auto login = [this]() -> util::Task<void> {
      const msg::LoginResp accept;
      control_ = co_await server_.AcceptLogin(accept);
      logged_in_ = true;
    };
    util::Spawn(io_, login());
    auto worker = std::make_shared<tunnelWorker>(server_.address(), tunnel_,
                                                 testing::MemoryLogger(sink_).With({logger::Field::String("tunnel", "web")}),
                                                 Timings{});
    // The worker is a coroutine parameter, so the coroutine frame keeps it alive after Connect
    // returns.
    auto run = [](std::shared_ptr<tunnelWorker> w, util::CancelContext::Ptr ctx) -> util::Task<void> {
      co_await w->run(ctx);
    };
    util::Spawn(io_, run(worker, root_));
    // Work requests are sent only once both sides are ready: control_ is set on the server side
    // and the client has logged "connected".
    ASSERT_TRUE(RunUntil(io_, [&] { return logged_in_ && sink_->Matching("connected to server").size() > sessions; }));
  }

  // Asks for one work connection and takes it, checking its NewWorkConn.
  util::Task<util::TcpSocket> OpenWork() {
    // A raw request frame on the control connection; the worker answers by dialling the server for
    // a work connection.
    const uint8_t req[9] = {'r', 0, 0, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(control_, asio::buffer(req), util::kNoThrow);
    util::TcpSocket work = co_await server_.Accept();
    auto frame = co_await msg::ReadMsg(work);
    EXPECT_TRUE(frame.ok());
    msg::NewWorkConn nwc;
    EXPECT_FALSE(msg::Decode(frame->body, nwc));
    EXPECT_EQ(nwc.Name, "web");
    EXPECT_EQ(nwc.PrivilegeKey, "s3cret");
    // The announce never sets RunID, so it stays empty.
    EXPECT_EQ(nwc.RunID, "");
    co_return work;
  }

  // The client logs this visitor's source as SrcAddr:SrcPort.
  static msg::StartWorkConn Visitor(uint16_t port) {
    msg::StartWorkConn start;
    start.SrcAddr = "203.0.113.7";
    start.SrcPort = port;
    return start;
  }

  asio::io_context io_;
  FakeServer server_{io_};
  EchoService echo_{io_};
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  util::CancelContext::Ptr root_ = util::CancelContext::Root(io_.get_executor());
  std::shared_ptr<const config::Tunnel> tunnel_;
  util::TcpSocket control_{io_};
  bool logged_in_ = false;
};

// Sends payload on c, half-closes, and reads everything that comes back.
util::Task<std::string> Exchange(util::TcpSocket& c, const std::string& payload) {
  // Writing runs on its own task while this one reads. A payload larger than the socket buffers is
  // then drained as it echoes back, instead of both ends blocking on full buffers.
  auto sender = [](util::TcpSocket& s, const std::string& p) -> util::Task<void> {
    co_await asio::async_write(s, asio::buffer(p), util::kNoThrow);
    asio::error_code ec;
    // After this half-close the echo service sees EOF and half-closes in turn, and that EOF ends
    // the read loop below.
    s.shutdown(asio::socket_base::shutdown_send, ec);
  };
  util::Spawn(c.get_executor(), sender(c, payload));
  std::string got;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), util::kNoThrow);
    if (ec) break;
    got.append(buf.data(), n);
  }
  co_return got;
}

// The same seed gives the same bytes, so a failure can be reproduced. Each byte is the low byte of
// one generator draw.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

TEST_F(WorkConnTest, VisitRelaysBothWaysWithHalfClose) {
  Connect();
  // 1 MiB is far more than one 64 KiB read, so the relay must carry it over many reads in both
  // directions.
  const std::string payload = RandomBytes(1 << 20, 1);
  std::string echoed;
  bool done = false;
  auto visit = [&]() -> util::Task<void> {
    auto work = co_await OpenWork();
    const msg::StartWorkConn start = Visitor(40000);
    co_await msg::WriteMsg(work, msg::TypeStartWorkConn, start);
    echoed = co_await Exchange(work, payload);  // ends when the client half-closes back
    done = true;
  };
  util::Spawn(io_, visit());
  // Also waits for "tunnel disconnected", which is logged after the relay has closed both sockets.
  ASSERT_TRUE(RunUntil(io_, [&] { return done && !sink_->Matching("tunnel disconnected").empty(); }));
  // EXPECT_TRUE prints only the size on failure, not a megabyte of bytes.
  EXPECT_TRUE(echoed == payload) << "echoed " << echoed.size() << " bytes";
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                "info connected to server {\"tunnel\": \"web\", \"tunnelID\": \"\"}",
                                "info tunnel connected {\"tunnel\": \"web\", \"src\": \"203.0.113.7:40000\"}",
                                "info tunnel disconnected {\"tunnel\": \"web\", \"src\": \"203.0.113.7:40000\"}",
                            }));
}

TEST_F(WorkConnTest, FiftyConcurrentVisitsStayIntact) {
  Connect();
  int intact = 0, finished = 0;
  auto visit = [&](int i) -> util::Task<void> {
    auto work = co_await OpenWork();
    // Distinct ports let each visit's log line name its own visitor.
    const msg::StartWorkConn start = Visitor(static_cast<uint16_t>(41000 + i));
    co_await msg::WriteMsg(work, msg::TypeStartWorkConn, start);
    // Different seeds give each visit different bytes, so a mix-up between relays shows as a
    // mismatch.
    const std::string payload = RandomBytes(64 << 10, static_cast<unsigned>(i));
    if (co_await Exchange(work, payload) == payload) ++intact;
    ++finished;
  };
  for (int i = 0; i < 50; ++i) util::Spawn(io_, visit(i));
  ASSERT_TRUE(RunUntil(io_, [&] { return finished == 50 && sink_->Matching("tunnel disconnected").size() == 50; }, 30s));
  EXPECT_EQ(intact, 50);
  // Each visit reached the echo service through its own local connection.
  EXPECT_EQ(echo_.served, 50);
}

// Each way a handler can fail: what the server answers, and the one line it
// logs. The work connection is closed every time, and the local service is
// dialled only after a valid StartWorkConn.
TEST_F(WorkConnTest, HandlerFailuresAreLoggedOnceAndCloseTheWorkConnection) {
  struct Case {
    const char* name;
    std::function<util::Task<void>(util::TcpSocket&)> answer;
    std::vector<std::string> lines;
    // Set for the one case that needs a worker whose local port has no listener.
    bool local_down = false;
  };
  const Case cases[] = {
      {"start error", [](util::TcpSocket& w) -> util::Task<void> {
         msg::StartWorkConn s;
         s.Error = "no such proxy";
         co_await msg::WriteMsg(w, msg::TypeStartWorkConn, s);
       }, {"warn start work conn error {\"tunnel\": \"web\", \"error\": \"no such proxy\"}"}},
      {"wrong type", [](util::TcpSocket& w) -> util::Task<void> {
         const msg::Ping p;
         co_await msg::WriteMsg(w, msg::TypePing, p);
       }, {"warn unexpected message on work conn {\"tunnel\": \"web\", \"type\": \"h\"}"}},
      {"bad body", [](util::TcpSocket& w) -> util::Task<void> {
         // A raw StartWorkConn frame whose body the decoder rejects; only the start of the log
         // line is checked.
         const uint8_t frame[11] = {'s', 0, 0, 0, 0, 0, 0, 0, 2, '[', ']'};
         co_await asio::async_write(w, asio::buffer(frame), util::kNoThrow);
       }, {"warn decode start work conn failed {\"tunnel\": \"web\", \"error\": \""}},
      {"closed", [](util::TcpSocket& w) -> util::Task<void> {
         // Only the sending side is shut, so the client's read of StartWorkConn hits EOF while the
         // script can still see the client close its side.
         w.shutdown(asio::socket_base::shutdown_send);
         co_return;
       }, {"warn read start work conn failed {\"tunnel\": \"web\", \"error\": \"read type byte: EOF\"}"}},
      {"local down, no src_port", [](util::TcpSocket& w) -> util::Task<void> {
         msg::StartWorkConn s;
         // SrcPort stays 0, and the IPv6 address is joined to it with a colon and no brackets.
         s.SrcAddr = "::1";
         co_await msg::WriteMsg(w, msg::TypeStartWorkConn, s);
       }, {"info tunnel connected {\"tunnel\": \"web\", \"src\": \"::1:0\"}",
           "warn dial local service failed {\"tunnel\": \"web\", \"addr\": \"127.0.0.1:"}, true},
  };
  // One session serves every case until the local_down case replaces the worker.
  Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.local_down) {
      auto t = std::make_shared<config::Tunnel>(*tunnel_);
      // Binding port 0 and then closing the acceptor yields a port on which nothing listens.
      asio::ip::tcp::acceptor probe(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      t->Port = probe.local_endpoint().port();  // closed again below: nothing listens there
      probe.close();
      tunnel_ = t;
      // A fresh worker with the dead port; the old one keeps its session.
      root_->Cancel();
      // The 20 ms lets the old worker wind down before the new one logs in.
      RunUntil(io_, [] { return false; }, 20ms);
      root_ = util::CancelContext::Root(io_.get_executor());
      logged_in_ = false;
      Connect();
    }
    // Only lines logged from here on belong to this case.
    const std::size_t before = sink_->lines().size();
    bool closed = false;
    auto script = [&]() -> util::Task<void> {
      auto work = co_await OpenWork();
      co_await c.answer(work);
      char byte;
      // EOF here means the client closed the work connection after its failure.
      auto [ec, n] = co_await work.async_read_some(asio::buffer(&byte, 1), util::kNoThrow);
      closed = ec == asio::error::eof;
    };
    util::Spawn(io_, script());
    ASSERT_TRUE(RunUntil(io_, [&] { return closed; })) << ::testing::PrintToString(sink_->lines());
    // Waits until at least the expected number of lines exists; the ASSERT_EQ below then catches
    // any extra.
    RunUntil(io_, [&] { return sink_->lines().size() >= before + c.lines.size(); });
    auto lines = sink_->lines();
    std::vector<std::string> got(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    ASSERT_EQ(got.size(), c.lines.size()) << ::testing::PrintToString(got);
    // Prefix match: cases with variable error text give only its start.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.lines[i], 0), 0u) << got[i];
  }
  EXPECT_EQ(echo_.served, 0);
}

TEST_F(WorkConnTest, SessionEndClosesWaitingHandlerSilently) {
  Connect();
  bool closed = false;
  auto script = [&]() -> util::Task<void> {
    auto work = co_await OpenWork();
    // Closing control_ ends the session while the handler is still reading its StartWorkConn.
    control_.close();  // the session ends while the handler waits for StartWorkConn
    char byte;
    auto [ec, n] = co_await work.async_read_some(asio::buffer(&byte, 1), util::kNoThrow);
    // EOF shows that the closer task closed the work connection when the session context ended.
    closed = ec == asio::error::eof;
  };
  util::Spawn(io_, script());
  ASSERT_TRUE(RunUntil(io_, [&] { return closed && !sink_->Matching("reconnecting").empty(); }));
  // The handler sees that the session is done and returns without its read-failure warning.
  EXPECT_TRUE(sink_->Matching("work conn").empty()) << ::testing::PrintToString(sink_->lines());
}

TEST_F(WorkConnTest, SessionEndCutsRunningRelay) {
  Connect();
  bool cut = false;
  auto script = [&]() -> util::Task<void> {
    auto work = co_await OpenWork();
    const msg::StartWorkConn start = Visitor(40001);
    co_await msg::WriteMsg(work, msg::TypeStartWorkConn, start);
    const char hello[] = "hello";
    // Getting the five bytes echoed back proves the relay is running before the session is cut.
    co_await asio::async_write(work, asio::buffer(hello, 5), util::kNoThrow);
    char buf[5];
    co_await asio::async_read(work, asio::buffer(buf), util::kNoThrow);
    control_.close();  // the visitor never closes; only the session's end can stop the relay
    std::vector<char> rest(16);
    auto [ec, n] = co_await work.async_read_some(asio::buffer(rest), util::kNoThrow);
    // The relay ends only because the session's end closed the work connection; Join then returns
    // and "tunnel disconnected" is logged.
    cut = ec == asio::error::eof;
  };
  util::Spawn(io_, script());
  ASSERT_TRUE(RunUntil(io_, [&] { return cut && !sink_->Matching("tunnel disconnected").empty(); }));
}

}  // namespace
}  // namespace client
