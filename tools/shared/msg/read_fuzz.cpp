// ReadMsg over an in-memory stream. The first input byte picks the read
// size (1..127 bytes per read, or unlimited when its top bit is set); the
// rest is the stream. Frames are read until the first error; each frame
// must be exactly the bytes it consumed, within the body limit.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "msg/frame.h"
#include "msg/test_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = (data[0] & 0x80) ? std::numeric_limits<size_t>::max() : (data[0] & 0x7F) + 1;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  static asio::io_context io;
  msg::test::ScriptedReader r(io.get_executor(), input, chunk);
  size_t pos = 0;
  for (;;) {  // every frame read consumes at least 9 bytes
    util::Result<msg::Frame> got = msg::test::RunTask(io, msg::ReadMsg(r));
    if (!got.ok()) {
      if (got.error().Text().empty()) std::abort();
      break;
    }
    if (static_cast<int64_t>(got->body.size()) > msg::MaxBodySize) std::abort();
    const msg::LengthBytes length = msg::EncodeLength(static_cast<int64_t>(got->body.size()));
    std::string frame(1, static_cast<char>(got->type));
    frame.append(length.begin(), length.end());
    frame += got->body;
    if (input.compare(pos, frame.size(), frame) != 0) std::abort();
    pos += frame.size();
    if (r.consumed() != pos) std::abort();
  }
  return 0;
}
