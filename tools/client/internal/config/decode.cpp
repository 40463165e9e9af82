// Decoding of the configuration's TOML text into a Config.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/quote.h"

// Debug builds of toml++ assert on some malformed input (a header such as
// "[=a]") before reporting it as the syntax error it is. The file comes from
// outside and must never abort the process, so the parser runs without them.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

namespace config {
namespace {

// toml++ frees nested tables recursively, so a key of some ten thousand
// components ("a.a.a...") overflows the stack when the document is dropped.
// Every level of nesting is opened by a '.', '[' or '{' on the line of the
// header, key or inline table that creates it (none of them may span lines;
// arrays that span lines stop at toml++'s own limit of 256 levels), so a bound
// on those characters per line bounds the depth. Real files stay far below.
constexpr size_t kMaxNestingMarksPerLine = 1000;

util::Error checkNesting(std::string_view text) {
  size_t line = 1;
  size_t marks = 0;
  for (char c : text) {
    if (c == '\n') {
      line++;
      marks = 0;
    } else if ((c == '.' || c == '[' || c == '{') && ++marks > kMaxNestingMarksPerLine) {
      return util::Error::New("toml: line " + std::to_string(line) + ": nesting too deep: more than " +
                              std::to_string(kMaxNestingMarksPerLine) + " of '.', '[' and '{' on one line");
    }
  }
  return {};
}

// The path of key components being decoded, for error texts.
using KeyPath = std::vector<std::string_view>;

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

struct Entry {
  const toml::key* key;
  const toml::node* value;
};

// Where an entry was declared: its own header for a table that has one, its
// key otherwise. (A table's key keeps the place where the name first appeared,
// which for "[a.b]" followed by "[a]" is the earlier header.)
toml::source_position declaredAt(const Entry& e) {
  if (const auto* t = e.value->as_table(); t && !t->is_inline()) return t->source().begin;
  return e.key->source().begin;
}

// The entries of a table in file order; toml++ keeps them sorted by name.
std::vector<Entry> inFileOrder(const toml::table& table) {
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) entries.push_back({&key, &value});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return before(declaredAt(a), declaredAt(b)); });
  return entries;
}

// True for a table that only exists as the parent of a dotted key or of a
// dotted header. toml++ does not mark those, but leaves a trace: a table made
// for a dotted key (ssh.port = 22) carries the source region of its key, and
// one made for a dotted header ([group.ssh]) carries that header's region,
// which then also holds the key of one of its children. A table with a header
// of its own, or an inline table, has neither.
bool declaredImplicitly(const toml::key& key, const toml::table& table) {
  if (table.is_inline()) return false;
  const toml::source_region& region = table.source();
  if (region.begin == key.source().begin && region.end == key.source().end) return true;
  for (const auto& [child, value] : table) {
    const toml::source_position at = child.source().begin;
    if (!before(at, region.begin) && !before(region.end, at)) return true;
  }
  return false;
}

