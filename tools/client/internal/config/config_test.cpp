/*
 * Tests config::Load, LoadFromString, Validate and the quoting helpers. Table-driven cases write
 * their text to a file in a per-test temporary directory and load it, so they exercise readFile as
 * well as the parser. Each case compares either the exact error text or the decoded server and
 * tunnels. Further tests cover file errors, the size limit, nesting limits, garbage input, Quote,
 * keyComponent and the TOML 1.0 compliance suite listed under VORN_TESTDATA_DIR.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/quote.h"
#include "util/quote.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// Each test gets a directory of its own for the files it loads.
class ConfigTest : public testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place and creates a uniquely named directory; tmpl.data() is
  // writable since C++17. The ASSERT stops the test if creation fails.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes the directory together with every file Write put in it.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes text in binary mode, so there is no newline translation, and returns the path. The
  // stream is a temporary, so it is flushed and closed before Load opens the file.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

// Expected secret and port of one decoded tunnel; a missing key is expected as an empty string or
// 0.
struct TunnelWant {
  std::string secret_key;
  int64_t port;
};

// One Load case: input text, and either the exact expected error or the expected server and
// tunnels.
struct LoadCase {
  const char* name;
  std::string text;
  std::string load_error;  // empty: Load succeeds
  std::string server;
  std::map<std::string, TunnelWant> tunnels;
};

// Test names in ctest show the case's name, not its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Cases run in three groups: texts that load, texts whose values have the wrong type, and syntax
// errors. Errors while reading server, or a table named tunnels in any letter case, are prefixed
// "parse config file". A top-level key that fails as a tunnel is prefixed "decode tunnel [name]".
// FirstPassBeforeSecond shows that the first kind wins even when a faulty tunnel comes earlier in
// the file.
const LoadCase kLoadCases[] = {
    {"TwoTunnels",
     "server = \"203.0.113.10:7000\"\n[ssh]\nsecret_key = \"s1\"\nport = 22\n[web]\nsecret_key = \"s2\"\nport = 8080\n",
     "",
     "203.0.113.10:7000",
     {{"ssh", {"s1", 22}}, {"web", {"s2", 8080}}}},
    {"EmptyFile", "", "", "", {}},
    {"ServerBelowHeaderIsIgnoredKey", "[ssh]\nsecret_key = \"k\"\nport = 22\nserver = \"h:1\"\n", "", "",
     {{"ssh", {"k", 22}}}},
    {"InlineTableIsTunnel", "server = \"h:1\"\nssh = { secret_key = \"k\", port = 22 }\n", "", "h:1",
     {{"ssh", {"k", 22}}}},
    {"DottedKeysAreNoTunnel", "server = \"h:1\"\nssh.secret_key = \"k\"\nssh.port = 22\n", "", "h:1", {}},
    {"DottedHeaderParentIsNoTunnel", "server = \"h:1\"\n[group.ssh]\nsecret_key = \"k\"\nport = 22\n", "", "h:1", {}},
    {"ArrayOfTablesParentIsNoTunnel", "server = \"h:1\"\n[[group.ssh]]\nport = 22\n", "", "h:1", {}},
    {"ParentDeclaredLaterIsTunnel", "[a.b]\nx = 1\n[a]\nport = 1\n", "", "", {{"a", {"", 1}}}},
    {"DottedKeyInsideInlineTunnel", "ssh = { x.y = 1, port = 2 }\n", "", "", {{"ssh", {"", 2}}}},
    {"TunnelsTablesUnderTunnelsAreNoTunnel", "[tunnels.ssh]\nsecret_key = \"k\"\nport = 22\n", "", "", {}},
    {"UnknownKeysIgnored", "[ssh]\nname = \"other\"\ncolor = [1, 2]\nsub = { a = 1 }\nport = 1\n", "", "",
     {{"ssh", {"", 1}}}},
    {"KeysInOtherLetterCase", "[ssh]\nSecret_Key = \"k\"\nPORT = 22\n", "", "", {{"ssh", {"k", 22}}}},
    {"KeysFoldedLikeUnicode", "[ssh]\n\"\xC5\xBF" "ecret_\xE2\x84\xAA" "ey\" = \"k\"\n", "", "", {{"ssh", {"k", 0}}}},
    {"ServerInOtherCaseIsReadFirst", "SERVER = 5\n", "parse config file: toml: line 1 (last key \"SERVER\"): incompatible types: TOML value has type integer; destination has type string", "", {}},
    {"StringForms", "[a]\nsecret_key = 'lit'\n[b]\nsecret_key = \"\"\"\nmulti\"\"\"\n", "", "",
     {{"a", {"lit", 0}}, {"b", {"multi", 0}}}},
    {"PortAnySigned64", "[a]\nport = 9223372036854775807\n[b]\nport = -9223372036854775808\n[c]\nport = 70000\n", "",
     "", {{"a", {"", INT64_MAX}}, {"b", {"", INT64_MIN}}, {"c", {"", 70000}}}},
    {"QuotedNameIsPlainText", "[\"my tunnel\"]\nport = 1\n['x.y']\nport = 2\n", "", "",
     {{"my tunnel", {"", 1}}, {"x.y", {"", 2}}}},
    {"NonAsciiNames", "\"\xc5\xbf\" = { port = 2 }\n[\"caf\xc3\xa9\"]\nport = 1\n", "", "",
     {{"caf\xc3\xa9", {"", 1}}, {"\xc5\xbf", {"", 2}}}},
    {"TunnelsNotTableIgnoredInFirstPass", "tunnels = 5\n",
     "decode tunnel [tunnels]: toml: line 1 (last key \"tunnels\"): type mismatch for config.Tunnel: expected table but found integer",
     "", {}},

    // The texts below are byte for byte those of the documentation.
    {"PortAsString", "server = \"h:1\"\n\n[ssh]\nsecret_key = \"k\"\nport = \"22\"\n",
     "decode tunnel [ssh]: toml: line 5 (last key \"ssh.port\"): incompatible types: TOML value has type string; destination has type integer",
     "", {}},
    {"TopLevelKeyValue", "server = \"h:1\"\nlog = 5\n",
     "decode tunnel [log]: toml: line 2 (last key \"log\"): type mismatch for config.Tunnel: expected table but found integer",
     "", {}},
    {"ServerNotString", "server = 5\n",
     "parse config file: toml: line 1 (last key \"server\"): incompatible types: TOML value has type integer; destination has type string",
     "", {}},

    {"PortAsFloat", "[ssh]\nport = 22.0\n",
     "decode tunnel [ssh]: toml: line 2 (last key \"ssh.port\"): incompatible types: TOML value has type float; destination has type integer",
     "", {}},
    {"SecretKeyNotString", "[ssh]\nsecret_key = true\n",
     "decode tunnel [ssh]: toml: line 2 (last key \"ssh.secret_key\"): incompatible types: TOML value has type boolean; destination has type string",
     "", {}},
    {"PortAsTable", "[ssh]\n[ssh.port]\n",
     "decode tunnel [ssh]: toml: line 2 (last key \"ssh.port\"): incompatible types: TOML value has type table; destination has type integer",
     "", {}},
    {"InlinePortAsArray", "ssh = { port = [1] }\n",
     "decode tunnel [ssh]: toml: line 1 (last key \"ssh.port\"): incompatible types: TOML value has type array; destination has type integer",
     "", {}},
    {"ServerInOtherCaseIsAlsoTunnel", "Server = \"h:1\"\n",
     "decode tunnel [Server]: toml: line 1 (last key \"Server\"): type mismatch for config.Tunnel: expected table but found string",
     "", {}},
    {"ArrayOfTablesIsFailingTunnel", "server = \"h:1\"\n[[arr]]\nport = 1\n",
     "decode tunnel [arr]: toml: line 2 (last key \"arr\"): type mismatch for config.Tunnel: expected table but found array",
     "", {}},
    {"TunnelsTableHoldingTunnelKeys", "[tunnels]\nsecret_key = \"k\"\nport = 22\n",
     "parse config file: toml: line 2 (last key \"tunnels.secret_key\"): type mismatch for config.Tunnel: expected table but found string",
     "", {}},
    {"TunnelsTableInOtherCase", "[TUNNELS]\nport = 22\n",
     "parse config file: toml: line 2 (last key \"TUNNELS.port\"): type mismatch for config.Tunnel: expected table but found integer",
     "", {}},
    {"TunnelsTableBadPort", "[tunnels.ssh]\nport = 'x'\n",
     "parse config file: toml: line 2 (last key \"tunnels.ssh.port\"): incompatible types: TOML value has type string; destination has type integer",
     "", {}},
    {"ServerHeader", "[server]\nx = 1\n",
     "parse config file: toml: line 1 (last key \"server\"): incompatible types: TOML value has type table; destination has type string",
     "", {}},
    {"FirstPassBeforeSecond", "log = 5\nserver = 5\n",
     "parse config file: toml: line 2 (last key \"server\"): incompatible types: TOML value has type integer; destination has type string",
     "", {}},
    {"FirstFaultyTunnelInFileOrder", "[b]\nport = 'x'\n[a]\nport = 'y'\n",
     "decode tunnel [b]: toml: line 2 (last key \"b.port\"): incompatible types: TOML value has type string; destination has type integer",
     "", {}},
    {"QuotedNameInKeyPath", "[\"my \\\"t\\\"\\t\"]\nport = 1.5\n",
     "decode tunnel [my \"t\"\t]: toml: line 2 (last key \"\\\"my \\\\\\\"t\\\\\\\"\\\\t\\\".port\"): incompatible types: TOML value has type float; destination has type integer",
     "", {}},
    {"EmptyNameRejected", "[\"\"]\nport = 1\n", "decode tunnel []: empty tunnel name", "", {}},
    {"OffsetDateTime", "a = { port = 1979-05-27T07:32:00Z }\n",
     "decode tunnel [a]: toml: line 1 (last key \"a.port\"): incompatible types: TOML value has type datetime; destination has type integer",
     "", {}},
    {"LocalDateTime", "a = { port = 1979-05-27T07:32:00 }\n",
     "decode tunnel [a]: toml: line 1 (last key \"a.port\"): incompatible types: TOML value has type local datetime; destination has type integer",
     "", {}},
    {"LocalDate", "a = { port = 1979-05-27 }\n",
     "decode tunnel [a]: toml: line 1 (last key \"a.port\"): incompatible types: TOML value has type local date; destination has type integer",
     "", {}},
    {"LocalTime", "a = { port = 07:32:00 }\n",
     "decode tunnel [a]: toml: line 1 (last key \"a.port\"): incompatible types: TOML value has type local time; destination has type integer",
     "", {}},

    // Syntax errors: the reader's description after the line.
    {"Redefinition", "a = 1\na = 2\n",
     "parse config file: toml: line 2: Error while parsing key-value pair: cannot redefine existing integer 'a'", "", {}},
    {"PortOutOfRange", "[ssh]\nport = 9223372036854775808\n",
     "parse config file: toml: line 2: Error while parsing decimal integer: '9223372036854775808' is not representable in 64 bits",
     "", {}},
    {"InvalidUtf8", "server = \"h:1\"\n[ssh]\nsecret_key = \"\xff\"\n",
     "parse config file: toml: line 3: Encountered invalid utf-8 sequence", "", {}},
    {"HeaderWithoutKey", "[=a]\n",
     "parse config file: toml: line 1: Error while parsing key: expected bare key starting character or string delimiter, saw '='",
     "", {}},
};

// Combines the temporary-directory fixture with a LoadCase parameter.
class LoadTest : public ConfigTest, public testing::WithParamInterface<LoadCase> {};

// When an error is expected, only its text is compared. Otherwise the server is compared, and each
// tunnel's Name must equal its map key.
TEST_P(LoadTest, DecodesOrFailsWithText) {
  const LoadCase& c = GetParam();
  auto result = Load(Write("vorn.toml", c.text));
  if (!c.load_error.empty()) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), c.load_error);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(result->Server, c.server);
  // Copies results into TunnelWant so expected and decoded tunnels compare by value rather than
  // through shared pointers.
  std::map<std::string, TunnelWant> got;
  for (const auto& [name, tunnel] : result->Tunnels) {
    EXPECT_EQ(tunnel->Name, name);
    got[name] = {tunnel->SecretKey, tunnel->Port};
  }
  // The size check comes first so an extra decoded tunnel fails even when every expected one is
  // present.
  ASSERT_EQ(got.size(), c.tunnels.size());
  for (const auto& [name, want] : c.tunnels) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_EQ(got[name].secret_key, want.secret_key) << name;
    EXPECT_EQ(got[name].port, want.port) << name;
  }
}

// Names each instance after its case, e.g. Cases/LoadTest.DecodesOrFailsWithText/TwoTunnels. Case
// names must therefore stay letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Cases, LoadTest, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

// One Validate case: a text that must load, and Validate's first error, empty when valid.
struct ValidateCase {
  const char* name;
  std::string text;
  std::string error;  // empty: valid
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

// The cases show that Validate has no upper port bound and does not trim the secret. A server key
// placed below a table header does not count as the server. Secret is checked before port.
const ValidateCase kValidateCases[] = {
    {"Valid", "server = \"h:1\"\n[ssh]\nsecret_key = \"k\"\nport = 22\n", ""},
    {"PortAboveRangePasses", "server = \"h:1\"\n[ssh]\nsecret_key = \"k\"\nport = 70000\n", ""},
    {"BlankSecretPasses", "server = \"h:1\"\n[ssh]\nsecret_key = \"  \"\nport = 1\n", ""},
    {"EmptyFile", "", "server is required"},
    {"NoServer", "[ssh]\nsecret_key = \"k\"\nport = 22\n", "server is required"},
    {"ServerBelowHeader", "[ssh]\nsecret_key = \"k\"\nport = 22\nserver = \"h:1\"\n", "server is required"},
    {"NoTunnel", "server = \"h:1\"\n", "at least one tunnel is required"},
    {"OnlyDottedTunnel", "server = \"h:1\"\nssh.secret_key = \"k\"\nssh.port = 22\n", "at least one tunnel is required"},
    {"EmptyTable", "server = \"h:1\"\n[ssh]\n", "tunnel [ssh]: secret_key is required"},
    {"EmptySecret", "server = \"h:1\"\n[ssh]\nsecret_key = \"\"\nport = 22\n", "tunnel [ssh]: secret_key is required"},
    {"NoPort", "server = \"h:1\"\n[ssh]\nsecret_key = \"k\"\n", "tunnel [ssh]: port is required"},
    {"ZeroPort", "server = \"h:1\"\n[ssh]\nsecret_key = \"k\"\nport = 0\n", "tunnel [ssh]: port is required"},
    {"NegativePort", "server = \"h:1\"\n[ssh]\nsecret_key = \"k\"\nport = -1\n", "tunnel [ssh]: port is required"},
    {"SecretCheckedBeforePort", "server = \"h:1\"\n[ssh]\nport = 0\n", "tunnel [ssh]: secret_key is required"},
};

class ValidateTest : public ConfigTest, public testing::WithParamInterface<ValidateCase> {};

// Load must succeed first, so a failure here is a loading problem and not a Validate result. For a
// valid configuration, Validate's text is expected to be empty.
TEST_P(ValidateTest, FirstProblem) {
  const ValidateCase& c = GetParam();
  auto result = Load(Write("vorn.toml", c.text));
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(result->Validate().Text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidateTest, testing::ValuesIn(kValidateCases),
                         [](const testing::TestParamInfo<ValidateCase>& p) { return std::string(p.param.name); });

// Built directly rather than loaded, so that each tunnel fails a different check. Either message
// is accepted, so the test does not depend on which tunnel is checked first.
TEST(ValidateTest, TwoFaultyTunnelsNameOneOfThem) {
  Config config;
  config.Server = "h:1";
  config.Tunnels["a"] = std::make_shared<const Tunnel>(Tunnel{"a", "", 1});
  config.Tunnels["b"] = std::make_shared<const Tunnel>(Tunnel{"b", "k", 0});
  const std::string text = config.Validate().Text();
  EXPECT_TRUE(text == "tunnel [a]: secret_key is required" || text == "tunnel [b]: port is required") << text;
}

// Besides the text, the error's code must map to ENOENT.
TEST_F(ConfigTest, MissingFileNamesPath) {
  const std::string path = (dir_ / "missing.toml").string();
  auto result = Load(path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "read config file: open " + path + ": No such file or directory");
  EXPECT_EQ(result.error().Code(), std::errc::no_such_file_or_directory);
}

// Opening a directory read-only succeeds. The failure comes from read with EISDIR, so the text
// says read, not open.
TEST_F(ConfigTest, DirectoryIsNoFile) {
  auto result = Load(dir_.string());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "read config file: read " + dir_.string() + ": Is a directory");
}

// "# " plus 16 MiB plus a newline is 16777219 bytes, three over the limit, so the size check trips
// on the last chunk.
TEST_F(ConfigTest, HugeFileRefused) {
  const std::string path = Write("huge.toml", "# " + std::string(16 << 20, 'x') + "\n");
  auto result = Load(path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "read config file: read " + path + ": file is larger than 16 MiB");
}

// Nesting: a key of many components must fail cleanly, not overflow the
// stack; the deepest accepted forms must still load.
TEST_F(ConfigTest, DeepNesting) {
  // Joins n copies of part with sep between them, e.g. repeat("a", 3, ".") is "a.a.a".
  auto repeat = [](const std::string& part, int n, const std::string& sep) {
    std::string out;
    for (int i = 0; i < n; i++) out += (i ? sep : "") + part;
    return out;
  };
  // Each line holds 1000 nesting marks at most; together they nest deeply.
  std::string deepest = "[" + repeat("a", 999, ".") + "]\n" + repeat("b", 1000, ".") + " = [\n" +
                        repeat("[", 255, "") + repeat("]", 256, "") + "\n";
  // 500 array-of-tables headers; the i-th has i components, the last being 500 t's joined by dots.
  std::string aot;
  for (int i = 1; i <= 500; i++) aot += "[[" + repeat("t", i, ".") + "]]\n";
  // Both texts must load or fail only as a tunnel; a syntax or nesting error fails the test.
  for (const std::string& text : {deepest, aot}) {
    auto result = LoadFromString(text);
    EXPECT_TRUE(result.ok() || result.error().Text().rfind("decode tunnel [", 0) == 0) << result.error().Text();
  }
  // Each text far exceeds 1000 nesting marks on one line and must fail as a syntax error with a
  // line number, not crash or overflow the stack.
  const std::string too_deep[] = {
      repeat("a", 100000, ".") + " = 1\n",
      "[" + repeat("a", 100000, ".") + "]\n",
      "x = 1\na = " + repeat("{b=", 2000, "") + "1" + repeat("}", 2000, "") + "\n",
  };
  for (const std::string& text : too_deep) {
    auto result = LoadFromString(text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text().rfind("parse config file: toml: line ", 0), 0u) << result.error().Text();
  }
  EXPECT_EQ(LoadFromString("x = 1\n" + repeat("a", 1002, ".") + " = 1\n").error().Text(),
            "parse config file: toml: line 2: nesting too deep: more than 1000 of '.', '[' and '{' on one line");
  auto arrays = LoadFromString("a = " + repeat("[", 300, "") + repeat("]", 300, "") + "\n");
  EXPECT_EQ(arrays.error().Text().rfind("parse config file: toml: line 1: ", 0), 0u) << arrays.error().Text();
}

// Bytes that are no TOML at all fail as syntax errors.
TEST(LoadFromStringTest, GarbageIsSyntaxError) {
  // Each input is ill-formed TOML or ill-formed UTF-8. Embedded NULs need the length constructor,
  // as in std::string("a = 1\0b = 2\n", 12), so the bytes after the NUL are kept.
  const std::string inputs[] = {
      std::string("a = 1\0b = 2\n", 12), "\xef\xbb\xbf\xef\xbb\xbf", "\xc0\xaf = 1", "[a]\n[a]\n", "a = \"\n",
      "[[]]", "a = {", std::string(1, '\0'), "=", "[a.]", "\"\\ud800\" = 1", "a = 1\xc3\xa9", "[a \xc5\xbf]",
      "a = 1 \xe1\x90\x80", "\xef\xb0\x80 = 1",
  };
  for (const std::string& text : inputs) {
    auto result = LoadFromString(text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().Text().rfind("parse config file: toml: line ", 0), 0u) << result.error().Text();
  }
}

TEST(QuoteTest, Texts) {
  const std::pair<std::string, std::string> cases[] = {
      {"ssh.port", "\"ssh.port\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", "\"\\u0085\\u00a0\\u2028\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // an overlong form
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(util::Quote(in), want);
}

TEST(QuoteTest, KeyComponents) {
  EXPECT_EQ(keyComponent("ssh_web-2"), "ssh_web-2");
  EXPECT_EQ(keyComponent(""), "\"\"");
  EXPECT_EQ(keyComponent("my tunnel"), "\"my tunnel\"");
  EXPECT_EQ(keyComponent("a.b"), "\"a.b\"");
  EXPECT_EQ(keyComponent(std::string("q\"\\\t\x01", 5)), "\"q\\\"\\\\\\t\\u0001\"");
  EXPECT_EQ(keyComponent("\xc3\xa9"), "\"\xc3\xa9\"");
}

// The TOML 1.0 compliance suite: invalid documents are syntax errors; valid
// ones load or fail only as tunnels (their top-level keys are taken for
// tunnels); none may crash.
// "parse config file: toml: line N: ...", as opposed to a decoding error
// ("... line N (last key ...): ...") or one of a tunnel.
bool IsSyntaxError(const util::Error& err) {
  const std::string text = err.Text();
  const std::string prefix = "parse config file: toml: line ";
  if (text.rfind(prefix, 0) != 0) return false;
  // end is the first non-digit after the prefix. The line number must be non-empty, must not start
  // with 0, and must be followed directly by ": " rather than " (last key", which marks a decoding
  // error.
  const size_t end = text.find_first_not_of("0123456789", prefix.size());
  return end > prefix.size() && text[prefix.size()] != '0' && end != std::string::npos &&
         text.compare(end, 2, ": ") == 0;
}

// Reads the suite's file list and keeps entries under prefix that end in .toml. A missing list
// yields an empty vector, which the count assertions in the tests catch.
std::vector<std::string> SuiteFiles(const std::string& prefix) {
  std::ifstream list(std::string(VORN_TESTDATA_DIR) + "/toml/files-toml-1.0.0");
  std::vector<std::string> files;
  for (std::string line; std::getline(list, line);) {
    // size() > 5 excludes an entry that is only ".toml".
    if (line.rfind(prefix, 0) == 0 && line.size() > 5 && line.substr(line.size() - 5) == ".toml") files.push_back(line);
  }
  return files;
}

std::string SuitePath(const std::string& name) { return std::string(VORN_TESTDATA_DIR) + "/toml/" + name; }

// The count floor keeps an empty or truncated list from passing with nothing tested.
TEST(TomlSuiteTest, InvalidFilesAreSyntaxErrors) {
  const auto files = SuiteFiles("invalid/");
  ASSERT_GT(files.size(), 400u);
  for (const std::string& name : files) {
    auto result = Load(SuitePath(name));
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_TRUE(IsSyntaxError(result.error())) << name << ": " << result.error().Text();
  }
}

// A valid document may still fail, because its top-level keys are decoded as tunnels. Only a
// syntax error fails the test.
TEST(TomlSuiteTest, ValidFilesParse) {
  const auto files = SuiteFiles("valid/");
  ASSERT_GT(files.size(), 150u);
  for (const std::string& name : files) {
    auto result = Load(SuitePath(name));
    EXPECT_TRUE(result.ok() || !IsSyntaxError(result.error())) << name << ": " << result.error().Text();
  }
}

}  // namespace
}  // namespace config
