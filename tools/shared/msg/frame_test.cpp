/*
 * Tests the frame coroutines against in-memory streams and against real loopback TCP sockets.
 * RecordingWriter records each write and can fail a chosen one. ScriptedReader hands out a fixed
 * input in chunks of a set size, then ends with a chosen error. The tests check the exact bytes
 * and write count of a frame, the error text for each failure point, every read edge case under
 * both chunk sizes, and that a frame leaves a TCP socket as one segment.
 */
#include "msg/frame.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>

#include <optional>
#include <utility>
#include <string>

#include "msg/test_stream.h"

namespace msg {
namespace {

using test::RecordingWriter;
using test::RunTask;
using test::ScriptedReader;

// Builds the 9-byte frame header. Callers take substr(1) when they want only the 8 length bytes.
std::string Header(uint8_t type, int64_t length) {
  LengthBytes b = EncodeLength(length);
  return std::string(1, static_cast<char>(type)) + std::string(b.begin(), b.end());
}

// Takes ints so that bytes above 0x7F can be listed without narrowing char literals.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

class FrameTest : public ::testing::Test {
 protected:
  // A connected pair of TCP sockets on 127.0.0.1: {client, server}.
  std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> LoopbackPair() {
    using asio::ip::tcp;
    // Port 0 lets the kernel choose a free port. The blocking connect finishes against the listen
    // backlog before accept runs on the same thread.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_), server(io_);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    return {std::move(client), std::move(server)};
  }

