// The decoder against the public JSON parsing conformance corpus: every y_
// file is one well-formed value, every n_ file is not. The i_ files are ours
// to decide, by the decoding rules:
//  - numbers of any size or precision are well-formed (only an integer
//    field checks a range, and these are not integers in range anyway);
//  - invalid UTF-8 and lone surrogates inside strings are well-formed and
//    decode to U+FFFD;
//  - 500 nested arrays are within the nesting limit;
//  - a byte order mark, UTF-16 text and NUL bytes outside strings are not
//    JSON whitespace or values, so those files are rejected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "msg/json.h"

namespace msg {
namespace {

using ::testing::StartsWith;

const std::set<std::string> kRejectedImplementationDefined = {
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "i_structure_UTF-8_BOM_empty_object.json",
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(JsonConformanceTest, CorpusFiles) {
  const std::filesystem::path dir = std::filesystem::path(VORN_TESTDATA_DIR) / "json-parsing";
  int y = 0, n = 0, i = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    const std::string text = ReadFile(entry.path());
    bool want;
    switch (name[0]) {
      case 'y': want = true; ++y; break;
      case 'n': want = false; ++n; break;
      case 'i': want = kRejectedImplementationDefined.count(name) == 0; ++i; break;
      default: continue;
    }
    EXPECT_EQ(Valid(text), want) << name;

    // Decoding into a record agrees: well-formed non-objects fail on type,
    // malformed text fails on syntax.
    Pong rec;
    util::Error err = Decode(text, rec);
    if (!want) {
      EXPECT_FALSE(err.ok()) << name;
      EXPECT_THAT(err.Text(), ::testing::Not(StartsWith("json: cannot unmarshal"))) << name;
    } else if (!err.ok()) {
      EXPECT_THAT(err.Text(), StartsWith("json: cannot unmarshal")) << name;
    }
  }
  // The whole corpus was there.
  EXPECT_EQ(y, 95);
  EXPECT_EQ(n, 188);
  EXPECT_EQ(i, 35);
}

}  // namespace
}  // namespace msg
