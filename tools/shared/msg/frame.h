// Frames: how control messages travel on a byte stream.
//
//   offset 0   1 byte    type byte (see messages.h)
//   offset 1   8 bytes   body length, signed 64-bit big-endian
//   offset 9   n bytes   body: JSON text (see json.h)
//
// Frames follow one another directly; there is no magic, version, checksum
// or terminator. WriteMsg and ReadMsg are coroutines over any asio
// AsyncWriteStream / AsyncReadStream (a TCP socket, or an in-memory stream in
// tests). They keep no state, never buffer and never close the stream. On
// one stream at most one coroutine may write frames and at most one may read
// frames at a time; one reader and one writer may run together.
//
// After any failure the stream's position is undefined (part of a frame may
// have been written or consumed; after a rejected length the body is still
// unread): callers abandon the connection.
#ifndef VORN_MSG_FRAME_H_
#define VORN_MSG_FRAME_H_

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

#include "msg/json.h"
#include "msg/messages.h"
#include "util/asio.h"
#include "util/error.h"

namespace msg {

struct Frame {
  uint8_t type = 0;
  std::string body;
};

// ---- Sans-IO parts of the frame rules ----

inline constexpr size_t kLengthSize = 8;
using LengthBytes = std::array<uint8_t, kLengthSize>;

LengthBytes EncodeLength(int64_t n);
int64_t DecodeLength(const LengthBytes& b);

// The reader's limit: ok for 0..MaxBodySize, else "message too large: %d > %d"
// or "negative message length: %d". Signed, so a negative length is never
// "too large".
util::Error CheckLength(int64_t n);

// The cause of an exact read of `wanted` bytes that stopped after `got` bytes
// (got < wanted) with ec: "EOF" (util::Errc::kEof) when the stream ended
// before the first byte, "unexpected EOF" (kUnexpectedEof) when it ended
// part-way, else ec itself. A stream that stops delivering without an error
// counts as ended.
util::Error ShortReadCause(std::error_code ec, size_t got);

namespace detail {

// Reads exactly buf.size() bytes. A read that delivers the last of them
// together with an error succeeds.
template <typename Stream>
util::Task<util::Error> ReadFull(Stream& s, asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return util::Error();
  auto [ec, got] = co_await asio::async_read(s, buf, util::kNoThrow);
  if (got == buf.size()) co_return util::Error();
  co_return ShortReadCause(ec, got);
}

// A TCP socket takes the first parts of a frame with MSG_MORE: still one
// write per part, but the kernel holds the short parts back and sends the
// frame as one segment when the last part arrives. Three segments would cost
// the peer three wake-ups and the loopback path three trips through TCP.
template <typename Stream>
concept SendsWithFlags = requires(Stream& s, asio::const_buffer b) {
  s.async_send(b, asio::socket_base::message_flags{}, util::kNoThrow);
};

template <typename Stream>
util::Task<std::error_code> WritePart(Stream& s, asio::const_buffer part, bool more) {
  if constexpr (SendsWithFlags<Stream>) {
    const asio::socket_base::message_flags flags = more ? MSG_MORE : 0;
    while (part.size() > 0) {
      auto [ec, n] = co_await s.async_send(part, flags, util::kNoThrow);
      if (ec) co_return ec;
      part += n;
    }
    co_return std::error_code();
  } else {
    auto [ec, n] = co_await asio::async_write(s, part, util::kNoThrow);
    co_return ec;
  }
}

template <typename Stream>
util::Task<util::Error> WriteFrame(Stream& s, uint8_t type, util::Result<std::string> body) {
  if (!body.ok()) co_return body.error().Wrap("marshal message");
  // Three writes, no buffering: the count each reports is not examined,
  // only its error. An empty body is no write at all, so nothing may be
  // held back waiting for it.
  const LengthBytes length = EncodeLength(static_cast<int64_t>(body->size()));
  const bool has_body = !body->empty();
  if (std::error_code ec = co_await WritePart(s, asio::buffer(&type, 1), true); ec) {
    co_return util::Error::FromCode(ec).Wrap("write type byte");
  }
  if (std::error_code ec = co_await WritePart(s, asio::buffer(length), has_body); ec) {
    co_return util::Error::FromCode(ec).Wrap("write length");
  }
  if (std::error_code ec = co_await WritePart(s, asio::buffer(body.value()), false); ec) {
    co_return util::Error::FromCode(ec).Wrap("write body");
  }
  co_return util::Error();
}

}  // namespace detail

// Writes one frame: the type byte, the length of m's JSON text and the text,
// as three writes in that order. m may be any record of messages.h or a
// Message; it is encoded at the call, so it need not outlive the call, but s
// must stay alive until the returned task completes. No size limit applies.
// Errors: "marshal message: %w", "write type byte: %w", "write length: %w",
// "write body: %w" (the cause is the stream's error).
template <typename Stream, typename Record>
util::Task<util::Error> WriteMsg(Stream& s, uint8_t type, const Record& m) {
  return detail::WriteFrame(s, type, util::Result<std::string>(Marshal(m)));
}

// Writes one frame whose body is already encoded: for frames without a
// record (ReqWorkConn) and for bodies encoded ahead of a writer task. Same
// three writes and errors as WriteMsg.
template <typename Stream>
util::Task<util::Error> WriteRawMsg(Stream& s, uint8_t type, std::string body) {
  return detail::WriteFrame(s, type, util::Result<std::string>(std::move(body)));
}

// Reads one frame. Any type byte is returned as it is; the body is not
// looked at. The body is allocated once, at its declared length, after the
// limit check, so a frame never costs more than MaxBodySize bytes.
// Errors: "read type byte: %w", "read length: %w", "message too large: %d > %d",
// "negative message length: %d", "read body: %w"; the cause of a failed read
// is described at ShortReadCause.
template <typename Stream>
util::Task<util::Result<Frame>> ReadMsg(Stream& s) {
  Frame f;
  if (util::Error err = co_await detail::ReadFull(s, asio::buffer(&f.type, 1)); err) {
    co_return err.Wrap("read type byte");
  }
  LengthBytes length;
  if (util::Error err = co_await detail::ReadFull(s, asio::buffer(length)); err) {
    co_return err.Wrap("read length");
  }
  const int64_t n = DecodeLength(length);
  if (util::Error err = CheckLength(n); err) co_return err;
  f.body.resize(static_cast<size_t>(n));
  if (util::Error err = co_await detail::ReadFull(s, asio::buffer(f.body)); err) {
    co_return err.Wrap("read body");
  }
  co_return f;
}

}  // namespace msg

#endif  // VORN_MSG_FRAME_H_
