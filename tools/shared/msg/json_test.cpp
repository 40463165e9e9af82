/*
 * Tests the msg JSON codec case by case: Marshal against exact expected bytes, Decode against
 * accepted bodies and against rejected ones with their full error text, failure leaving a record
 * untouched, encode-then-decode round trips, the nesting limit of Valid, and the type byte of each
 * record. Each case holds its expected record as a Message, and std::visit turns that into the
 * concrete record type, so one table can drive every per-record overload. Expected strings are
 * compared whole, so any change to member order, escaping or error wording must be made in these
 * tables too.
 */
#include "msg/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace msg {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One Marshal expectation. message is a Message so that a single table can mix every record type,
// and want is the whole body, byte for byte.
struct EncodeCase {
  const char* name;
  Message message;
  std::string want;
};

TEST(MarshalTest, BodiesAreByteExact) {
  // full gives every Login field a non-empty value, so the body holds all twelve members; a field
  // left at "" or 0 would be dropped from the output.
  Login full{.Version = "1.0", .Hostname = "h", .Os = "linux", .Arch = "amd64", .User = "u",
             .PrivilegeKey = "k", .Name = "web", .Timestamp = 1700000000, .RunID = "r",
             .Metas = {{"m", "v"}}, .PoolCount = 2, .Port = 3};
  const EncodeCase cases[] = {
      {"ping timestamp only", Ping{.Timestamp = 42}, R"({"timestamp":42})"},
      {"empty Login", Login{}, "{}"},
      {"empty LoginResp", LoginResp{}, "{}"},
      {"empty Ping", Ping{}, "{}"},
      {"empty Pong", Pong{}, "{}"},
      {"empty NewWorkConn", NewWorkConn{}, "{}"},
      {"empty StartWorkConn", StartWorkConn{}, "{}"},
      {"html characters", Login{.Name = "a<1>&b"}, R"({"name":"a\u003c1\u003e\u0026b"})"},
      {"tab, 0x01, DEL, 0xFF", Login{.Name = "\t\x01\x7f\xff"}, "{\"name\":\"\\t\\u0001\x7f\\ufffd\"}"},
      {"short escapes and solidus", Pong{.Error = "\"\\\b\f\n\r\x1f/"}, R"({"error":"\"\\\b\f\n\r\u001f/"})"},
      {"line and paragraph separators", Pong{.Error = "\u2028\u2029"}, R"({"error":"\u2028\u2029"})"},
      {"valid non-ASCII unchanged", Pong{.Error = "\u00e9\u20ac\U0001F600"}, "{\"error\":\"\u00e9\u20ac\U0001F600\"}"},
      {"one escape per invalid byte", Pong{.Error = "\xe2\x82x\xed\xa0\x80\xc0\x80\xf4\x90\x80\x80"},
       R"({"error":"\ufffd\ufffdx\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"})"},
      {"metas sorted in field order", Login{.Name = "n", .Metas = {{"b", "2"}, {"a", "1"}}, .PoolCount = 1},
       R"({"name":"n","metas":{"a":"1","b":"2"},"pool_count":1})"},
      {"metas sorted by unsigned bytes", Login{.Metas = {{"\xc3\xa9", "x"}, {"z", "y"}}},
       "{\"metas\":{\"z\":\"y\",\"\xc3\xa9\":\"x\"}}"},
      {"every Login field in order", full,
       R"({"version":"1.0","hostname":"h","os":"linux","arch":"amd64","user":"u","privilege_key":"k",)"
       R"("name":"web","timestamp":1700000000,"run_id":"r","metas":{"m":"v"},"pool_count":2,"port":3})"},
      {"negative integers", Login{.Timestamp = std::numeric_limits<int64_t>::min(), .Port = -1},
       R"({"timestamp":-9223372036854775808,"port":-1})"},
      {"every LoginResp field", LoginResp{.Version = "v", .RunID = "r", .Error = "e"},
       R"({"version":"v","run_id":"r","error":"e"})"},
      {"every NewWorkConn field", NewWorkConn{.RunID = "r", .PrivilegeKey = "k", .Name = "n", .Timestamp = 7},
       R"({"run_id":"r","privilege_key":"k","name":"n","timestamp":7})"},
      {"every StartWorkConn field",
       StartWorkConn{.ProxyName = "p", .SrcAddr = "1.2.3.4", .DstAddr = "d", .SrcPort = 65535, .DstPort = 1,
                     .Error = "e"},
       R"({"proxy_name":"p","src_addr":"1.2.3.4","dst_addr":"d","src_port":65535,"dst_port":1,"error":"e"})"},
  };
  // Each case is encoded twice, once through the Message overload and once through the concrete
  // record's overload chosen by std::visit, so both entry points must give identical bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.message), c.want) << c.name;
    std::visit([&](const auto& r) { EXPECT_EQ(Marshal(r), c.want) << c.name; }, c.message);
  }
}

