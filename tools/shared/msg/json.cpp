/*
 * Converts the message records to and from JSON through one field table per record. Marshal walks
 * a table in order and leaves out zero and empty fields. Decode binds each table key to a member
 * of a copy of the output record. It runs Parser, which matches keys exactly and then by case
 * folding. Parser stops at the first syntax error, but only notes the first type error and keeps
 * going, so a syntax error found later still wins. The copy replaces the output only on success.
 * Valid runs the same parser with no record and skips every value.
 */
#include "msg/json.h"

#include <array>
#include <charconv>
#include <span>
#include <variant>

namespace msg {
namespace {

using StringMap = std::map<std::string, std::string>;

// Merges the lambdas given to std::visit in DecodeField into one callable.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length of the valid UTF-8 sequence at p (n bytes available), 0 when the
// byte at p does not begin one. Overlong forms, surrogates and code points
// above U+10FFFF are invalid.
size_t Utf8Length(const unsigned char* p, size_t n) {
  // Checks that byte i exists and lies in [lo, hi]. The narrower first ranges reject bad forms: E0
  // needs at least A0 (no overlong 3-byte form), ED stops at 9F (no surrogates), F0 needs at least
  // 90, and F4 stops at 8F (nothing above U+10FFFF). C0 and C1 fall through to 0 because they
  // could only start overlong 2-byte forms.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Picks 1 to 4 bytes by range. For example, U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
// ParseString never passes anything above U+10FFFF.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- Field tables: one per record, in encoding order. ----

template <typename R>
using Member = std::variant<std::string R::*, int64_t R::*, uint16_t R::*, StringMap R::*>;

// key is the JSON name. member says which field it reads or writes and, through the variant's
// alternative, which value syntax applies.
template <typename R>
struct FieldDesc {
  std::string_view key;
  Member<R> member;
};

const std::array<FieldDesc<Login>, 12> kLoginFields{{
    {"version", &Login::Version},
    {"hostname", &Login::Hostname},
    {"os", &Login::Os},
    {"arch", &Login::Arch},
    {"user", &Login::User},
    {"privilege_key", &Login::PrivilegeKey},
    {"name", &Login::Name},
    {"timestamp", &Login::Timestamp},
    {"run_id", &Login::RunID},
    {"metas", &Login::Metas},
    {"pool_count", &Login::PoolCount},
    {"port", &Login::Port},
}};
const std::array<FieldDesc<LoginResp>, 3> kLoginRespFields{{
    {"version", &LoginResp::Version},
    {"run_id", &LoginResp::RunID},
    {"error", &LoginResp::Error},
}};
const std::array<FieldDesc<Ping>, 2> kPingFields{{
    {"privilege_key", &Ping::PrivilegeKey},
    {"timestamp", &Ping::Timestamp},
}};
const std::array<FieldDesc<Pong>, 1> kPongFields{{
    {"error", &Pong::Error},
}};
const std::array<FieldDesc<NewWorkConn>, 4> kNewWorkConnFields{{
    {"run_id", &NewWorkConn::RunID},
    {"privilege_key", &NewWorkConn::PrivilegeKey},
    {"name", &NewWorkConn::Name},
    {"timestamp", &NewWorkConn::Timestamp},
}};
const std::array<FieldDesc<StartWorkConn>, 6> kStartWorkConnFields{{
    {"proxy_name", &StartWorkConn::ProxyName},
    {"src_addr", &StartWorkConn::SrcAddr},
    {"dst_addr", &StartWorkConn::DstAddr},
    {"src_port", &StartWorkConn::SrcPort},
    {"dst_port", &StartWorkConn::DstPort},
    {"error", &StartWorkConn::Error},
}};

// ---- Encoding ----

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '<': out += "\\u003c"; ++i; continue;
      case '>': out += "\\u003e"; ++i; continue;
      case '&': out += "\\u0026"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (size_t len = Utf8Length(p + i, n - i); len == 0) {
      out += "\\ufffd";  // one escape per bad byte, then go on with the next
      ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

// A field whose value is empty or zero is left out, so Pong{} encodes as "{}". Decoding an absent
// field keeps the record's previous value.
bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(int64_t v) { return v == 0; }
bool IsEmpty(uint16_t v) { return v == 0; }
bool IsEmpty(const StringMap& v) { return v.empty(); }

void AppendValue(std::string& out, const std::string& v) { AppendQuoted(out, v); }
void AppendValue(std::string& out, int64_t v) {
  // 24 bytes hold the longest int64 text, 20 characters for the minimum value, so to_chars always
  // succeeds here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// Widened so that it uses the same decimal path as int64.
void AppendValue(std::string& out, uint16_t v) { AppendValue(out, static_cast<int64_t>(v)); }
void AppendValue(std::string& out, const StringMap& v) {
  // std::map orders std::string keys by their bytes taken as unsigned.
  out.push_back('{');
  // Tracks whether a comma is needed; map entries come out in the map's key order.
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out.push_back(',');
    first = false;
    AppendQuoted(out, key);
    out.push_back(':');
    AppendQuoted(out, value);
  }
  out.push_back('}');
}

template <typename R, size_t N>
std::string Encode(const R& r, const std::array<FieldDesc<R>, N>& fields) {
  // The reserve is only a starting size; the string grows as fields are added.
  std::string out;
  out.reserve(64);
  out.push_back('{');
  bool first = true;
  for (const auto& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& v = r.*member;
          if (IsEmpty(v)) return;
          if (!first) out.push_back(',');
          first = false;
          out.push_back('"');
          out += f.key;  // keys are plain ASCII
          out += "\":";
          AppendValue(out, v);
        },
        f.member);
  }
  out.push_back('}');
  return out;
}

// ---- Decoding ----

using Target = std::variant<std::string*, int64_t*, uint16_t*, StringMap*>;

// Binds a field key to the member of the temporary record that Parser writes into.
struct Binding {
  std::string_view key;
  Target target;
};

// Names the kind of JSON value that was skipped, for type error texts.
enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull };

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kBool: return "bool";
    case Kind::kNull: return "null";
  }
  return "value";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Key equality without regard to letter case, under Unicode simple case
