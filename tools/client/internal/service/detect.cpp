/*
 * Picks the service manager of the machine an Environment describes, looking at paths through its
 * Path mapping and resolving programs against its search_path. Detect tries systemd, Upstart,
 * OpenRC, rcS and procd in that order, returns the first that matches and falls back to SysV. The
 * probes only test for files, read /proc/1/comm and /etc/inittab, and may run initctl --version.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "service/manager.h"

namespace service {
namespace {

// Any existing entry counts, file or directory; any stat failure reads as absent.
bool Exists(const Environment& env, const std::string& path) {
  struct stat st;
  return ::stat(env.Path(path).c_str(), &st) == 0;
}

// stat follows symlinks, so a link to a directory counts and a regular file does not.
bool IsDir(const Environment& env, const std::string& path) {
  struct stat st;
  return ::stat(env.Path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Resolves against the environment's search path, not this process's PATH.
bool OnPath(const Environment& env, const std::string& name) { return !LookPath(env.search_path, name).empty(); }

// The whole file, or nothing when it cannot be read.
std::optional<std::string> Read(const Environment& env, const std::string& path) {
  std::ifstream in(env.Path(path));
  if (!in.is_open()) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // A read error partway through yields nothing rather than a partial text.
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Whether one line of /etc/inittab holds the pieces in this order, with
// anything between them: the regular expression "p0.*p1.*p2" (where "."
// matches no line break). Taking the earliest match of each piece in turn
// finds a match whenever there is one.
bool InittabMatches(const Environment& env, std::initializer_list<std::string_view> pieces) {
  std::optional<std::string> text = Read(env, "/etc/inittab");
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line break is still checked, after which rest is empty and the loop
    // ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t at = 0;
    bool all = true;
    for (std::string_view piece : pieces) {
      size_t found = line.find(piece, at);
      if (found == std::string_view::npos) {
        all = false;
        break;
      }
      // The next piece is searched after the end of this one, so pieces cannot overlap:
      // "::sysinit:/sbin/openrc sysinit" finds "::sysinit:", then "openrc", then the final
      // "sysinit".
      at = found + piece.size();
    }
    if (all) return true;
  }
  return false;
}

std::string Trim(std::string s) {
  const char* blanks = " \r\n";
  size_t b = s.find_first_not_of(blanks);
  // Only spaces, CR and LF are trimmed, so " systemd\r\n" compares equal to "systemd".
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

bool IsSystemd(const Environment& env) {
  if (OnPath(env, "rpm-ostree")) return true;
  if (IsDir(env, "/run/systemd/system")) return true;
  // /proc/1/comm is consulted only when systemctl is on the path; process 1 named systemd is not
  // enough alone.
  if (OnPath(env, "systemctl")) {
    std::optional<std::string> comm = Read(env, "/proc/1/comm");
    if (comm && Trim(*comm) == "systemd") return true;
  }
  return false;
}

bool IsUpstart(const Environment& env) {
  if (Exists(env, "/sbin/upstart-udev-bridge")) return true;
  // Runs the query only when a runner is set; a failure to run, a nonzero exit or another
  // initctl's text all mean not Upstart.
  if (Exists(env, "/sbin/initctl") && env.run) {
    CommandOutput out = env.run(env.Path("/sbin/initctl"), {"--version"});
    if (out.error.ok() && out.exit_status == 0 && out.stdout_text.find("initctl (upstart") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool IsOpenRC(const Environment& env) {
  return OnPath(env, "openrc-init") || InittabMatches(env, {"::sysinit:", "openrc", "sysinit"});
}

bool IsRcS(const Environment& env) {
  // A service program on the path rules rcS out even when inittab runs rcS.
  return Exists(env, "/etc/init.d/rcS") && !OnPath(env, "service") && InittabMatches(env, {"::sysinit:", "rcS"});
}

}  // namespace

Manager Detect(const Environment& env) {
  if (IsSystemd(env)) return Manager::kSystemd;
  if (IsUpstart(env)) return Manager::kUpstart;
  if (IsOpenRC(env)) return Manager::kOpenRC;
  if (IsRcS(env)) return Manager::kRcS;
  if (OnPath(env, "procd")) return Manager::kProcd;
  return Manager::kSysV;
}

}  // namespace service
