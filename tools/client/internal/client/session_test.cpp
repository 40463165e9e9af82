// The control session and the reconnection loop against a scripted server.
#include <gtest/gtest.h>

#include "client/fake_server.h"
#include "client/worker.h"
#include "util/sync.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::MemorySink;
using testing::RunUntil;

// One io_context is shared by the fake server, the worker and the scripts, so each test drives all
// of them by running io_ until a condition holds.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    // The silent-server login case below fails after 500 ms instead of the shipped 10 s.
    timings_.login_timeout = 500ms;
    timings_.backoff_initial = 2ms;  // the shipped 1 s and 30 s, scaled down
    // With a 2 ms start and a 60 ms cap, the waits run 2, 4, 8, 16, 32 and then 60 (not 64) from
    // there on.
    timings_.backoff_max = 60ms;
    auto t = std::make_shared<config::Tunnel>();
    t->Name = "ssh";
    t->SecretKey = "s3cret";
    t->Port = 1;
    tunnel_ = t;
  }

  // Starts one tunnelWorker against address, with a logger that tags every line with tunnel "ssh";
  // tests that change timings_ do so before calling this.
  void StartWorker(const std::string& address) {
    auto log = testing::MemoryLogger(sink_).With({logger::Field::String("tunnel", "ssh")});
    auto worker = std::make_shared<tunnelWorker>(address, tunnel_, log, timings_);
    // The worker, the context and the flag are coroutine parameters, which live in the coroutine
    // frame. Lambda captures would die with this temporary lambda at the end of the statement.
    util::Spawn(io_, [](std::shared_ptr<tunnelWorker> w, util::CancelContext::Ptr ctx, bool& ended) -> util::Task<void> {
      co_await w->run(ctx);
      // Set only once run returns, which is what the tests wait for after cancelling root_.
      ended = true;
    }(worker, root_, ended_));
  }

  // Log lines from "connected"/"disconnected" onwards, level and message and fields.
  std::vector<std::string> Lines() const { return sink_->lines(); }
  // Matches a whole line exactly; tests that only know a prefix use rfind(prefix, 0) instead.
  bool HasLine(const std::string& line) const {
    auto l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  asio::io_context io_;
  FakeServer server_{io_};
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  util::CancelContext::Ptr root_ = util::CancelContext::Root(io_.get_executor());
  Timings timings_;
  std::shared_ptr<const config::Tunnel> tunnel_;
  bool ended_ = false;
};

TEST_F(SessionTest, LoginCarriesExactlyTheExpectedFields) {
  msg::Login seen;
  std::string raw;
  // The scripted server answers the login with RunID "run-1" and then holds the connection open
  // until root_ is cancelled, so the session stays up while the fields are checked.
  auto script = [&]() -> util::Task<void> {
    auto c = co_await server_.Accept();
    auto frame = co_await msg::ReadMsg(c);
    EXPECT_TRUE(frame.ok());
    raw = frame->body;
    // An Error converts to true only when it carries a failure, so a successful decode reads as
    // false.
    EXPECT_FALSE(msg::Decode(raw, seen));
    msg::LoginResp resp;
    resp.RunID = "run-1";
    co_await msg::WriteMsg(c, msg::TypeLoginResp, resp);
    co_await root_->Wait();
  };
  util::Spawn(io_, script());
  StartWorker(server_.address());
  // The logged tunnelID must come from the reply's RunID. Once this line appears, the script has
  // already captured the Login.
  ASSERT_TRUE(RunUntil(io_, [&] { return HasLine("info connected to server {\"tunnel\": \"ssh\", \"tunnelID\": \"run-1\"}"); }))
      << ::testing::PrintToString(Lines());
  EXPECT_EQ(seen.Version, "0.1.0");
  EXPECT_EQ(seen.Os, "linux");
  EXPECT_EQ(seen.Arch, "amd64");
  EXPECT_EQ(seen.PrivilegeKey, "s3cret");
  EXPECT_EQ(seen.Name, "ssh");
  // Allows five seconds between the client stamping the Login and this check.
  EXPECT_NEAR(static_cast<double>(seen.Timestamp), static_cast<double>(UnixSeconds()), 5);
  char host[256] = {};
  gethostname(host, sizeof host);
  EXPECT_EQ(seen.Hostname, host);
  // Checked in the raw JSON body: none of these keys may appear in it at all.
  for (const char* absent : {"\"user\"", "\"run_id\"", "\"metas\"", "\"pool_count\"", "\"port\""}) {
    EXPECT_EQ(raw.find(absent), std::string::npos) << raw;
  }
  root_->Cancel();
  ASSERT_TRUE(RunUntil(io_, [&] { return ended_; }));
  // Only the "connected" line appears: cancelling the root ends the worker without logging
  // anything.
  EXPECT_EQ(Lines().size(), 1u) << "a stop is never logged: " << ::testing::PrintToString(Lines());
}

