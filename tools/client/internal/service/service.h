// The service manager layer: runs the program in the foreground, or installs
// and steers it as a service of the host's service manager (systemd, Upstart,
// OpenRC, rcS init scripts, procd or SysV init), chosen once per process.
#ifndef VORN_SERVICE_SERVICE_H_
#define VORN_SERVICE_SERVICE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/environment.h"
#include "util/error.h"

namespace service {

struct Definition {
  std::string Name;                    // "vorn-client"
  std::string DisplayName;             // "Vorn Client"
  std::string Description;             // "Vorn TCP tunnel client service"
  std::vector<std::string> Arguments;  // {"-c", absolute config path}
  std::string Executable;              // empty: the running executable
};

class Service;

// The hooks of the foreground run: Start once, then Stop after the first
// SIGINT or SIGTERM (never when Start failed).
class Program {
 public:
  virtual ~Program() = default;
  virtual util::Error Start(Service& s) = 0;
  virtual util::Error Stop(Service& s) = 0;
};

enum class Status { kUnknown, kRunning, kStopped };

class Service {
 public:
  virtual ~Service() = default;
  // Foreground run: Start, wait for SIGINT or SIGTERM, Stop. Later signals
  // are absorbed until the process ends.
  virtual util::Error Run() = 0;
  virtual util::Error Install() = 0;
  virtual util::Error Uninstall() = 0;
  virtual util::Error Start() = 0;
  virtual util::Error Stop() = 0;
  virtual util::Error Restart() = 0;
  virtual std::pair<Status, util::Error> GetStatus() = 0;
};

// A handle for the definition on this host's service manager, which is
// detected once per process. *program must outlive the handle. Fails only
// for a definition that cannot be installed safely (a name that is not a
// plain file name).
util::Result<std::unique_ptr<Service>> New(Program& program, Definition definition);
// The same on the given environment; the manager is detected anew each call.
util::Result<std::unique_ptr<Service>> New(Program& program, Definition definition, Environment env);

// Whether the process runs interactively (from a shell or in a container)
// rather than under a service manager. Worked out anew at each call.
bool Interactive();
bool Interactive(const Environment& env);

}  // namespace service

#endif  // VORN_SERVICE_SERVICE_H_
