// The server's configuration: where clients connect, and per tunnel its
// secret key and the address where its visitors arrive.
//
//   bind = "127.0.0.1:7000"
//   [web]
//   secret_key = "..."
//   listen = "127.0.0.1:8080"
#ifndef VORN_SERVER_CONFIG_H_
#define VORN_SERVER_CONFIG_H_

#include <map>
#include <string>

#include "util/error.h"

namespace server {

struct TunnelConfig {
  std::string Name;
  std::string SecretKey;
  std::string Listen;  // host:port for visitors
};

struct Config {
  std::string Bind;  // host:port for control and work connections
  std::map<std::string, TunnelConfig> Tunnels;
};

// Reads, decodes and checks the file; errors name the file's problem.
util::Result<Config> LoadConfig(const std::string& path);
util::Result<Config> ParseConfig(std::string_view text, std::string_view source);

}  // namespace server

#endif  // VORN_SERVER_CONFIG_H_
