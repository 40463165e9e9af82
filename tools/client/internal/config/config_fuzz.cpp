// Any bytes as a configuration file: Load must return a value or one of its
// errors, never crash, hang or abort on an internal assertion.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

namespace {

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto result = config::LoadFromString(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!result.ok()) {
    const std::string text = result.error().Text();
    if (!startsWith(text, "parse config file: toml: ") && !startsWith(text, "decode tunnel [")) __builtin_trap();
    return 0;
  }
  for (const auto& [name, tunnel] : result->Tunnels) {
    if (name.empty() || tunnel == nullptr || tunnel->Name != name) __builtin_trap();
  }
  (void)result->Validate();
  return 0;
}