// folding. want is a lower-case ASCII field key; besides ASCII letters, the
// only characters that fold onto ASCII letters are U+017F (long s, ~ s) and
// U+212A (Kelvin sign, ~ k).
bool FoldEqual(std::string_view got, std::string_view want) {
  // Walks want one character at a time while i moves through got by 1, 2 or 3 bytes. The final
  // check rejects extra bytes in got, so "portx" does not match "port", while "PORT" does.
  size_t i = 0;
  for (char w : want) {
    if (i >= got.size()) return false;
    char g = got[i];
    if (static_cast<unsigned char>(g) < 0x80) {
      if (g >= 'A' && g <= 'Z') g = static_cast<char>(g - 'A' + 'a');
      if (g != w) return false;
      ++i;
    } else if (w == 's' && got.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (w == 'k' && got.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == got.size();
}

// An exact match is tried first and wins. Otherwise the first table entry that matches by folding
// is used.
const Binding* Match(std::span<const Binding> fields, std::string_view key) {
  for (const Binding& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Binding& f : fields) {
    if (FoldEqual(key, f.key)) return &f;
  }
  return nullptr;
}

// A number with a fraction or exponent is rejected even when its value is a whole number, such as
// 1.0 or 1e2. Values out of range fail in from_chars; 9223372036854775808 becomes a type error.
bool ToInt64(std::string_view tok, int64_t* v) {
  if (tok.find_first_of(".eE") != std::string_view::npos) return false;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), *v);
  return r.ec == std::errc() && r.ptr == tok.data() + tok.size();
}

// from_chars for an unsigned type rejects a leading '-', so -1 and 65536 both fail as type errors.
bool ToUint16(std::string_view tok, uint16_t* v) {
  if (tok.find_first_of(".eE") != std::string_view::npos) return false;
  if (tok == "-0") {  // an integer equal to 0, so within range
    *v = 0;
    return true;
  }
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), *v);
  return r.ec == std::errc() && r.ptr == tok.data() + tok.size();
}

