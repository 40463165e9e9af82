/*
 * Pins the parser's results byte for byte: accepted forms with the resulting path and leftover
 * words, and rejected forms with their exit status and exact standard-error text, all under the
 * program name "./vorn-client".
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace app {
namespace {

// The usage text expected for "./vorn-client", appended to every rejected case's message.
const std::string kUsage =
    "Usage of ./vorn-client:\n  -c string\n    \tconfig file path (default \"config.toml\")\n";

struct Accepted {
  std::vector<std::string> args;
  std::string config;
  std::vector<std::string> positional;
};

TEST(ParseOptions, AcceptedForms) {
  // Each row gives the arguments, the expected path and the words left over; the first positional
  // word ends option parsing, so "install -c a.toml" keeps the default path.
  const Accepted cases[] = {
      {{}, "config.toml", {}},
      {{"-c", "a.toml"}, "a.toml", {}},
      {{"-c=a.toml"}, "a.toml", {}},
      {{"--c", "a.toml"}, "a.toml", {}},
      {{"--c=a.toml"}, "a.toml", {}},
      {{"-c="}, "", {}},
      {{"-c", "-x"}, "-x", {}},  // a value may begin with a dash
      {{"-c", "a", "-c", "b"}, "b", {}},  // the last value counts
      {{"-c=x=y"}, "x=y", {}},
      {{"install", "-c", "a.toml"}, "config.toml", {"install", "-c", "a.toml"}},
      {{"-c", "a", "status", "extra"}, "a", {"status", "extra"}},
      {{"--", "-c", "a"}, "config.toml", {"-c", "a"}},
      {{"-", "run"}, "config.toml", {"-", "run"}},
      {{""}, "config.toml", {""}},
  };
  for (const auto& c : cases) {
    // Names the arguments in each failure, since all rows share one test.
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseOutcome out = ParseOptions("./vorn-client", c.args);
    ASSERT_TRUE(out.ok) << out.stderr_text;
    EXPECT_EQ(out.options.config_path, c.config);
    EXPECT_EQ(out.options.positional, c.positional);
  }
}

struct Rejected {
  std::vector<std::string> args;
  int status;
  std::string text;
};

TEST(ParseOptions, ErrorsAndHelp) {
  // Each row gives the arguments, exit status and full standard-error text; flags are read in
  // order, so "-x -h" fails on -x before help is seen.
  const Rejected cases[] = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--verbose=1"}, 2, "flag provided but not defined: -verbose\n" + kUsage},
      {{"-C", "a"}, 2, "flag provided but not defined: -C\n" + kUsage},
      {{"-c"}, 2, "flag needs an argument: -c\n" + kUsage},
      {{"-c", "a", "--c"}, 2, "flag needs an argument: -c\n" + kUsage},
      {{"---c"}, 2, "bad flag syntax: ---c\n" + kUsage},
      {{"-=c"}, 2, "bad flag syntax: -=c\n" + kUsage},
      {{"--=x"}, 2, "bad flag syntax: --=x\n" + kUsage},
      {{"-x", "-h"}, 2, "flag provided but not defined: -x\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseOutcome out = ParseOptions("./vorn-client", c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.exit_status, c.status);
    EXPECT_EQ(out.stderr_text, c.text);
  }
}

}  // namespace
}  // namespace app