// Decodes body into a new record of want's type; error empty means success.
struct DecodeCase {
  const char* name;
  std::string body;
  // want fixes the record type to decode into; in a failing case only its type matters, because
  // the record must stay empty.
  Message want;
  std::string error;
};

void RunDecodeCases(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    std::visit(
        [&](const auto& want) {
          using Record = std::decay_t<decltype(want)>;
          // got starts default-constructed, so in a failing case comparing it with Record{} checks
          // that Decode wrote nothing into out.
          Record got;
          util::Error err = Decode(c.body, got);
          if (c.error.empty()) {
            EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
            EXPECT_TRUE(got == want) << c.name;
          } else {
            EXPECT_EQ(err.Text(), c.error) << c.name;
            EXPECT_TRUE(got == Record{}) << c.name;
          }
        },
        c.want);
  }
}

// Where a decoded value equals the field's default, the expected record leaves the field unset:
// dst_port 0 and -0 both decode to 0. In the same way, "near miss is unknown" expects an empty
// record.
TEST(DecodeTest, AcceptedBodies) {
  const std::string fffd = "\xef\xbf\xbd";
  RunDecodeCases({
      {"key in capitals, unknown array member", R"({"RUN_ID":"x","extra":[1,{"a":[null,true]}]})",
       LoginResp{.RunID = "x"}, ""},
      {"null", "null", LoginResp{}, ""},
      {"null inside whitespace", " \t\r\nnull\n", Pong{}, ""},
      {"empty object", "{}", StartWorkConn{}, ""},
      {"whitespace everywhere", " { \"error\" :\t\"x\" ,\n\"run_id\":\"y\" }\r\n", LoginResp{.RunID = "y", .Error = "x"},
       ""},
      {"mixed case key", R"({"eRRor":"a"})", Pong{.Error = "a"}, ""},
      {"escaped key matches exactly", R"({"\u0065rror":"a"})", Pong{.Error = "a"}, ""},
      {"long s folds onto s", R"({"\u017frc_port":1})", StartWorkConn{.SrcPort = 1}, ""},
      {"near miss is unknown", R"({"error ":"a","src-port":1})", StartWorkConn{}, ""},
      {"duplicate: last wins", R"({"error":"a","error":"b"})", Pong{.Error = "b"}, ""},
      {"duplicate in other case: last wins", R"({"error":"a","ERROR":"b"})", Pong{.Error = "b"}, ""},
      {"null member leaves the field", R"({"error":"a","error":null,"src_port":null})", StartWorkConn{.Error = "a"},
       ""},
      {"unknown members of every kind", R"({"a":{},"b":[],"c":"s","d":-1.5e+3,"e":true,"f":false,"g":null})",
       Pong{}, ""},
      {"escapes", R"({"error":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"})",
       Pong{.Error = "\"\\/\b\f\n\r\t\u00e9\u20ac\U0001F600"}, ""},
      {"unpaired surrogates", R"({"error":"\ud800x\udc00\ud800\u0041\ud800\ud800\udc00"})",
       Pong{.Error = fffd + "x" + fffd + fffd + "A" + fffd + "\U00010000"}, ""},
      {"invalid UTF-8 bytes", "{\"error\":\"\xff\xe2\x82x\xed\xa0\x80\"}",
       Pong{.Error = fffd + fffd + fffd + "x" + fffd + fffd + fffd}, ""},
      {"valid UTF-8 kept", "{\"error\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}",
       Pong{.Error = "\u00e9\u20ac\U0001F600"}, ""},
      {"port range ends", R"({"src_port":65535,"dst_port":0})", StartWorkConn{.SrcPort = 65535}, ""},
      {"minus zero is zero", R"({"src_port":-0})", StartWorkConn{}, ""},
      {"int64 range ends", R"({"timestamp":-9223372036854775808,"port":9223372036854775807})",
       Login{.Timestamp = std::numeric_limits<int64_t>::min(), .Port = std::numeric_limits<int64_t>::max()}, ""},
      {"metas: duplicates, last wins", R"({"metas":{"b":"2","a":"1","a":"3"}})",
       Login{.Metas = {{"a", "3"}, {"b", "2"}}}, ""},
      {"metas merge across members", R"({"metas":{"a":"1"},"Metas":{"b":"2"}})",
       Login{.Metas = {{"a", "1"}, {"b", "2"}}}, ""},
      {"metas null", R"({"metas":null})", Login{}, ""},
  });
}