// A recursive-descent parser over one body. Syntax errors stop it at once;
// type errors are noted (the first one wins) and the offending value is
// skipped, so that a later syntax error still takes precedence. Every
// function returns false after a syntax error. Recursion is bounded by
// kMaxDepth; every loop consumes input.
class Parser {
 public:
  // begin_ is kept only to compute offsets in error texts.
  explicit Parser(std::string_view in) : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  // A body that is not an object is accepted only when it is null, which leaves every field as it
  // was. Any other kind is a type error that names the record; for example, [1] gives "cannot
  // unmarshal array into record". Members with unknown keys are still checked for syntax, then
  // skipped.
  util::Error DecodeRecord(std::span<const Binding> fields, std::string_view record) {
    SkipWs();
    bool ok;
    if (p_ < end_ && *p_ == '{') {
      ok = ParseObject(1, true, [&](std::string_view key, int depth) {
        const Binding* f = Match(fields, key);
        if (f == nullptr) {
          Kind k = Kind::kNull;
          return SkipValue(depth, &k);
        }
        return DecodeField(*f, depth);
      });
    } else {
      Kind k = Kind::kNull;
      ok = SkipValue(1, &k);
      if (ok && k != Kind::kNull) {
        TypeError("json: cannot unmarshal " + std::string(KindName(k)) + " into record " + std::string(record));
      }
    }
    // Trailing text is checked only when no syntax error has been found yet. Any syntax error,
    // including trailing text, hides a type error.
    if (ok) ExpectEnd();
    if (!syntax_.empty()) return util::Error::New(syntax_);
    if (!type_.empty()) return util::Error::New(type_);
    return {};
  }

  // Accepts any single JSON value with surrounding whitespace and nothing after it.
  bool Valid() {
    SkipWs();
    Kind k = Kind::kNull;
    return SkipValue(1, &k) && ExpectEnd();
  }

 private:
  bool ExpectEnd() {
    SkipWs();
    if (p_ == end_) return true;
    // For example, "{}x" gives "json: invalid character 'x' after top-level value".
    return Fail("json: invalid " + Describe(*p_) + " after top-level value");
  }

  void SkipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Keeps only the first syntax error. It always returns false, so callers can write return
  // Fail(...).
  bool Fail(std::string text) {
    if (syntax_.empty()) syntax_ = std::move(text);
    return false;
  }

