// Quoting of paths and words for the files the layer writes. Paths come from
// the host (the executable's location, the configuration path the user
// typed), so each format gets the form that carries any byte literally, and a
// value that a format cannot carry is refused rather than written.
#ifndef VORN_SERVICE_QUOTE_H_
#define VORN_SERVICE_QUOTE_H_

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/quote.h"

namespace service {

// One POSIX shell word that expands to exactly s: single quotes, with each
// single quote written as '\''. Any byte but NUL survives.
std::string ShellQuote(std::string_view s);

// s with every control character replaced by a blank, for comment lines.
std::string OneLine(std::string_view s);

// True when s holds a byte below 0x20, or 0x7f: a line break would end the
// line of a unit file or Upstart stanza that holds it.
bool HasControl(std::string_view s);

// The executable path as the first word of a systemd ExecStart=: blanks as
// \x20, '%' as "%%". systemd itself rejects executables whose names hold
// quotes, backslashes or control characters, and cannot carry a trailing
// blank in ConditionFileIsExecutable=, so those are refused; so is a path
// that is not absolute.
util::Result<std::string> SystemdExecPath(std::string_view path);

// The executable path as the value of ConditionFileIsExecutable=: taken
// literally by systemd apart from specifiers ('%' as "%%"). Same refusals as
// SystemdExecPath.
util::Result<std::string> SystemdConditionPath(std::string_view path);

// One ExecStart= argument: in double quotes, '\' and '"' escaped with a
// backslash, '%' as "%%" (specifier), '$' as "$$" (variable expansion) and
// control characters as \xNN, so that systemd hands the program exactly s.
// Refuses NUL, which no argument can hold.
util::Result<std::string> SystemdArgument(std::string_view s);

// A free-text setting such as Description=: '%' as "%%"; refuses control
// characters and a trailing backslash (a line continuation).
util::Result<std::string> SystemdText(std::string_view s);

}  // namespace service

#endif  // VORN_SERVICE_QUOTE_H_