TEST(DecodeTest, RejectedBodies) {
  // deep is an object holding 1000 nested arrays, 1001 levels in all. The object's '{' is at
  // offset 0 and the arrays open at offsets 5 to 1004, so the one at 1004 is level 1001, the first
  // past kMaxDepth, and that is the offset the expected error names.
  const std::string deep = "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  // A type error quotes the number as written (1e2, 80.5, 1.0); past 32 characters it is cut to
  // the first 32 followed by "...", as the 40-nine case shows. In "syntax error beats type error",
  // "80" would be a type error, but the stray '}' at offset 17 is reported because the whole body
  // is checked for syntax first.
  RunDecodeCases({
      {"src_port 70000", R"({"src_port":70000})", StartWorkConn{},
       "json: cannot unmarshal number 70000 into field src_port of type uint16"},
      {"src_port -1", R"({"src_port":-1})", StartWorkConn{},
       "json: cannot unmarshal number -1 into field src_port of type uint16"},
      {"src_port 80.5", R"({"src_port":80.5})", StartWorkConn{},
       "json: cannot unmarshal number 80.5 into field src_port of type uint16"},
      {"src_port \"80\"", R"({"src_port":"80"})", StartWorkConn{},
       "json: cannot unmarshal string into field src_port of type uint16"},
      {"src_port 1e2", R"({"SRC_PORT":1e2})", StartWorkConn{},
       "json: cannot unmarshal number 1e2 into field src_port of type uint16"},
      {"int64 overflow", R"({"timestamp":9223372036854775808})", Ping{},
       "json: cannot unmarshal number 9223372036854775808 into field timestamp of type int64"},
      {"int64 fraction", R"({"timestamp":1.0})", Ping{},
       "json: cannot unmarshal number 1.0 into field timestamp of type int64"},
      {"long number shortened", "{\"timestamp\":" + std::string(40, '9') + "}", Ping{},
       "json: cannot unmarshal number " + std::string(32, '9') + "... into field timestamp of type int64"},
      {"string field gets number", R"({"error":1})", Pong{},
       "json: cannot unmarshal number into field error of type string"},
      {"string field gets bool", R"({"error":true})", Pong{},
       "json: cannot unmarshal bool into field error of type string"},
      {"string field gets object", R"({"error":{"a":"b"}})", Pong{},
       "json: cannot unmarshal object into field error of type string"},
      {"first type error wins", R"({"error":[],"src_port":-1})", StartWorkConn{},
       "json: cannot unmarshal array into field error of type string"},
      {"metas array", R"({"metas":[]})", Login{},
       "json: cannot unmarshal array into field metas of type map of strings"},
      {"metas number value", R"({"metas":{"a":1}})", Login{},
       "json: cannot unmarshal number into field metas of type map of strings"},
      {"metas null value", R"({"metas":{"a":null}})", Login{},
       "json: cannot unmarshal null into field metas of type map of strings"},
      {"array", "[]", LoginResp{}, "json: cannot unmarshal array into record LoginResp"},
      {"string", R"("x")", Pong{}, "json: cannot unmarshal string into record Pong"},
      {"number", "1", StartWorkConn{}, "json: cannot unmarshal number into record StartWorkConn"},
      {"true", "true", Pong{}, "json: cannot unmarshal bool into record Pong"},
      {"two objects", "{}{}", LoginResp{}, "json: invalid character '{' after top-level value"},
      {"trailing garbage", "null x", LoginResp{}, "json: invalid character 'x' after top-level value"},
      {"empty body", "", Pong{}, "json: unexpected end of input"},
      {"only whitespace", " \t\r\n", Pong{}, "json: unexpected end of input"},
      {"syntax error beats type error", R"({"src_port":"80",})", StartWorkConn{},
       "json: invalid character '}' at offset 17"},
      {"control byte in string", "{\"error\":\"a\x01\"}", Pong{}, "json: invalid byte 0x01 at offset 11"},
      {"unknown escape", R"({"error":"\x"})", Pong{}, "json: invalid character 'x' at offset 11"},
      {"short unicode escape", R"({"error":"\u12"})", Pong{}, "json: invalid character '\"' at offset 14"},
      {"unterminated string", R"({"error":"a)", Pong{}, "json: unexpected end of input"},
      {"single quotes", "{'error':'a'}", Pong{}, "json: invalid character ''' at offset 1"},
      {"leading zero", R"({"src_port":01})", StartWorkConn{}, "json: invalid character '1' at offset 13"},
      {"byte order mark", "\xef\xbb\xbf{}", Pong{}, "json: invalid byte 0xef at offset 0"},
      {"nesting too deep", deep, Pong{}, "json: nesting deeper than 1000 levels at offset 1004"},
  });
}