// Reads one rune of key, folded by Unicode simple case folding as far as the
// letters of member keys go: ASCII letters, and the two non-ASCII letters that
// fold onto them, long s (U+017F) and the Kelvin sign (U+212A).
char32_t nextFolded(std::string_view& key) {
  if (key.substr(0, 2) == "\xC5\xBF") {
    key.remove_prefix(2);
    return U's';
  }
  if (key.substr(0, 3) == "\xE2\x84\xAA") {
    key.remove_prefix(3);
    return U'k';
  }
  const auto c = static_cast<unsigned char>(key[0]);
  key.remove_prefix(1);
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

bool equalFold(std::string_view key, std::string_view member) {
  for (char m : member) {
    if (key.empty()) return false;
    const char32_t want = (m >= 'A' && m <= 'Z') ? m + ('a' - 'A') : m;
    if (nextFolded(key) != want) return false;
  }
  return key.empty();
}

// The member a key sets: the one whose key is exactly equal, else the first
// one equal without regard to letter case; -1 when none is.
int matchMember(std::string_view key, std::initializer_list<std::string_view> members) {
  int i = 0;
  for (std::string_view m : members) {
    if (key == m) return i;
    i++;
  }
  i = 0;
  for (std::string_view m : members) {
    if (equalFold(key, m)) return i;
    i++;
  }
  return -1;
}

std::string_view typeName(const toml::node& value) {
  switch (value.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "local date";
    case toml::node_type::time: return "local time";
    case toml::node_type::date_time: return value.as_date_time()->get().is_local() ? "local datetime" : "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::none: break;
  }
  return "none";
}

// "toml: line N (last key "a.b"): " for the key being decoded.
std::string position(const toml::key& key, const KeyPath& path) {
  std::string dotted;
  for (std::string_view component : path) {
    if (!dotted.empty()) dotted += '.';
    dotted += keyComponent(component);
  }
  std::string out = "toml: ";
  if (key.source().begin.line > 0) out += "line " + std::to_string(key.source().begin.line) + " ";
  return out + "(last key " + quoteText(dotted) + "): ";
}

util::Error incompatible(const toml::key& key, const KeyPath& path, const toml::node& value,
                         std::string_view destination) {
  return util::Error::New(position(key, path) + "incompatible types: TOML value has type " +
                          std::string(typeName(value)) + "; destination has type " + std::string(destination));
}

// Decodes value, declared under key at path, into tunnel. Keys that match no
// member are ignored.
util::Error decodeTunnel(const toml::key& key, const toml::node& value, KeyPath& path, Tunnel* tunnel) {
  const toml::table* table = value.as_table();
  if (table == nullptr) {
    return util::Error::New(position(key, path) + "type mismatch for config.Tunnel: expected table but found " +
                            std::string(typeName(value)));
  }
  for (const Entry& e : inFileOrder(*table)) {
    path.push_back(e.key->str());
    switch (matchMember(e.key->str(), {"secret_key", "port"})) {
      case 0:
        if (!e.value->is_string()) return incompatible(*e.key, path, *e.value, "string");
        tunnel->SecretKey = e.value->as_string()->get();
        break;
      case 1:
        if (!e.value->is_integer()) return incompatible(*e.key, path, *e.value, "integer");
        tunnel->Port = e.value->as_integer()->get();
        break;
      default: break;
    }
    path.pop_back();
  }
  return {};
}

// The first pass: "server", and a top-level "tunnels" table (any letter case)
// read as a table of tunnel tables, whose content is checked and dropped.
util::Error decodeRoot(const toml::table& root, Config* config) {
  for (const Entry& e : inFileOrder(root)) {
    KeyPath path{e.key->str()};
    switch (matchMember(e.key->str(), {"server", "Tunnels"})) {
      case 0:
        if (!e.value->is_string()) return incompatible(*e.key, path, *e.value, "string");
        config->Server = e.value->as_string()->get();
        break;
      case 1:
        if (const toml::table* tunnels = e.value->as_table()) {
          for (const Entry& t : inFileOrder(*tunnels)) {
            path.push_back(t.key->str());
            Tunnel ignored;
            if (auto err = decodeTunnel(*t.key, *t.value, path, &ignored)) return err;
            path.pop_back();
          }
        }
        break;
      default: break;
    }
  }
  return {};
}

// The second pass: every top-level table other than "server" is a tunnel,
// named by its key, in file order.
util::Error decodeTunnels(const toml::table& root, Config* config) {
  for (const Entry& e : inFileOrder(root)) {
    const std::string name(e.key->str());
    if (name == "server") continue;
    if (const toml::table* t = e.value->as_table(); t != nullptr && declaredImplicitly(*e.key, *t)) continue;
    // The name identifies the tunnel to the server; an empty one cannot.
    if (name.empty()) return util::Error::New("empty tunnel name").Wrap("decode tunnel []");
    auto tunnel = std::make_shared<Tunnel>();
    tunnel->Name = name;
    KeyPath path{name};
    if (auto err = decodeTunnel(*e.key, *e.value, path, tunnel.get())) {
      return err.Wrap("decode tunnel [" + name + "]");
    }
    config->Tunnels.emplace(name, std::move(tunnel));
  }
  return {};
}

}  // namespace

util::Result<Config> LoadFromString(std::string_view text) {
  if (auto err = checkNesting(text)) return err.Wrap("parse config file");
  toml::table root;
  try {
    root = toml::parse(text, std::string_view());
  } catch (const toml::parse_error& e) {
    return util::Error::New("toml: line " + std::to_string(e.source().begin.line) + ": " +
                            std::string(e.description()))
        .Wrap("parse config file");
  }
  Config config;
  if (auto err = decodeRoot(root, &config)) return err.Wrap("parse config file");
  if (auto err = decodeTunnels(root, &config)) return err;
  return config;
}

}  // namespace config
