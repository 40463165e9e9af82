#include "util/quote.h"

#include <cstdint>

namespace util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// Decodes one UTF-8 sequence at the front of text. Returns its length, or 0
// when the bytes there are not well-formed UTF-8 (overlong forms, surrogates
// and values above U+10FFFF included).
size_t decodeRune(std::string_view text, char32_t* rune) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  size_t len;
  char32_t r;
  char32_t min;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, r = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, r = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (size_t i = 1; i < len; i++) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *rune = r;
  return len;
}

// Control, format, separator (other than the blank) and private-use
// characters cannot be shown as they are; everything else can.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa1) || r == 0xad) return false;
  if (r == 0x1680 || r == 0x180e || (r >= 0x2000 && r <= 0x200f)) return false;
  if ((r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x206f)) return false;
  if (r == 0x3000 || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb)) return false;
  if ((r & 0xfffe) == 0xfffe) return false;  // the noncharacters U+xxFFFE and U+xxFFFF
  if ((r >= 0xe000 && r <= 0xf8ff) || r >= 0xf0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t r = 0;
    const size_t len = decodeRune(text, &r);
    if (len == 0) {  // a byte that is not UTF-8
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r)) {
          out.append(text.substr(0, len));
        } else if (r < 0x80) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace util
