/*
 * Holds the parts of the frame rules that do no I/O: the 8-byte big-endian length codec, the
 * reader's size check, and the choice between EOF, unexpected EOF and the stream's own error after
 * a short read.
 */
#include "msg/frame.h"

namespace msg {

LengthBytes EncodeLength(int64_t n) {
  const auto u = static_cast<uint64_t>(n);
  LengthBytes b;
  // Byte 0 takes the highest 8 bits. For example, 10240 is 0x2800, which fills bytes 6 and 7 with
  // 0x28 and 0x00.
  for (size_t i = 0; i < kLengthSize; ++i) b[i] = static_cast<uint8_t>(u >> (8 * (kLengthSize - 1 - i)));
  return b;
}

int64_t DecodeLength(const LengthBytes& b) {
  uint64_t u = 0;
  for (uint8_t byte : b) u = u << 8 | byte;
  return static_cast<int64_t>(u);  // two's complement
}

util::Error CheckLength(int64_t n) {
  if (n > MaxBodySize) {
    return util::Error::New("message too large: " + std::to_string(n) + " > " + std::to_string(MaxBodySize));
  }
  if (n < 0) return util::Error::New("negative message length: " + std::to_string(n));
  return {};
}

util::Error ShortReadCause(std::error_code ec, size_t got) {
  // When no error is reported, the stream is treated as ended. got == 0 separates a clean end from
  // one part-way through the read.
  if (!ec || ec == asio::error::eof) {
    return util::Error::FromCode(got == 0 ? util::Errc::kEof : util::Errc::kUnexpectedEof);
  }
  return util::Error::FromCode(ec);
}

}  // namespace msg
