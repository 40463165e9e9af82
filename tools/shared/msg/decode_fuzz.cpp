// Decode into every record must never crash, and must agree with Valid:
// malformed text always fails with a syntax error, well-formed text fails
// only on type. A decoded record survives Marshal and Decode unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "msg/json.h"

namespace {

bool IsTypeError(const util::Error& err) { return err.Text().rfind("json: cannot unmarshal", 0) == 0; }

template <typename Record>
void Check(std::string_view body, bool valid) {
  Record got;
  util::Error err = msg::Decode(body, got);
  if (!err.ok()) {
    if (IsTypeError(err) != valid) std::abort();
    if (!(got == Record{})) std::abort();  // a failure sets nothing
    return;
  }
  if (!valid) std::abort();
  const std::string again = msg::Marshal(got);
  if (!msg::Valid(again)) std::abort();
  Record back;
  if (!msg::Decode(again, back).ok() || !(back == got)) std::abort();
  if (msg::Marshal(back) != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool valid = msg::Valid(body);
  Check<msg::Login>(body, valid);
  Check<msg::LoginResp>(body, valid);
  Check<msg::Ping>(body, valid);
  Check<msg::Pong>(body, valid);
  Check<msg::NewWorkConn>(body, valid);
  Check<msg::StartWorkConn>(body, valid);
  return 0;
}