  asio::io_context io_;
};

// Pong{} has only empty fields, so its JSON is "{}" and the declared length is 2.
TEST_F(FrameTest, WriteIsThreeByteExactWrites) {
  RecordingWriter w(io_.get_executor());
  util::Error err = RunTask(io_, WriteMsg(w, TypePong, Pong{}));
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(w.bytes(), Bytes({0x34, 0, 0, 0, 0, 0, 0, 0, 2, 0x7B, 0x7D}));
  ASSERT_EQ(w.writes().size(), 3u);
  EXPECT_EQ(w.writes()[0].size(), 1u);
  EXPECT_EQ(w.writes()[1].size(), 8u);
  EXPECT_EQ(w.writes()[2], "{}");
}

TEST_F(FrameTest, WriteAcceptsMessageVariant) {
  RecordingWriter a(io_.get_executor()), b(io_.get_executor());
  const Ping ping{.PrivilegeKey = "k", .Timestamp = 42};
  ASSERT_TRUE(RunTask(io_, WriteMsg(a, TypePing, ping)).ok());
  // The Message variant path, with the type taken from TypeOf, must give the same bytes as writing
  // the record directly.
  ASSERT_TRUE(RunTask(io_, WriteMsg(b, TypeOf(Message(ping)), Message(ping))).ok());
  // 36 is the byte length of the JSON text that follows the header.
  EXPECT_EQ(a.bytes(), Header('h', 36) + R"({"privilege_key":"k","timestamp":42})");
  EXPECT_EQ(a.bytes(), b.bytes());
}

TEST_F(FrameTest, FailedWriteStopsTheFrame) {
  const struct {
    int fail_on;
    const char* want;
  } cases[] = {
      {1, "write type byte: Broken pipe"},
      {2, "write length: Broken pipe"},
      {3, "write body: Broken pipe"},
  };
  for (const auto& c : cases) {
    // fail_on is the write attempt that fails with broken pipe, counting from 1 in the order type,
    // length, body.
    RecordingWriter w(io_.get_executor(), c.fail_on);
    util::Error err = RunTask(io_, WriteMsg(w, TypePing, Ping{.Timestamp = 1}));
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(err.Is(asio::error::broken_pipe));
    EXPECT_EQ(w.attempts(), c.fail_on) << "no write after the failed one";
  }
}

TEST_F(FrameTest, WriterAppliesNoLimitButReaderDoes) {
  const std::string overhead = R"({"name":""})";
  // The JSON overhead is 11 bytes, so a 19989-byte name makes the body exactly 20000 bytes.
  Login big{.Name = std::string(20000 - overhead.size(), 'x')};
  RecordingWriter w(io_.get_executor());
  ASSERT_TRUE(RunTask(io_, WriteMsg(w, TypeLogin, big)).ok());
  ASSERT_EQ(w.writes().size(), 3u);
  // substr(1) drops the header's type byte, leaving just the encoded length to compare with the
  // second write.
  EXPECT_EQ(w.writes()[1], Header(0, 20000).substr(1));
  EXPECT_EQ(w.writes()[2].size(), 20000u);

  ScriptedReader r(io_.get_executor(), w.bytes());
  auto got = RunTask(io_, ReadMsg(r));
  // The writer sent the frame, but the reader rejects it after reading only the header.
  EXPECT_EQ(got.error().Text(), "message too large: 20000 > 10240");
}

// Every case runs with reads as large as asked for and with one byte per
// read; the outcome must not depend on chunking.
struct ReadCase {
  const char* name;
  std::string input;
  // The error the stream reports once input is used up; eof simulates a clean close.
  std::error_code end;  // how the stream ends after input
  std::string error;    // empty: success
  // When set, the error must carry this code, and its cause's text must equal that code's text.
  std::optional<util::Errc> cause;
  uint8_t type = 0;
  size_t body_size = 0;
};

TEST_F(FrameTest, ReadCases) {
  // Exactly the largest body the reader accepts. One more byte is the "too large by one" case.
  const std::string max_body(10240, 'b');
  const ReadCase cases[] = {
      {"empty body, no further byte needed", Bytes({0x72, 0, 0, 0, 0, 0, 0, 0, 0}), asio::error::eof, "", {}, 'r', 0},
      {"body of 2", Bytes({0x34, 0, 0, 0, 0, 0, 0, 0, 2, 0x7B, 0x7D}), asio::error::eof, "", {}, '4', 2},
      {"largest body", Header('s', 10240) + max_body, asio::error::eof, "", {}, 's', 10240},
      {"any type byte", Header(0xFF, 1) + "x", asio::error::eof, "", {}, 0xFF, 1},
      {"type byte zero", Header(0x00, 0), asio::error::eof, "", {}, 0x00, 0},
      {"too large by one", Header('s', 10241) + max_body + "b", asio::error::eof, "message too large: 10241 > 10240"},
      {"negative", Bytes({0x73, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), asio::error::eof,
       "negative message length: -1"},
      {"most negative", Header('s', std::numeric_limits<int64_t>::min()), asio::error::eof,
       "negative message length: -9223372036854775808"},
      {"2^32 is too large, not negative", Bytes({0x73, 0, 0, 0, 1, 0, 0, 0, 0}), asio::error::eof,
       "message too large: 4294967296 > 10240"},
      {"ends between frames", "", asio::error::eof, "read type byte: EOF", util::Errc::kEof},
      {"ends before the length", "s", asio::error::eof, "read length: EOF", util::Errc::kEof},
      {"ends inside the length", Bytes({0x73, 0, 0, 0}), asio::error::eof, "read length: unexpected EOF",
       util::Errc::kUnexpectedEof},
      {"ends before the body", Header('s', 5), asio::error::eof, "read body: EOF", util::Errc::kEof},
      {"ends inside the body", Header('s', 5) + "ab", asio::error::eof, "read body: unexpected EOF",
       util::Errc::kUnexpectedEof},
      {"stream error is the cause", Header('s', 5) + "ab", asio::error::connection_reset,
       "read body: Connection reset by peer"},
      {"stream error before the type", "", asio::error::connection_reset, "read type byte: Connection reset by peer"},
  };
  // A chunk of 1<<20 is larger than any input, so every read is filled at once. A chunk of 1
  // forces ReadFull to finish each part across many partial reads.
  for (size_t chunk : {size_t{1 << 20}, size_t{1}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (chunk == 1 ? ", one byte per read" : ""));
      ScriptedReader r(io_.get_executor(), c.input, chunk, c.end);
      util::Result<Frame> got = RunTask(io_, ReadMsg(r));
      if (c.error.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().Text();
        EXPECT_EQ(got->type, c.type);
        // substr(9) skips the type byte and the 8 length bytes.
        EXPECT_EQ(got->body, c.input.substr(9));
        EXPECT_EQ(got->body.size(), c.body_size);
        EXPECT_EQ(r.remaining(), 0u);
        if (chunk > 1) {
          // ReadFull returns at once on a zero-size buffer, so an empty body takes two reads
          // instead of three.
          EXPECT_EQ(r.reads(), c.body_size == 0 ? 2 : 3) << "no read beyond the frame";
        }
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
      if (c.cause) {
        EXPECT_TRUE(got.error().Is(*c.cause));
        EXPECT_EQ(got.error().Cause().Text(), util::Error::FromCode(*c.cause).Text());
      }
      // After a rejected length the body has not been touched: everything past the 9 header bytes
      // is still in the reader.
      if (c.error.rfind("message too large", 0) == 0 || c.error.rfind("negative", 0) == 0) {
        EXPECT_EQ(r.remaining(), c.input.size() - 9) << "body left unread";
      }
    }
  }
}

TEST_F(FrameTest, StreamErrorKeepsItsCode) {
  // The length read gets no byte before the reset, so the cause must be the reset and not EOF.
  ScriptedReader r(io_.get_executor(), "s", 1, asio::error::connection_reset);
  auto got = RunTask(io_, ReadMsg(r));
  EXPECT_TRUE(got.error().Is(asio::error::connection_reset));
  EXPECT_FALSE(got.error().Is(util::Errc::kEof));
}

TEST_F(FrameTest, LastBytesWithErrorStillSucceed) {
  for (size_t chunk : {size_t{1 << 20}, size_t{1}}) {
    // With last_with_end, the read that delivers the final bytes also reports the reset. ReadFull
    // counts a full buffer as success and ignores the error.
    ScriptedReader r(io_.get_executor(), Header('4', 2) + "{}", chunk, asio::error::connection_reset,
                     /*last_with_end=*/true);
    auto got = RunTask(io_, ReadMsg(r));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->body, "{}");
  }
}

TEST_F(FrameTest, FramesFollowOneAnother) {
  RecordingWriter w(io_.get_executor());
  ASSERT_TRUE(RunTask(io_, WriteMsg(w, TypeLogin, Login{.Name = "a"})).ok());
  ASSERT_TRUE(RunTask(io_, WriteMsg(w, TypePing, Ping{})).ok());
  // Reads of at most 3 bytes split lengths and bodies over several reads. A header with no body is
  // appended as the third frame.
  ScriptedReader r(io_.get_executor(), w.bytes() + Header('r', 0), 3);
  const struct {
    uint8_t type;
    const char* body;
  } want[] = {{'o', R"({"name":"a"})"}, {'h', "{}"}, {'r', ""}};
  for (const auto& f : want) {
    auto got = RunTask(io_, ReadMsg(r));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->type, f.type);
    EXPECT_EQ(got->body, f.body);
  }
  // All three frames were consumed exactly, so the next read finds the stream ended before a type
  // byte.
  EXPECT_EQ(RunTask(io_, ReadMsg(r)).error().Text(), "read type byte: EOF");
}

// The same templates drive a real socket.
TEST_F(FrameTest, OverLoopbackTcp) {
  using asio::ip::tcp;
  // The server side writes, and the client side reads.
  auto [client, server] = LoopbackPair();

  const StartWorkConn sent{.SrcAddr = "10.0.0.1", .SrcPort = 5555};
  ASSERT_TRUE(RunTask(io_, WriteMsg(server, TypeStartWorkConn, sent)).ok());
  // Closing the send side lets the client's second ReadMsg see a clean end, which reports as EOF.
  server.shutdown(tcp::socket::shutdown_send);

  auto frame = RunTask(io_, ReadMsg(client));
  ASSERT_TRUE(frame.ok()) << frame.error().Text();
  EXPECT_EQ(frame->type, TypeStartWorkConn);
  StartWorkConn got;
  ASSERT_TRUE(Decode(frame->body, got).ok());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(RunTask(io_, ReadMsg(client)).error().Text(), "read type byte: EOF");
}

// The kernel's tcp_info goes on past glibc's copy of it; the segment count
// sits right after the four 64-bit counters that follow.
struct TcpInfoWithSegments {
  // glibc's struct comes first, so the extra fields land at the offsets the kernel fills in after
  // it.
  tcp_info glibc_part;
  uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
  uint32_t segs_out, segs_in;
};

uint32_t SegmentsSent(asio::ip::tcp::socket& s) {
  // Zero-initialised, so any field the kernel does not fill in reads as 0.
  TcpInfoWithSegments info{};
  socklen_t len = sizeof info;
  EXPECT_EQ(::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  // A returned length that reaches segs_in means segs_out was filled in completely.
  EXPECT_GE(len, offsetof(TcpInfoWithSegments, segs_in));
  return info.segs_out;
}

// On TCP the three writes of a frame leave as one segment, so the peer wakes
// once per frame; and a frame without a body is not held back waiting for a
// body write that never comes.
TEST_F(FrameTest, OverTcpAFrameIsOneSegment) {
  using asio::ip::tcp;
  // A fresh loopback pair for each test, so segment counts start clean.
  auto [client, server] = LoopbackPair();
  // With Nagle off, nothing delays or merges small writes. Sending the frame as one segment must
  // then come from the MSG_MORE flag that WritePart sets.
  server.set_option(tcp::no_delay(true));

  const struct {
    const char* name;
    uint8_t type;
    std::string body;
  } cases[] = {
      {"with a body", TypeNewWorkConn, R"({"run_id":"r1"})"},
      {"empty body", TypeReqWorkConn, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t before = SegmentsSent(server);
    ASSERT_TRUE(RunTask(io_, WriteRawMsg(server, c.type, c.body)).ok());
    // Exactly one segment per frame. For the empty body, the length part is sent without MSG_MORE,
    // so it is not held back.
    EXPECT_EQ(SegmentsSent(server) - before, 1u);
    auto frame = RunTask(io_, ReadMsg(client));
    ASSERT_TRUE(frame.ok()) << frame.error().Text();
    EXPECT_EQ(frame->type, c.type);
    EXPECT_EQ(frame->body, c.body);
  }
}

TEST(LengthTest, BigEndianSigned) {
  // 10240 is 0x2800. -1 in two's complement is all ones.
  EXPECT_EQ(EncodeLength(10240), (LengthBytes{0, 0, 0, 0, 0, 0, 0x28, 0x00}));
  EXPECT_EQ(EncodeLength(-1), (LengthBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The round trip must hold at both int64 extremes and for values on either side of the limit.
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{10241}, int64_t{-2}, std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(DecodeLength(EncodeLength(n)), n);
  }
  // The limit is inclusive at both ends, 0 and MaxBodySize.
  EXPECT_TRUE(CheckLength(0).ok());
  EXPECT_TRUE(CheckLength(MaxBodySize).ok());
}

}  // namespace
}  // namespace msg
