// The pieces of a log line, each appended to a caller's buffer.
//
// Pure functions with no shared state: every log call formats into a buffer
// of its own, so these may run on any number of threads at once.
#ifndef VORN_LOGGER_ENCODE_H_
#define VORN_LOGGER_ENCODE_H_

#include <chrono>
#include <string>
#include <string_view>

namespace logger {

// Appends t as "2026-03-10T14:05:09.123+0900": local time at offset_seconds
// east of UTC, milliseconds truncated, then "Z" when the offset is zero and
// otherwise a sign and hhmm (seconds of an odd historic offset are dropped).
void AppendTime(std::string& out, std::chrono::system_clock::time_point t, long offset_seconds);

// Appends t as "2026-03-10 14:05:09.123456789 +0900": the long form with
// every nanosecond, for reports on standard error.
void AppendLongTime(std::string& out, std::chrono::system_clock::time_point t,
                    long offset_seconds);

// Appends s as a JSON string: quote, backslash, \n, \r and \t escaped by a
// backslash, other bytes below 0x20 as \u00xx, each byte that is not part of
// valid UTF-8 as \ufffd; everything else (UTF-8, <, >, &, 0x7f) unchanged.
void AppendJsonString(std::string& out, std::string_view s);

// Appends d as seconds in plain decimal with no needless digit: 1s as "1",
// 1500ms as "1.5", 1ns as "0.000000001", -2s as "-2". Exact for every value.
void AppendSeconds(std::string& out, std::chrono::nanoseconds d);

// Appends the lower-case name of a level number ("debug", "info", "warn",
// "error"; "level(n)" for any other).
void AppendLevelText(int level, std::string& out);

// Appends the coloured capital name of a level number: an ANSI 256-colour
// prefix chosen by the number (an unknown level gets the brightest red),
// the capital name ("INFO"; "LEVEL(n)" for an unknown level) and the reset.
void colorLevelEncoder(int level, std::string& out);

}  // namespace logger

#endif  // VORN_LOGGER_ENCODE_H_
