/*
 * Renders one key component for error texts the way TOML would write it: kept bare when every byte
 * is an ASCII letter, digit, '_' or '-', otherwise wrapped in double quotes with basic-string
 * escapes.
 */
#include "config/quote.h"

#include <cstdint>

namespace config {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` nibbles of value as lowercase hex, most significant first; 0x1f with 2
// digits gives "1f".
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

}  // namespace

std::string keyComponent(std::string_view component) {
  // An empty component starts out not bare, so it prints as "".
  bool bare = !component.empty();
  for (char c : component) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(component);
  std::string out = "\"";
  for (char c : component) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += "\\u00";
          appendHex(out, static_cast<unsigned char>(c), 2);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace config
