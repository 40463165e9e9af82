/*
 * Escapes strings for shell words, systemd unit settings and single comment lines, and refuses
 * values that a format cannot hold. All the public functions share IsControl, which treats bytes
 * below 0x20 and 0x7f as control characters. EscapePercent doubles '%' so that systemd does not
 * read it as a specifier. Both executable-path forms pass CheckExecutable first.
 */
#include "service/quote.h"

#include <cstdio>

namespace service {
namespace {

std::string Hex(unsigned char c) {
  // Four characters of "\xNN" plus the terminating NUL.
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

util::Error CheckExecutable(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return util::Error::New("executable path " + util::Quote(path) + " is not absolute");
  }
  for (unsigned char c : path) {
    if (IsControl(c) || c == '"' || c == '\'' || c == '\\') {
      return util::Error::New("executable path " + util::Quote(path) +
                              " holds a character that a systemd unit cannot carry");
    }
  }
  if (path.back() == ' ') {
    return util::Error::New("executable path " + util::Quote(path) + " ends in a blank, which a systemd unit cannot carry");
  }
  return {};
}

std::string EscapePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Example: "50%" becomes "50%%".
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens it, so "it's" becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string OneLine(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += IsControl(c) ? ' ' : static_cast<char>(c);
  return out;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (IsControl(c)) return true;
  }
  return false;
}

util::Result<std::string> SystemdExecPath(std::string_view path) {
  if (util::Error err = CheckExecutable(path)) return err;
  std::string out;
  for (char c : path) {
    // ExecStart= splits words at blanks, so a blank inside the path must be escaped: "/opt/a b"
    // becomes /opt/a\x20b.
    if (c == ' ') {
      out += "\\x20";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

util::Result<std::string> SystemdConditionPath(std::string_view path) {
  if (util::Error err = CheckExecutable(path)) return err;
  return EscapePercent(path);
}

util::Result<std::string> SystemdArgument(std::string_view s) {
  std::string out = "\"";
  // Bytes are read unsigned, so values from 0x80 up pass through unchanged instead of counting as
  // control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '\0': return util::Error::New("argument " + util::Quote(s) + " holds a NUL byte");
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (IsControl(c)) {
          out += Hex(c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

util::Result<std::string> SystemdText(std::string_view s) {
  if (HasControl(s) || (!s.empty() && s.back() == '\\')) {
    return util::Error::New("text " + util::Quote(s) + " cannot be carried in a systemd unit");
  }
  return EscapePercent(s);
}

}  // namespace service
