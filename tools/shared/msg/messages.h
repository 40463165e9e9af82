// The control messages exchanged with the tunnel server: one plain record
// per message, its type byte, and the body limit of a frame.
//
// Fields keep the order in which they are encoded; every field is written
// only when non-empty (see json.h). Fields that this client never fills or
// never reads are kept all the same, since a peer may send them.
#ifndef VORN_MSG_MESSAGES_H_
#define VORN_MSG_MESSAGES_H_

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace msg {

// Type bytes: the first byte of every frame.
inline constexpr uint8_t TypeLogin = 'o';          // client -> server, control
inline constexpr uint8_t TypeLoginResp = '1';      // server -> client, control
inline constexpr uint8_t TypePing = 'h';           // client -> server, control
inline constexpr uint8_t TypePong = '4';           // server -> client, control
inline constexpr uint8_t TypeReqWorkConn = 'r';    // server -> client, control; no record
inline constexpr uint8_t TypeNewWorkConn = 'w';    // client -> server, work
inline constexpr uint8_t TypeStartWorkConn = 's';  // server -> client, work

// The largest body ReadMsg accepts, in bytes. WriteMsg applies no limit.
inline constexpr int64_t MaxBodySize = 10240;

struct Login {
  std::string Version;       // "version"
  std::string Hostname;      // "hostname"
  std::string Os;            // "os"
  std::string Arch;          // "arch"
  std::string User;          // "user"
  std::string PrivilegeKey;  // "privilege_key"
  std::string Name;          // "name"
  int64_t Timestamp = 0;     // "timestamp", Unix seconds
  std::string RunID;         // "run_id"
  std::map<std::string, std::string> Metas;  // "metas"
  int64_t PoolCount = 0;     // "pool_count"
  int64_t Port = 0;          // "port"
  bool operator==(const Login&) const = default;
};

struct LoginResp {
  std::string Version;  // "version"
  std::string RunID;    // "run_id"
  std::string Error;    // "error"; non-empty rejects the login
  bool operator==(const LoginResp&) const = default;
};

struct Ping {
  std::string PrivilegeKey;  // "privilege_key"
  int64_t Timestamp = 0;     // "timestamp", Unix seconds
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::string Error;  // "error"; non-empty ends the session
  bool operator==(const Pong&) const = default;
};

struct NewWorkConn {
  std::string RunID;         // "run_id"
  std::string PrivilegeKey;  // "privilege_key"
  std::string Name;          // "name"
  int64_t Timestamp = 0;     // "timestamp", Unix seconds
  bool operator==(const NewWorkConn&) const = default;
};

struct StartWorkConn {
  std::string ProxyName;  // "proxy_name"
  std::string SrcAddr;    // "src_addr"
  std::string DstAddr;    // "dst_addr"
  uint16_t SrcPort = 0;   // "src_port"
  uint16_t DstPort = 0;   // "dst_port"
  std::string Error;      // "error"; non-empty refuses the work connection
  bool operator==(const StartWorkConn&) const = default;
};

using Message = std::variant<Login, LoginResp, Ping, Pong, NewWorkConn, StartWorkConn>;

// The type byte that goes with a record.
uint8_t TypeOf(const Message& m);

}  // namespace msg

#endif  // VORN_MSG_MESSAGES_H_
