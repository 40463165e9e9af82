// The six service managers behind Service, and what they share: the
// definition, the environment, running manager commands and writing
// definition files.
#ifndef VORN_SERVICE_MANAGER_H_
#define VORN_SERVICE_MANAGER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/service.h"

namespace service {

enum class Manager { kSystemd, kUpstart, kOpenRC, kRcS, kProcd, kSysV };

std::string_view ManagerName(Manager m);

// The first manager detected on env's host, in the order systemd, Upstart,
// OpenRC, rcS init scripts, procd, SysV init (always). Only reads files and
// runs "/sbin/initctl --version".
Manager Detect(const Environment& env);

// A handle for the given manager, without detection.
std::unique_ptr<Service> NewFor(Manager m, Program& program, Definition definition, Environment env);

// Common ground of the managers. Paths given to its helpers are absolute
// paths on the host; they are taken below env.root.
class ManagerBase : public Service {
 public:
  ManagerBase(Program& program, Definition definition, Environment env);
  util::Error Run() override;

 protected:
  const Definition& def() const { return def_; }
  const Environment& env() const { return env_; }

  // Runs a manager command: "%q failed: %v" when it cannot run, "exit status
  // N" when it ends with a non-zero status.
  util::Error Command(const std::string& program, const std::vector<std::string>& args) const;
  // Runs a status probe; a non-zero exit status is no error here.
  CommandOutput Probe(const std::string& program, const std::vector<std::string>& args) const;
  // The executable's absolute path, from the definition or the environment.
  util::Result<std::string> Executable() const;

  // Creates `path` (never replacing a file already there) with exactly
  // `mode` and `content`. An existing file gives the error made by
  // `exists(host path)`. A file left half written is removed again.
  util::Error WriteNew(const std::string& path, const std::string& content, mode_t mode,
                       std::string (*exists)(const std::string&)) const;
  util::Error Remove(const std::string& path) const;
  // A symbolic link at `link` pointing to the absolute host path `target`.
  util::Error Symlink(const std::string& target, const std::string& link) const;

  // stop, a pause of 50 ms, start; no start when stop failed.
  util::Error TwoStepRestart();

 private:
  Program& program_;
  Definition def_;
  Environment env_;
};

std::unique_ptr<Service> NewSystemd(Program& program, Definition definition, Environment env);
std::unique_ptr<Service> NewUpstart(Program& program, Definition definition, Environment env);
std::unique_ptr<Service> NewOpenRC(Program& program, Definition definition, Environment env);
std::unique_ptr<Service> NewRcS(Program& program, Definition definition, Environment env);
std::unique_ptr<Service> NewProcd(Program& program, Definition definition, Environment env);
std::unique_ptr<Service> NewSysV(Program& program, Definition definition, Environment env);

// "Init already exists: %s".
std::string InitExists(const std::string& path);

}  // namespace service

#endif  // VORN_SERVICE_MANAGER_H_
