// The configuration file: the tunnel server's address and one table per tunnel.
#ifndef VORN_CONFIG_CONFIG_H_
#define VORN_CONFIG_CONFIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace config {

struct Tunnel {
  std::string Name;       // the table's name; never read from a key
  std::string SecretKey;  // "secret_key"; never logged
  int64_t Port = 0;       // "port": the local service at 127.0.0.1
};

struct Config {
  std::string Server;  // "server": host:port of the tunnel server
  // Tunnel name -> tunnel. Read-only once loaded; shared by every worker.
  std::map<std::string, std::shared_ptr<const Tunnel>> Tunnels;

  // The first problem that makes the configuration unusable, or ok.
  util::Error Validate() const;
};

// Reads and decodes the TOML file at path: "server" and one table per tunnel,
// named by its top-level key. Every error names the step that failed ("read
// config file: ...", "parse config file: ...", "decode tunnel [name]: ...").
// Nothing is checked beyond the types of the values; see Validate.
util::Result<Config> Load(const std::string& path);

// What Load does once it has read the file's bytes; for tests and fuzzing.
util::Result<Config> LoadFromString(std::string_view text);

}  // namespace config

#endif  // VORN_CONFIG_CONFIG_H_
