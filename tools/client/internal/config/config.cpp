/*
 * Reads the configuration file from disk and checks a decoded configuration. Load reads the whole
 * file through readFile, which caps its size at kMaxFileSize, and passes the bytes to
 * LoadFromString. Validate is a separate call that reports only the first problem it finds.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace config {
namespace {

// A configuration file is a few lines; anything this large is the wrong file
// (or a device that never ends) and is refused before it fills memory.
constexpr size_t kMaxFileSize = 16 << 20;

// Reads in 64 KiB chunks and retries reads interrupted by EINTR. Once open succeeds, the
// descriptor is closed on every path.
util::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Error::FromErrno(errno).Wrap("open " + path);
  std::string text;
  char buf[64 << 10];
  util::Error err;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = util::Error::FromErrno(errno).Wrap("read " + path);
      break;
    }
    if (n == 0) break;
    // The check runs before appending, so a file of exactly 16 MiB (16777216 bytes) loads and one
    // more byte fails.
    if (text.size() + static_cast<size_t>(n) > kMaxFileSize) {
      err = util::Error::New("file is larger than " + std::to_string(kMaxFileSize >> 20) + " MiB")
                .Wrap("read " + path);
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return err;
  return text;
}

}  // namespace

util::Result<Config> Load(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return text.error().Wrap("read config file");
  return LoadFromString(text.value());
}

util::Error Config::Validate() const {
  if (Server.empty()) return util::Error::New("server is required");
  if (Tunnels.empty()) return util::Error::New("at least one tunnel is required");
  // Tunnels is a std::map, so tunnels are checked in name order and the first faulty name is the
  // one reported.
  for (const auto& [name, tunnel] : Tunnels) {
    if (tunnel == nullptr || tunnel->SecretKey.empty()) return util::Error::New("tunnel [" + name + "]: secret_key is required");
    // Only values <= 0 fail; there is no upper bound, so 70000 passes.
    if (tunnel->Port <= 0) return util::Error::New("tunnel [" + name + "]: port is required");
  }
  return {};
}

}  // namespace config
