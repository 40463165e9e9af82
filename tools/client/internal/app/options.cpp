/*
 * Parses the command line by hand: words starting with "-" are read as flags until the first other
 * word or "--". Only c, with its value after "=" or in the next word, and the help names h and
 * help are known. An error gives its message plus the usage with status 2; help gives the usage
 * alone with status 0.
 */
#include "app/options.h"

#include <string_view>

namespace app {

std::string UsageText(const std::string& program) {
  return "Usage of " + program + ":\n  -c string\n    \tconfig file path (default \"" +
         std::string(kDefaultConfigPath) + "\")\n";
}

ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args) {
  ParseOutcome out;
  auto fail = [&](const std::string& message) {
    out.ok = false;
    out.exit_status = 2;
    out.stderr_text = message + "\n" + UsageText(program);
    return out;
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // A lone "-" or an empty word is positional and ends the flags there.
    if (word.size() < 2 || word[0] != '-') break;  // positional, or exactly "-"
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(word).substr(dashes);
    // A third dash or a leading "=" is rejected, as in "---c" or "-=c".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    ++i;

    bool has_value = false;
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name != "c") {
      if (name == "h" || name == "help") {
        out.ok = false;
        out.exit_status = 0;
        out.stderr_text = UsageText(program);
        return out;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -c");
      // The next word is taken whatever it holds, so "-c -x" sets the path to "-x".
      value = args[i++];
    }
    out.options.config_path = std::string(value);
  }
  out.options.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  out.ok = true;
  return out;
}

}  // namespace app