// Both failures come after src_addr has been read: one is a uint16 range error, the other a syntax
// error. Neither may leave "new" behind in the record.
TEST(DecodeTest, FailureLeavesRecordUnchanged) {
  StartWorkConn rec{.SrcAddr = "keep", .SrcPort = 7};
  EXPECT_FALSE(Decode(R"({"src_addr":"new","src_port":70000})", rec).ok());
  EXPECT_FALSE(Decode(R"({"src_addr":"new",)", rec).ok());
  EXPECT_EQ(rec, (StartWorkConn{.SrcAddr = "keep", .SrcPort = 7}));
  // Missing members keep what was there; present ones replace it.
  ASSERT_TRUE(Decode(R"({"src_addr":"new"})", rec).ok());
  EXPECT_EQ(rec, (StartWorkConn{.SrcAddr = "new", .SrcPort = 7}));
}

TEST(DecodeTest, RoundTripsEveryRecord) {
  // Each record carries something the encoder escapes or must keep exactly, such as <&>, U+2028, a
  // 0x01 byte, a newline, quotes or a negative timestamp. The decoder must undo every such form to
  // give back an equal record.
  const Message records[] = {
      Login{.Version = "1", .Hostname = "h\u00e9", .Name = "<&>", .Timestamp = -5, .Metas = {{"k", "\u2028"}},
            .Port = 9},
      LoginResp{.Version = "v", .RunID = "r", .Error = "e\n"},
      Ping{.PrivilegeKey = "\x01", .Timestamp = 42},
      Pong{.Error = "\"quoted\""},
      NewWorkConn{.RunID = "r", .PrivilegeKey = "k", .Name = "n", .Timestamp = 1},
      StartWorkConn{.ProxyName = "p", .SrcAddr = "a", .DstAddr = "d", .SrcPort = 1, .DstPort = 65535, .Error = "e"},
  };
  for (const Message& m : records) {
    std::visit(
        [&](const auto& want) {
          std::decay_t<decltype(want)> got;
          ASSERT_TRUE(Decode(Marshal(want), got).ok()) << Marshal(want);
          EXPECT_TRUE(got == want) << Marshal(want);
        },
        m);
  }
}

TEST(ValidTest, NestingLimit) {
  // Exactly kMaxDepth nested arrays pass and one more fails, so the limit is inclusive.
  EXPECT_TRUE(Valid(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
  EXPECT_FALSE(Valid(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')));
  // Deep hostile input fails without recursing past the limit.
  EXPECT_FALSE(Valid(std::string(100000, '[')));
  // 5000 repetitions of {"a":[ open 10000 levels that alternate objects and arrays, so the depth
  // guard is exercised through both container kinds, not arrays alone.
  std::string objects;
  for (int i = 0; i < 5000; ++i) objects += "{\"a\":[";
  EXPECT_FALSE(Valid(objects));
}

// Pins the byte TypeOf returns for each record and the value of TypeReqWorkConn, so a change to
// any of them shows up here.
TEST(TypeOfTest, TypeBytes) {
  EXPECT_EQ(TypeOf(Login{}), 'o');
  EXPECT_EQ(TypeOf(LoginResp{}), '1');
  EXPECT_EQ(TypeOf(Ping{}), 'h');
  EXPECT_EQ(TypeOf(Pong{}), '4');
  EXPECT_EQ(TypeOf(NewWorkConn{}), 'w');
  EXPECT_EQ(TypeOf(StartWorkConn{}), 's');
  EXPECT_EQ(TypeReqWorkConn, 'r');
}

}  // namespace
}  // namespace msg
