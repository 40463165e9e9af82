// JSON bodies of the control messages.
//
// Encoding writes one object with no whitespace: members in field order,
// empty fields (string "", integer 0, empty map) left out, map members
// sorted by key bytes. Strings are copied byte for byte except: '"' and '\'
// escaped; \b \f \n \r \t; other bytes below 0x20 as \u00XX (lower-case
// hex); '<' '>' '&' as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028
// and \u2029; each byte that does not begin a valid UTF-8 sequence as
// \ufffd. DEL, '/' and valid non-ASCII characters are copied unchanged.
//
// Decoding accepts exactly one JSON value surrounded by optional whitespace
// (space, tab, LF, CR). The value must be an object, or null (which sets
// nothing). Members are matched to fields by exact key, failing that by key
// without regard to letter case; unknown members are skipped, whatever their
// value; a key that occurs twice is applied twice, in order; a null member
// leaves its field as it was. Types are strict: a string field takes only a
// string, an integer field only an integer literal (no fraction, no
// exponent) within its range, the map only an object whose values are all
// strings. In decoded strings, escapes are resolved (a surrogate pair gives
// one character), and each unpaired surrogate escape and each byte that is
// not valid UTF-8 becomes U+FFFD. Containers nest at most kMaxDepth deep.
//
// The codec is written here by hand because no JSON library we know of
// follows these rules for invalid UTF-8, lone surrogates and escaping.
#ifndef VORN_MSG_JSON_H_
#define VORN_MSG_JSON_H_

#include <string>
#include <string_view>

#include "msg/messages.h"
#include "util/error.h"

namespace msg {

// Deepest nesting of arrays and objects accepted by Decode and Valid, so
// that hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 1000;

// Encoding never fails for these records.
std::string Marshal(const Login& m);
std::string Marshal(const LoginResp& m);
std::string Marshal(const Ping& m);
std::string Marshal(const Pong& m);
std::string Marshal(const NewWorkConn& m);
std::string Marshal(const StartWorkConn& m);
std::string Marshal(const Message& m);

// Decodes body into out. Members missing from the body leave their fields
// as they were, so callers normally pass a new, empty record. On failure out
// is left unchanged and the error's text begins with "json: "; a syntax
// error anywhere in the body is reported before any type error.
util::Error Decode(std::string_view body, Login& out);
util::Error Decode(std::string_view body, LoginResp& out);
util::Error Decode(std::string_view body, Ping& out);
util::Error Decode(std::string_view body, Pong& out);
util::Error Decode(std::string_view body, NewWorkConn& out);
util::Error Decode(std::string_view body, StartWorkConn& out);

// True when text is exactly one well-formed JSON value of any kind with
// optional whitespace around it (and nesting at most kMaxDepth deep).
bool Valid(std::string_view text);

}  // namespace msg

#endif  // VORN_MSG_JSON_H_