TEST_F(SessionTest, RejectedLoginIsFinal) {
  int connections = 0;
  auto script = [&]() -> util::Task<void> {
    msg::LoginResp resp;
    resp.Error = "bad \"key\"";
    // The rejection text contains quotes, which must reach the log escaped.
    auto c = co_await server_.AcceptLogin(resp);
    ++connections;
    // Counting a second connection here would mean the worker retried after the rejection.
    auto again = co_await server_.Accept();  // must never come
    ++connections;
  };
  util::Spawn(io_, script());
  StartWorker(server_.address());
  ASSERT_TRUE(RunUntil(io_, [&] { return ended_; }));
  // The predicate never holds, so this only runs io_ for 50 ms. That is many times the 2 ms first
  // backoff, so a wrong reconnect would have time to show up.
  RunUntil(io_, [] { return false; }, 50ms);  // room for a wrong reconnect
  EXPECT_EQ(connections, 1);
  // A rejection is logged as one fatal line, and neither "disconnected" nor "reconnecting" follows
  // it.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "error fatal error, not reconnecting {\"tunnel\": \"ssh\", \"reason\": \"login rejected: bad \\\"key\\\"\"}"}));
  // After closing the server, io_ runs 50 ms more so that whatever the close resumes runs before
  // teardown.
  server_.Close();
  io_.run_for(50ms);
}

// One failed attempt per case, then the stop; the reply decides the error.
struct LoginFailure {
  const char* name;
  // Runs after the server has read the Login; what it writes, or leaves unwritten, decides the
  // client's error.
  std::function<util::Task<void>(util::TcpSocket&)> reply;
  // The expected start of the error text in the "disconnected" line; cases whose full text varies
  // give only the fixed part.
  std::string error;
};

TEST_F(SessionTest, LoginFailuresAreOrdinaryAndRetried) {
  const LoginFailure cases[] = {
      {"wrong type", [](util::TcpSocket& c) -> util::Task<void> {
         const msg::Ping ping;
         co_await msg::WriteMsg(c, msg::TypePing, ping);
       }, "unexpected message type: h (expected LoginResp)"},
      {"high type byte", [](util::TcpSocket& c) -> util::Task<void> {
         const msg::Ping ping;
         co_await msg::WriteMsg(c, 0xE9, ping);
       }, "unexpected message type: \xC3\xA9 (expected LoginResp)"},
      {"empty body", [](util::TcpSocket& c) -> util::Task<void> {
         // A hand-built frame whose body the decoder rejects. Only the "decode login resp: "
         // prefix is checked, because the decoder's own message follows it.
         const uint8_t frame[9] = {'1', 0, 0, 0, 0, 0, 0, 0, 0};
         co_await asio::async_write(c, asio::buffer(frame), util::kNoThrow);
       }, "decode login resp: "},
      {"closed", [](util::TcpSocket& c) -> util::Task<void> {
         // The server closes right after reading the Login, so the client's read of the reply hits
         // EOF.
         c.close();
         co_return;
       }, "read login resp: read type byte: EOF"},
      {"too large", [](util::TcpSocket& c) -> util::Task<void> {
         // Nothing after the header is sent; the size check alone must fail the read. The expected
         // error names the declared length and the limit.
         const uint8_t frame[9] = {'1', 0, 0, 0, 0, 0, 0, 0x28, 0x01};
         co_await asio::async_write(c, asio::buffer(frame), util::kNoThrow);
       }, "read login resp: message too large: 10241 > 10240"},
      {"silent", [](util::TcpSocket&) -> util::Task<void> { co_return; }, "read login resp: i/o timeout"},
  };
  // Each case gets its own io_context, server and sink, so leftover connections and timers from
  // one case cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeServer server(io);
    auto sink = std::make_shared<MemorySink>();
    auto root = util::CancelContext::Root(io.get_executor());
    bool ended = false;
    // held lives outside the script coroutine, so the server side stays open after the reply. In
    // the "silent" case this is what leaves the client waiting until its 500 ms login timeout.
    util::TcpSocket held(io);
    auto script = [&]() -> util::Task<void> {
      held = co_await server.Accept();
      auto login = co_await msg::ReadMsg(held);
      EXPECT_TRUE(login.ok());
      co_await c.reply(held);
    };
    util::Spawn(io, script());
    auto log = testing::MemoryLogger(sink).With({logger::Field::String("tunnel", "ssh")});
    auto worker = std::make_shared<tunnelWorker>(server.address(), tunnel_, log, timings_);
    auto run = [&]() -> util::Task<void> {
      co_await worker->run(root);
      ended = true;
    };
    util::Spawn(io, run());
    // The first "reconnecting" line means the failed attempt is logged and the worker is in its
    // backoff when the stop comes.
    ASSERT_TRUE(RunUntil(io, [&] { return !sink->Matching("reconnecting").empty(); }))
        << ::testing::PrintToString(sink->lines());
    root->Cancel();
    ASSERT_TRUE(RunUntil(io, [&] { return ended; }));
    auto lines = sink->lines();
    // Exactly two lines: a stop during the backoff adds none.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("warn disconnected from server {\"tunnel\": \"ssh\", \"error\": \"" + c.error, 0), 0u)
        << lines[0];
    // The first wait is backoff_initial, 2 ms, logged in seconds.
    EXPECT_EQ(lines[1], "info reconnecting {\"tunnel\": \"ssh\", \"backoff\": 0.002}");
  }
}

