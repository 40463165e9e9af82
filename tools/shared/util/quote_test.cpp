#include "util/quote.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(QuoteTest, EscapesWhatCannotBePrinted) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"/etc/init.d/vorn-client", "\"/etc/init.d/vorn-client\""},
      {"a\"b\\c\nd\te\x01", "\"a\\\"b\\\\c\\nd\\te\\x01\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays as it is
      {"\xff", "\"\\xff\""},                 // a byte that is not UTF-8
      {"\xc2\xa0", "\"\\u00a0\""},          // a no-break space is not printable
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace util