  // Printable ASCII is quoted; any other byte is shown in hex, such as byte 0x0a for a newline.
  static std::string Describe(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string("character '") + c + "'";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 0xF];
  }

  // Fails on the byte at p_, or on the end of the input.
  bool FailHere() {
    // Offsets are counted from the start of the body; for example, "{x" fails at offset 1.
    if (p_ >= end_) return Fail("json: unexpected end of input");
    return Fail("json: invalid " + Describe(*p_) + " at offset " + std::to_string(p_ - begin_));
  }

  void TypeError(std::string text) {
    if (type_.empty()) type_ = std::move(text);
  }

  // Only the first type error is kept. It produces "json: cannot unmarshal <what> into field <key>
  // of type <type>".
  void TypeError(std::string_view what, std::string_view key, std::string_view type) {
    if (!type_.empty()) return;
    type_ = "json: cannot unmarshal ";
    type_ += what;
    type_ += " into field ";
    type_ += key;
    type_ += " of type ";
    type_ += type;
  }

  // The top-level value has depth 1, and each nested object or array adds 1.
  bool DepthOk(int depth) {
    if (depth <= kMaxDepth) return true;
    return Fail("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels at offset " +
                std::to_string(p_ - begin_));
  }

  bool ParseLiteral(std::string_view lit) {
    for (char c : lit) {
      if (p_ >= end_ || *p_ != c) return FailHere();
      ++p_;
    }
    return true;
  }

  // p_ is at '{'. Calls on_member(key, depth + 1) with p_ at each member's
  // value; the key is decoded only when decode_keys is set.
  template <typename OnMember>
  bool ParseObject(int depth, bool decode_keys, OnMember&& on_member) {
    // Both a trailing comma and a missing key fail at the check for '"'. A repeated key calls
    // on_member again. A later string replaces the earlier one, and map entries from both are
    // merged, with later values winning for the same key.
    if (!DepthOk(depth)) return false;
    ++p_;
    SkipWs();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      SkipWs();
      if (p_ >= end_ || *p_ != '"') return FailHere();
      key.clear();
      if (!ParseString(decode_keys ? &key : nullptr)) return false;
      SkipWs();
      if (p_ >= end_ || *p_ != ':') return FailHere();
      ++p_;
      SkipWs();
      if (!on_member(std::string_view(key), depth + 1)) return false;
      SkipWs();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      return FailHere();
    }
  }

  bool SkipArray(int depth) {
    // Follows the same separator rules as ParseObject; each element is checked and thrown away.
    if (!DepthOk(depth)) return false;
    ++p_;
    SkipWs();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipWs();
      Kind k = Kind::kNull;
      if (!SkipValue(depth + 1, &k)) return false;
      SkipWs();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      return FailHere();
    }
  }

  // Checks one value of any kind; depth is its nesting level if it is an
  // array or object.
  bool SkipValue(int depth, Kind* kind) {
    // Anything that does not start another kind is handed to ParseNumber, which reports the
    // offending byte. *kind is set before parsing, even if the parse then fails.
    if (p_ >= end_) return FailHere();
    switch (*p_) {
      case '{':
        *kind = Kind::kObject;
        return ParseObject(depth, false, [this](std::string_view, int d) {
          Kind k = Kind::kNull;
          return SkipValue(d, &k);
        });
      case '[': *kind = Kind::kArray; return SkipArray(depth);
      case '"': *kind = Kind::kString; return ParseString(nullptr);
      case 't': *kind = Kind::kBool; return ParseLiteral("true");
      case 'f': *kind = Kind::kBool; return ParseLiteral("false");
      case 'n': *kind = Kind::kNull; return ParseLiteral("null");
      default: {
        *kind = Kind::kNumber;
        std::string_view tok;
        return ParseNumber(&tok);
      }
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool ParseNumber(std::string_view* tok) {
    // In "01" only the "0" is taken, so the "1" becomes a syntax error for the caller. "-", "1."
    // and "1e" fail here. tok is set only on success.
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return FailHere();
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return FailHere();
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return FailHere();
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    *tok = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // Reads 4 hex digits at p_.
  bool ParseHex4(uint32_t* cp) {
    // Any non-hex byte, or the end of input, fails at its position.
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = p_ < end_ ? HexValue(*p_) : -1;
      if (h < 0) return FailHere();
      v = v << 4 | static_cast<uint32_t>(h);
      ++p_;
    }
    *cp = v;
    return true;
  }

  // True when the 6 bytes at p_ are an escape of a low surrogate.
  bool PeekLowSurrogate(uint32_t* lo) const {
    // Only looks ahead and does not move p_. The length check comes first, so reading 6 bytes
    // never goes past end_.
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    uint32_t v = 0;
    for (int i = 2; i < 6; ++i) {
      int h = HexValue(p_[i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    if (v < 0xDC00 || v > 0xDFFF) return false;
    *lo = v;
    return true;
  }

  // p_ is at the opening quote. Appends the decoded text to *out when out is
  // not null.
  bool ParseString(std::string* out) {
    // Plain ASCII runs are copied in bulk. Quotes, backslashes, control bytes and non-ASCII bytes
    // each end a run and are handled one at a time.
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (out != nullptr) out->append(run, p_);
      if (p_ >= end_) return FailHere();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw control bytes are a syntax error. Invalid UTF-8 is not: each bad byte becomes U+FFFD
      // and the string continues.
      if (c < 0x20) return FailHere();
      if (c >= 0x80) {
        size_t len = Utf8Length(reinterpret_cast<const unsigned char*>(p_), static_cast<size_t>(end_ - p_));
        if (len == 0) {
          if (out != nullptr) out->append(kReplacement);
          ++p_;
        } else {
          if (out != nullptr) out->append(p_, len);
          p_ += len;
        }
        continue;
      }
      ++p_;  // the backslash
      if (p_ >= end_) return FailHere();
      char simple = 0;
      switch (*p_) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return FailHere();
      }
      ++p_;
      if (simple != 0) {
        if (out != nullptr) out->push_back(simple);
        continue;
      }
      uint32_t cp = 0;
      if (!ParseHex4(&cp)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t lo = 0;
        if (PeekLowSurrogate(&lo)) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          p_ += 6;
        } else {
          cp = 0xFFFD;  // what follows is decoded on its own
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        // A low surrogate with no high surrogate before it also becomes U+FFFD.
        cp = 0xFFFD;
      }
      if (out != nullptr) AppendUtf8(*out, cp);
    }
  }

  // Skips a value of the wrong kind for a field and notes the type error.
  bool Mismatch(int depth, std::string_view key, std::string_view type) {
    // The skipped value is still checked, so a syntax error inside it stops parsing. Returning
    // true lets the remaining members be read.
    Kind k = Kind::kNull;
    if (!SkipValue(depth, &k)) return false;
    TypeError(KindName(k), key, type);
    return true;
  }

  static std::string NumberText(std::string_view tok) {
    constexpr size_t kShown = 32;  // hostile bodies must not make huge error texts
    if (tok.size() <= kShown) return "number " + std::string(tok);
    return "number " + std::string(tok.substr(0, kShown)) + "...";
  }

  // A value that does not start like a number is a kind mismatch. A number that fails convert,
  // such as 70000 for uint16, becomes a type error showing up to 32 characters of its text. The
  // target may then hold a partial value, but DecodeInto throws the copy away.
  template <typename Int, typename Convert>
  bool DecodeInt(int depth, std::string_view key, std::string_view type, Int* v, Convert convert) {
    if (*p_ != '-' && !IsDigit(*p_)) return Mismatch(depth, key, type);
    std::string_view tok;
    if (!ParseNumber(&tok)) return false;
    if (!convert(tok, v)) TypeError(NumberText(tok), key, type);
    return true;
  }

  // p_ is at the member's value.
  bool DecodeField(const Binding& f, int depth) {
    // Before each dereference of p_, this end check ensures it points at a byte, including in
    // DecodeInt.
    if (p_ >= end_) return FailHere();
    if (*p_ == 'n') return ParseLiteral("null");  // null leaves the field as it was
    return std::visit(
        Overloaded{
            [&](std::string* s) {
              if (*p_ != '"') return Mismatch(depth, f.key, "string");
              // Cleared first, so a repeated key replaces the value instead of adding to it.
              s->clear();
              return ParseString(s);
            },
            [&](int64_t* v) { return DecodeInt(depth, f.key, "int64", v, ToInt64); },
            [&](uint16_t* v) { return DecodeInt(depth, f.key, "uint16", v, ToUint16); },
            [&](StringMap* m) {
              if (*p_ != '{') return Mismatch(depth, f.key, "map of strings");
              // Entries are added to the map's current contents. A value inside the map that is
              // not a string, null included, is a type error, unlike a null for the whole field.
              return ParseObject(depth, true, [&](std::string_view key, int d) {
                if (p_ < end_ && *p_ == '"') {
                  std::string value;
                  if (!ParseString(&value)) return false;
                  (*m)[std::string(key)] = std::move(value);
                  return true;
                }
                return Mismatch(d, f.key, "map of strings");
              });
            },
        },
        f.target);
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string syntax_;  // first syntax error; ends parsing
  std::string type_;    // first type error; parsing goes on
};

// Decodes into a copy so that a failure leaves out unchanged.
template <typename R, size_t N>
util::Error DecodeInto(std::string_view body, R& out, const std::array<FieldDesc<R>, N>& fields,
                       std::string_view record) {
  // Starts from out's current values, so absent and null fields keep them. Each binding points
  // into tmp, never into out.
  R tmp = out;
  std::array<Binding, N> bindings;
  for (size_t i = 0; i < N; ++i) {
    bindings[i].key = fields[i].key;
    bindings[i].target = std::visit([&](auto member) -> Target { return &(tmp.*member); }, fields[i].member);
  }
  if (util::Error err = Parser(body).DecodeRecord(bindings, record); err) return err;
  // Reached only when there is neither a syntax error nor a type error.
  out = std::move(tmp);
  return {};
}

}  // namespace

std::string Marshal(const Login& m) { return Encode(m, kLoginFields); }
std::string Marshal(const LoginResp& m) { return Encode(m, kLoginRespFields); }
std::string Marshal(const Ping& m) { return Encode(m, kPingFields); }
std::string Marshal(const Pong& m) { return Encode(m, kPongFields); }
std::string Marshal(const NewWorkConn& m) { return Encode(m, kNewWorkConnFields); }
std::string Marshal(const StartWorkConn& m) { return Encode(m, kStartWorkConnFields); }
std::string Marshal(const Message& m) {
  // Calls the overload for whichever record the variant holds.
  return std::visit([](const auto& r) { return Marshal(r); }, m);
}

util::Error Decode(std::string_view body, Login& out) { return DecodeInto(body, out, kLoginFields, "Login"); }
util::Error Decode(std::string_view body, LoginResp& out) {
  return DecodeInto(body, out, kLoginRespFields, "LoginResp");
}
util::Error Decode(std::string_view body, Ping& out) { return DecodeInto(body, out, kPingFields, "Ping"); }
util::Error Decode(std::string_view body, Pong& out) { return DecodeInto(body, out, kPongFields, "Pong"); }
util::Error Decode(std::string_view body, NewWorkConn& out) {
  return DecodeInto(body, out, kNewWorkConnFields, "NewWorkConn");
}
util::Error Decode(std::string_view body, StartWorkConn& out) {
  return DecodeInto(body, out, kStartWorkConnFields, "StartWorkConn");
}

bool Valid(std::string_view text) { return Parser(text).Valid(); }

}  // namespace msg