TEST_F(SessionTest, BackoffDoublesToItsCapWhileTheServerIsDown) {
  server_.Close();  // nothing listens: every dial is refused
  StartWorker(server_.address());
  // Eight waits cover the whole doubling plus three waits at the cap.
  ASSERT_TRUE(RunUntil(io_, [&] { return sink_->Matching("reconnecting").size() >= 8; }));
  root_->Cancel();
  ASSERT_TRUE(RunUntil(io_, [&] { return ended_; }));
  std::vector<std::string> backoffs;
  for (const auto& l : sink_->Matching("reconnecting")) {
    backoffs.push_back(l.substr(l.find("\"backoff\": ") + 11));
  }
  // More lines may be logged between the check and the stop, so only the first eight are compared.
  backoffs.resize(8);
  EXPECT_EQ(backoffs, (std::vector<std::string>{"0.002}", "0.004}", "0.008}", "0.016}", "0.032}", "0.06}", "0.06}",
                                                "0.06}"}));
  for (const auto& l : sink_->Matching("disconnected")) {
    // Every failed attempt names the dial as the failing step, together with the refused address.
    EXPECT_NE(l.find("\"error\": \"dial server: dial tcp " + server_.address() + ": connect: "), std::string::npos) << l;
  }
}

TEST_F(SessionTest, EndOfEstablishedSessionResetsBackoff) {
  // Three refused attempts first (the backoff grows), then a session that the
  // server closes, then refusals again: the waits run 2, 4, 8, then 2, 4.
  server_.Close();
  std::unique_ptr<asio::ip::tcp::acceptor> reopened;
  StartWorker(server_.address());
  ASSERT_TRUE(RunUntil(io_, [&] { return sink_->Matching("reconnecting").size() == 3; }));
  const auto port = static_cast<unsigned short>(std::stoi(server_.address().substr(10)));
  reopened = std::make_unique<asio::ip::tcp::acceptor>(
      io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Serves exactly one session. The acceptor closes after one accept, so later dials are refused
  // again, and the connection closes right after an accepting LoginResp.
  auto script = [&]() -> util::Task<void> {
    auto [ec, c] = co_await reopened->async_accept(util::kNoThrow);
    reopened->close();
    co_await msg::ReadMsg(c);
    const msg::LoginResp accept;
    co_await msg::WriteMsg(c, msg::TypeLoginResp, accept);
    c.close();
  };
  util::Spawn(io_, script());
  ASSERT_TRUE(RunUntil(io_, [&] { return sink_->Matching("reconnecting").size() >= 5; }));
  root_->Cancel();
  ASSERT_TRUE(RunUntil(io_, [&] { return ended_; }));
  auto lines = Lines();
  // Indexes 0 to 5 are the three refusals, each a "disconnected" line followed by a "reconnecting"
  // line; the session starts at index 6.
  std::vector<std::string> tail(lines.begin() + 6, lines.begin() + 11);
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "info connected to server {\"tunnel\": \"ssh\", \"tunnelID\": \"\"}",
                      "warn control read error {\"tunnel\": \"ssh\", \"error\": \"read type byte: EOF\"}",
                      "warn disconnected from server {\"tunnel\": \"ssh\", \"error\": \"session closed\"}",
                      "info reconnecting {\"tunnel\": \"ssh\", \"backoff\": 0.002}",
                      "warn disconnected from server {\"tunnel\": \"ssh\", \"error\": \"dial server: dial tcp " +
                          server_.address() + ": connect: Connection refused\"}",
                  })) << ::testing::PrintToString(lines);
  // The second wait after the session is 4 ms, so the doubling restarted from 2 ms instead of
  // going on from 8.
  EXPECT_EQ(lines[11], "info reconnecting {\"tunnel\": \"ssh\", \"backoff\": 0.004}");
}

