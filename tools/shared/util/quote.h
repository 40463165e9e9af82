// Texts quoted for error messages, so that what a user typed or a peer sent
// shows exactly, whatever bytes it holds.
#ifndef VORN_UTIL_QUOTE_H_
#define VORN_UTIL_QUOTE_H_

#include <string>
#include <string_view>

namespace util {

// text between double quotes, with a backslash before each double quote and
// backslash, and escapes (\n, \t, \x1b, \u00a0, ...) for every character
// that cannot be printed as it is and for bytes that are not UTF-8.
std::string Quote(std::string_view text);

}  // namespace util

#endif  // VORN_UTIL_QUOTE_H_
