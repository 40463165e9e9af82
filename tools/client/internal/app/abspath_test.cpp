/*
 * Checks path cleaning against tables of inputs and expected results, and once against the real
 * working directory, where only the leading slash and the ending are known in advance.
 */
#include "app/abspath.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(AbsPath, JoinsAndCleansLexically) {
  struct Case {
    std::string path, cwd, want;
  } cases[] = {
      {"config.toml", "/home/u", "/home/u/config.toml"},
      {"", "/home/u", "/home/u"},
      {"./a//b/", "/w", "/w/a/b"},
      {"../x.toml", "/w/sub", "/w/x.toml"},
      {"../../../x", "/w", "/x"},
      {"/etc/../etc/./vorn//c.toml", "/ignored", "/etc/vorn/c.toml"},
      {"/", "/w", "/"},
      {"/..", "/w", "/"},
      {"link/../c.toml", "/w", "/w/c.toml"},  // symlinks are not resolved
      {"a b/\"q\".toml", "/w", "/w/a b/\"q\".toml"},
  };
  for (const auto& c : cases) {
    // The message names the path and directory so the failing row can be found.
    EXPECT_EQ(AbsPath(c.path, c.cwd), c.want) << c.path << " in " << c.cwd;
  }
}

TEST(CleanPath, RelativePathsKeepLeadingDotDot) {
  EXPECT_EQ(CleanPath("../a/../../b"), "../../b");
  EXPECT_EQ(CleanPath("a/.."), ".");
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(AbsPath, UsesWorkingDirectory) {
  auto got = AbsPath("x.toml");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The 7 characters of "/x.toml" are the only fixed tail; the rest depends on where the test
  // runs.
  EXPECT_EQ(got.value().front(), '/');
  EXPECT_EQ(got.value().substr(got.value().size() - 7), "/x.toml");
}

}  // namespace
}  // namespace app
