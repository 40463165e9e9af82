/*
 * Checks the quoting functions against exact expected strings, and checks that an embedded NUL, a
 * trailing backslash and a line break are refused.
 */
#include "service/quote.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(QuoteTest, ShellQuoteWrapsEverySingleQuote) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("it's $x"), "'it'\\''s $x'");
}

TEST(QuoteTest, SystemdForms) {
  EXPECT_EQ(SystemdExecPath("/opt/a b/c%d").value(), "/opt/a\\x20b/c%%d");
  EXPECT_EQ(SystemdConditionPath("/opt/a b/c%d").value(), "/opt/a b/c%%d");
  // The newline becomes \x0a inside the quotes, while ';' stays literal.
  EXPECT_EQ(SystemdArgument("a \"b\" \\ $X %i\n;").value(), "\"a \\\"b\\\" \\\\ $$X %%i\\x0a;\"");
  EXPECT_FALSE(SystemdArgument(std::string("a\0b", 3)).ok());
  EXPECT_EQ(SystemdText("50% done").value(), "50%% done");
  EXPECT_FALSE(SystemdText("ends in \\").ok());
  EXPECT_FALSE(SystemdText("two\nlines").ok());
}

}  // namespace
}  // namespace service
