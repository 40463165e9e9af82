/*
 * Reads the server's TOML configuration: a required bind string at the top level and one table per
 * tunnel, keyed by tunnel name. Each tunnel table needs non-empty secret_key and listen strings.
 * LoadConfig reads the file, and ParseConfig validates it and returns the first problem found.
 */
#include "server/config.h"

#include <fstream>
#include <sstream>

#include <toml++/toml.h>

namespace server {

namespace {

util::Error Problem(const std::string& text) { return util::Error::New(text); }

// where prefixes the message: for tunnel a with no listen key it reads "tunnel [a]: listen is
// required". An empty string counts as missing.
util::Result<std::string> RequiredString(const toml::table& t, const std::string& where, const char* key) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return Problem(where + key + " is required");
  if (!node->is_string()) return Problem(where + key + " must be a string");
  std::string value = node->as_string()->get();
  if (value.empty()) return Problem(where + key + " is required");
  return value;
}

}  // namespace

util::Result<Config> ParseConfig(std::string_view text, std::string_view source) {
  toml::table root;
  try {  // toml++ reports syntax errors by exception; they stop here
    root = toml::parse(text, source);
  } catch (const toml::parse_error& err) {
    return Problem("toml: line " + std::to_string(err.source().begin.line) + ": " + std::string(err.description()));
  }
  Config cfg;
  auto bind = RequiredString(root, "", "bind");
  if (!bind.ok()) return bind.error();
  cfg.Bind = bind.value();
  // Every top-level key other than bind names a tunnel, so any other top-level value must be a
  // table.
  for (const auto& [key, node] : root) {
    const std::string name(key.str());
    if (name == "bind") continue;
    const toml::table* t = node.as_table();
    if (t == nullptr) return Problem("tunnel [" + name + "]: must be a table");
    const std::string where = "tunnel [" + name + "]: ";
    auto secret = RequiredString(*t, where, "secret_key");
    if (!secret.ok()) return secret.error();
    auto listen = RequiredString(*t, where, "listen");
    if (!listen.ok()) return listen.error();
    cfg.Tunnels[name] = TunnelConfig{name, secret.value(), listen.value()};
  }
  // A file holding only bind is refused.
  if (cfg.Tunnels.empty()) return Problem("at least one tunnel is required");
  return cfg;
}

util::Result<Config> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The errno of the failed open is wrapped with the path.
  if (!in) return util::Error::FromErrno(errno).Wrap("open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return ParseConfig(text.str(), path);
}

}  // namespace server
