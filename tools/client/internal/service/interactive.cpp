/*
 * Decides whether the process runs interactively rather than under a service manager. A container
 * is detected by /.dockerenv, then by docker or lxc in the first six lines of /proc/1/cgroup, then
 * by /docker/containers in the first sixteen lines of /proc/self/mountinfo, all read below
 * env.root. Any read error means not interactive. Outside a container, a parent that is process 1
 * or is named exactly systemd means not interactive.
 */
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>

#include "service/service.h"

namespace service {
namespace {

enum class Scan { kFound, kNotFound, kError };

// Looks for any of `needles` in the first `max_lines` lines of a file.
Scan ScanLines(const std::string& path, int max_lines, std::initializer_list<std::string_view> needles) {
  std::ifstream in(path);
  if (!in.is_open()) return Scan::kError;
  std::string line;
  for (int i = 0; i < max_lines && std::getline(in, line); ++i) {
    for (std::string_view n : needles) {
      if (line.find(n) != std::string::npos) return Scan::kFound;
    }
  }
  if (in.bad()) return Scan::kError;
  return Scan::kNotFound;
}

// Container, not a container, or could not tell.
Scan InContainer(const Environment& env) {
  struct stat st;
  if (::stat(env.Path("/.dockerenv").c_str(), &st) == 0) return Scan::kFound;
  // Any stat failure other than a missing file, such as ENOTDIR, gives kError.
  if (errno != ENOENT) return Scan::kError;
  Scan cgroup = ScanLines(env.Path("/proc/1/cgroup"), 6, {"docker", "lxc"});
  if (cgroup != Scan::kNotFound) return cgroup;
  return ScanLines(env.Path("/proc/self/mountinfo"), 16, {"/docker/containers"});
}

std::string ParentName(const Environment& env, pid_t ppid) {
  std::ifstream in(env.Path("/proc/" + std::to_string(ppid) + "/stat"));
  std::string text;
  if (!in.is_open() || !std::getline(in, text)) return "";
  size_t open = text.find('(');
  if (open == std::string::npos) return "";
  size_t close = text.find(')', open + 1);
  if (close == std::string::npos) return "";
  // The name runs to the first ')' after '(': "4242 (systemd) x) S 1" gives "systemd".
  return text.substr(open + 1, close - open - 1);
}

}  // namespace

bool Interactive(const Environment& env) {
  switch (InContainer(env)) {
    case Scan::kFound: return true;
    case Scan::kError: return false;
    case Scan::kNotFound: break;
  }
  // Without a parent_pid function, 0 is used. A missing stat file gives an empty name, which
  // counts as interactive.
  pid_t ppid = env.parent_pid ? env.parent_pid() : 0;
  if (ppid == 1) return false;
  return ParentName(env, ppid) != "systemd";
}

bool Interactive() { return Interactive(HostEnvironment()); }

}  // namespace service
