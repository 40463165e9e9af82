/*
 * Turns a path into a cleaned absolute one by pure string work: CleanPath splits on slashes, drops
 * empty and "." elements and folds ".." into the element before it, and the AbsPath overloads join
 * a relative path to a directory before cleaning. Only the one-argument AbsPath asks the system,
 * for the working directory.
 */
#include "app/abspath.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace app {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "<=" lets the element after the final slash be read too: for "a/b" the second pass takes "b",
  // and start then moves past the end.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels only a real name; after another ".." both are kept, so "../a/../../b"
      // becomes "../../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }                         // "/.." is "/"
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string AbsPath(const std::string& path, const std::string& cwd) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  return CleanPath(cwd + "/" + path);
}

util::Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // The buffer doubles from 4096 bytes while getcwd reports ERANGE, giving up once it is past 1
    // MiB.
    if (errno != ERANGE || buf.size() > (1u << 20)) return util::Error::FromErrno(errno).Wrap("getwd");
    buf.resize(buf.size() * 2);
  }
  return AbsPath(path, std::string(buf.data()));
}

}  // namespace app