TEST_F(SessionTest, ControlFramesDuringSession) {
  // Unknown types are logged and skipped, Pongs are silent, a Pong with an
  // error ends the session.
  auto script = [&]() -> util::Task<void> {
    const msg::LoginResp accept;
    const msg::Pong pong_ok;
    auto c = co_await server_.AcceptLogin(accept);
    // A frame with an unknown type byte: the reader logs it and keeps reading.
    co_await msg::WriteMsg(c, 'x', pong_ok);
    // A valid Pong only refreshes lastPong and logs nothing.
    co_await msg::WriteMsg(c, msg::TypePong, pong_ok);
    // A raw frame whose body the Pong decoder rejects: the reader logs it and keeps reading.
    const uint8_t bad_pong[10] = {'4', 0, 0, 0, 0, 0, 0, 0, 1, '['};
    co_await asio::async_write(c, asio::buffer(bad_pong), util::kNoThrow);
    msg::Pong pong;
    pong.Error = "overloaded";
    // A Pong with a non-empty Error ends controlReader, and with it the whole session.
    co_await msg::WriteMsg(c, msg::TypePong, pong);
    co_await msg::ReadMsg(c);  // until the client hangs up
  };
  util::Spawn(io_, script());
  StartWorker(server_.address());
  ASSERT_TRUE(RunUntil(io_, [&] { return !sink_->Matching("reconnecting").empty(); }));
  root_->Cancel();
  ASSERT_TRUE(RunUntil(io_, [&] { return ended_; }));
  auto lines = Lines();
  // Six lines: connected, three warnings, disconnected and reconnecting. The valid Pong adds none.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "warn unexpected message type {\"tunnel\": \"ssh\", \"type\": \"x\"}");
  EXPECT_EQ(lines[2].rfind("warn decode pong error {\"tunnel\": \"ssh\", \"error\": \"", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "warn pong error {\"tunnel\": \"ssh\", \"error\": \"overloaded\"}");
  EXPECT_EQ(lines[4], "warn disconnected from server {\"tunnel\": \"ssh\", \"error\": \"session closed\"}");
}

TEST_F(SessionTest, HeartbeatKeepsAnsweredSessionAndDropsSilentOne) {
  // Set before StartWorker, so the worker sends a Ping every 20 ms and gives up after 60 ms
  // without a Pong.
  timings_.heartbeat_interval = 20ms;
  timings_.heartbeat_timeout = 60ms;
  int pings = 0;
  auto script = [&]() -> util::Task<void> {
    // First session: every Ping is answered, for ten Pings.
    const msg::LoginResp accept;
    const msg::Pong pong;
    auto c = co_await server_.AcceptLogin(accept);
    // The test body reads pings after the session ends, so the answered phase must stop at exactly
    // ten.
    while (pings < 10) {
      auto f = co_await msg::ReadMsg(c);
      if (!f.ok()) co_return;
      EXPECT_EQ(f->type, msg::TypePing);
      msg::Ping ping;
      EXPECT_FALSE(msg::Decode(f->body, ping));
      EXPECT_EQ(ping.PrivilegeKey, "s3cret");
      ++pings;
      co_await msg::WriteMsg(c, msg::TypePong, pong);
    }
    // Then silence: the Pings keep coming, no Pong goes back.
    for (;;) {
      auto f = co_await msg::ReadMsg(c);
      if (!f.ok()) co_return;
    }
  };
  util::Spawn(io_, script());
  StartWorker(server_.address());
  ASSERT_TRUE(RunUntil(io_, [&] { return !sink_->Matching("reconnecting").empty(); }));
  EXPECT_EQ(pings, 10);
  // The session ended without a read error, so the checker closed it, not the socket.
  EXPECT_TRUE(sink_->Matching("control read error").empty());
  root_->Cancel();
  ASSERT_TRUE(RunUntil(io_, [&] { return ended_; }));
  auto lines = Lines();
  ASSERT_GE(lines.size(), 4u);
  // lines[0] is "connected"; the timeout line comes before the session-end line.
  EXPECT_EQ(lines[1], "warn heartbeat timeout {\"tunnel\": \"ssh\"}");
  EXPECT_EQ(lines[2], "warn disconnected from server {\"tunnel\": \"ssh\", \"error\": \"session closed\"}");
}

TEST_F(SessionTest, ReqWorkConnFramesEachOpenAWorkConnection) {
  int announced = 0;
  // The accepted work sockets are kept open. A closed one would make its handler log a read
  // failure and break the one-line check below.
  std::vector<util::TcpSocket> works;
  auto work = [&]() -> util::Task<void> {
    works.push_back(co_await server_.Accept());
    auto& c = works.back();
    auto f = co_await msg::ReadMsg(c);
    EXPECT_TRUE(f.ok());
    msg::NewWorkConn nwc;
    EXPECT_FALSE(msg::Decode(f->body, nwc));
    EXPECT_EQ(f->type, msg::TypeNewWorkConn);
    EXPECT_EQ(nwc.Name, "ssh");
    EXPECT_EQ(nwc.PrivilegeKey, "s3cret");
    ++announced;
  };
  auto script = [&]() -> util::Task<void> {
    const msg::LoginResp accept;
    auto c = co_await server_.AcceptLogin(accept);
    for (int i = 0; i < 3; ++i) {
      // Each raw request frame makes controlReader spawn one handleReqWorkConn, which dials the
      // server again.
      const uint8_t req[9] = {'r', 0, 0, 0, 0, 0, 0, 0, 0};
      co_await asio::async_write(c, asio::buffer(req), util::kNoThrow);
    }
    // Accepts the three work connections in turn; their order among the handlers does not matter,
    // since each carries the same Name and key.
    for (int i = 0; i < 3; ++i) co_await work();
    co_await root_->Wait();
  };
  util::Spawn(io_, script());
  StartWorker(server_.address());
  ASSERT_TRUE(RunUntil(io_, [&] { return announced == 3; }));
  root_->Cancel();
  ASSERT_TRUE(RunUntil(io_, [&] { return ended_; }));
  // The handlers are still waiting for StartWorkConn, and they end silently once the session's
  // context is done.
  EXPECT_EQ(Lines().size(), 1u) << ::testing::PrintToString(Lines());
}

// A stop at any stage ends the worker at once and silently.
TEST_F(SessionTest, StopIsPromptAndSilentAtEveryStage) {
  enum Stage { kLogin, kSession, kBackoff };
  for (Stage stage : {kLogin, kSession, kBackoff}) {
    SCOPED_TRACE(stage);
    asio::io_context io;
    FakeServer server(io);
    auto sink = std::make_shared<MemorySink>();
    auto root = util::CancelContext::Root(io.get_executor());
    // With hour-long timeouts and backoff, nothing but the stop can end the worker within the
    // one-second limit below.
    timings_.login_timeout = 1h;
    timings_.backoff_initial = timings_.backoff_max = 1h;
    bool ended = false, at_stage = false;
    util::TcpSocket held(io);
    auto script = [&]() -> util::Task<void> {
      held = co_await server.Accept();
      co_await msg::ReadMsg(held);
      // At kLogin the Login is read but never answered, so the worker sits in the login exchange.
      if (stage == kLogin) {
        at_stage = true;
        co_return;
      }
      const msg::LoginResp accept;
      co_await msg::WriteMsg(held, msg::TypeLoginResp, accept);
      // At kBackoff the session is accepted and then closed, so the worker waits out its hour-long
      // backoff. At kSession the connection stays open.
      if (stage == kBackoff) held.close();
      at_stage = true;
    };
    util::Spawn(io, script());
    auto log = testing::MemoryLogger(sink);
    auto worker = std::make_shared<tunnelWorker>(server.address(), tunnel_, log, timings_);
    auto run = [&]() -> util::Task<void> {
      co_await worker->run(root);
      ended = true;
    };
    util::Spawn(io, run());
    ASSERT_TRUE(RunUntil(io, [&] {
      // At kBackoff the worker must also have logged "reconnecting", which shows it is in the
      // wait.
      return at_stage && (stage != kBackoff || !sink->Matching("reconnecting").empty());
    }));
    // Lets pending log lines land before the snapshot, so the comparison below sees only what the
    // stop causes.
    io.run_for(20ms);
    const auto before = sink->lines();
    const auto start = std::chrono::steady_clock::now();
    root->Cancel();
    ASSERT_TRUE(RunUntil(io, [&] { return ended; }, 1s));
    // Ending in under a second against hour-long timers shows the stop cut the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(sink->lines(), before) << "nothing is logged after a stop";
  }
}

}  // namespace
}  // namespace client
