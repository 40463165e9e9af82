// What the service manager layer takes from the host: the file system, the
// search path, a way to run programs, the umask, the running executable, a
// sleep and the parent's process id. The host's own values come from
// HostEnvironment(); tests hand in a fixture directory as the root and a fake
// command runner, so that every manager can be exercised on any machine.
#ifndef VORN_SERVICE_ENVIRONMENT_H_
#define VORN_SERVICE_ENVIRONMENT_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace service {

// What running a program gave. error is set only when the program could not
// be run or did not end by exit (killed by a signal); exit_status is then -1.
struct CommandOutput {
  std::string stdout_text;
  int exit_status = 0;
  util::Error error;
};

// Runs a program without a shell, its standard input and standard error tied
// to /dev/null, and captures its standard output. A program name without a
// slash is looked up on the search path.
using CommandRunner =
    std::function<CommandOutput(const std::string& program, const std::vector<std::string>& args)>;

struct Environment {
  // Stands in for "/": every absolute path the layer reads or writes is taken
  // below it. Empty means the real root.
  std::string root;
  // The search path, directories separated by ':' (not taken below root).
  std::string search_path;
  CommandRunner run;
  // The file-creation mask that an Upstart job's mode honours.
  mode_t umask = 022;
  // Absolute path of the running executable; empty when unknown.
  std::string executable;
  // The pause between the two steps of a restart.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The parent's process id, asked anew at each interactive query.
  std::function<pid_t()> parent_pid;

  // root joined with an absolute path.
  std::string Path(std::string_view absolute) const;
};

// The real host: root "/", $PATH (or a standard path when unset), a
// spawning runner over that path, the process's umask, /proc/self/exe,
// a real sleep and getppid().
Environment HostEnvironment();

// A runner that spawns real programs, looking bare names up on search_path.
// It never blocks or changes the caller's signals; the child starts with an
// empty signal mask and default dispositions.
CommandRunner SpawnRunner(std::string search_path);

// The full path of an executable regular file named `name` on search_path,
// or "" when there is none. A name with a slash is not looked up.
std::string LookPath(const std::string& search_path, const std::string& name);

}  // namespace service

#endif  // VORN_SERVICE_ENVIRONMENT_H_
