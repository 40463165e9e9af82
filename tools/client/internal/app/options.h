// The command line: one option, -c, then the command word.
//
// Hand-written because the accepted forms (-c v, -c=v, --c v, --c=v, last one
// wins, stop at the first positional word or after "--"), the three error
// texts, the usage text and the exit statuses are fixed to the byte, and no
// C++ option library reproduces them.
#ifndef VORN_APP_OPTIONS_H_
#define VORN_APP_OPTIONS_H_

#include <string>
#include <vector>

namespace app {

inline constexpr const char* kDefaultConfigPath = "config.toml";

struct Options {
  std::string config_path = kDefaultConfigPath;
  std::vector<std::string> positional;  // words after the options
};

struct ParseOutcome {
  bool ok = false;
  Options options;     // when ok
  int exit_status = 0;  // when not ok: 0 for a usage request, 2 for an error
  std::string stderr_text;  // when not ok: what to print on standard error
};

// Parses args (the words after the program name). program is the name the
// process was invoked by, for the usage text.
ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args);

std::string UsageText(const std::string& program);

}  // namespace app

#endif  // VORN_APP_OPTIONS_H_
