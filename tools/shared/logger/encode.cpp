/*
 * Appends the pieces of a log line to a caller's string and never clears what is already there.
 * ToCivil splits an instant into calendar fields at a zone offset. Both time layouts use it, and
 * they differ in precision and in how a zero offset is written; AppendOffset supplies the sign and
 * hhmm. AppendJsonString relies on ValidUtf8Length to copy well-formed UTF-8 unchanged and replace
 * each stray byte. CapitalName returns an empty name for an unknown level, and colorLevelEncoder
 * then writes a numbered name instead.
 */
#include "logger/encode.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace logger {
namespace {

using std::chrono::system_clock;

// Calendar fields of a point in time shifted to a zone.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // 0..999'999'999
};

// The offset is added only after the fraction is split off, so nanos is the same in every zone.
// The shifted seconds are floored to a day for the date, and the remainder gives the clock time.
// For example, 2026-12-31 23:30:00 UTC at +32400 becomes 2027-01-01 08:30:00.
Civil ToCivil(system_clock::time_point t, long offset_seconds) {
  using namespace std::chrono;
  // floor, not truncation, so that the fraction stays non-negative before 1970.
  const auto secs = floor<seconds>(t);
  // Because secs was floored, the result is always in [0, 1e9): for -500ms, secs is -1s and nanos
  // is 500'000'000.
  const int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  const sys_seconds local = secs + seconds(offset_seconds);
  const sys_days day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);
  return Civil{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               unsigned(hms.hours().count()),
               unsigned(hms.minutes().count()),
               unsigned(hms.seconds().count()),
               nanos};
}

void AppendOffset(std::string& out, long offset_seconds) {
  // Seconds past a whole minute are dropped and hours are not capped: -12600 gives 210 minutes,
  // written as "-0330".
  const long minutes = std::labs(offset_seconds) / 60;
  fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", offset_seconds < 0 ? '-' : '+',
                 minutes / 60, minutes % 60);
}

// Length of the valid UTF-8 sequence at the start of s, or 0 when its first
// byte does not begin one (bad lead byte, bad or missing continuation,
// overlong form, surrogate, beyond U+10FFFF).
size_t ValidUtf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Leads 0xC0 and 0xC1 fall to the final else because they can only start overlong forms;
  // continuation bytes 0x80..0xBF are rejected as leads too.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid, and this check also keeps every b(i) below in
  // range.
  if (s.size() < n) return 0;
  // Only the second byte has a narrowed range: in ED A0 80, the A0 is above hi = 0x9F, so the
  // surrogate yields 0.
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

std::string_view CapitalName(int level) {
  switch (level) {
    case -1: return "DEBUG";
    case 0: return "INFO";
    case 1: return "WARN";
    case 2: return "ERROR";
  }
  return {};
}

}  // namespace

// Milliseconds are truncated, not rounded, so .999999999 prints as .999 and the date can never
// roll forward.
void AppendTime(std::string& out, system_clock::time_point t, long offset_seconds) {
  const Civil c = ToCivil(t, offset_seconds);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", c.year,
                 c.month, c.day, c.hour, c.minute, c.second, c.nanos / 1'000'000);
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset_seconds);
  }
}

// Unlike AppendTime, this keeps all nine fraction digits and always writes a numeric offset, so
// UTC appears as +0000.
void AppendLongTime(std::string& out, system_clock::time_point t, long offset_seconds) {
  const Civil c = ToCivil(t, offset_seconds);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} ", c.year,
                 c.month, c.day, c.hour, c.minute, c.second, c.nanos);
  AppendOffset(out, offset_seconds);
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = ValidUtf8Length(s.substr(i));
      // A rejected byte is replaced on its own and scanning resumes at the next byte, so the
      // truncated E2 82 before 'c' becomes two replacement escapes.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendSeconds(std::string& out, std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Magnitude in unsigned arithmetic so that the most negative value works too.
  const uint64_t mag = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // The sign comes from n rather than from the whole part, so -500ms prints as "-0.5".
  if (n < 0) out += '-';
  fmt::format_to(std::back_inserter(out), "{}", mag / 1'000'000'000);
  uint64_t frac = mag % 1'000'000'000;
  if (frac == 0) return;
  // Trailing zeros are stripped and the field width shrinks with them. For -2500ms, frac is
  // 500'000'000, which strips to 5 with width 1 and prints "-2.5". For 1ns, the width stays 9 and
  // prints 000000001.
  int digits = 9;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  fmt::format_to(std::back_inserter(out), ".{:0{}}", frac, digits);
}

void AppendLevelText(int level, std::string& out) {
  switch (level) {
    case -1: out += "debug"; return;
    case 0: out += "info"; return;
    case 1: out += "warn"; return;
    case 2: out += "error"; return;
  }
  fmt::format_to(std::back_inserter(out), "level({})", level);
}

void colorLevelEncoder(int level, std::string& out) {
  switch (level) {
    case -1: out += "\x1b[38;5;245m"; break;
    case 0: out += "\x1b[38;5;79m"; break;
    case 1: out += "\x1b[38;5;214m"; break;
    case 2: out += "\x1b[38;5;203m"; break;
    default: out += "\x1b[38;5;196m"; break;
  }
  const std::string_view name = CapitalName(level);
  if (name.empty()) {
    fmt::format_to(std::back_inserter(out), "LEVEL({})", level);
  } else {
    out += name;
  }
  out += "\x1b[0m";
}

}  // namespace logger
