/*
 * Holds the machinery that the service managers share: checking names, choosing an implementation,
 * running manager commands, and writing or removing definition files below the environment's root.
 * New checks the name, detects the manager and builds the handle through NewFor. Each handle
 * derives from ManagerBase, whose Run passes the handle itself to RunForeground, so the program's
 * Start and Stop receive it. Commands go through env.run, so a test can substitute a fake runner
 * for real programs.
 */
#include "service/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "service/foreground.h"
#include "service/quote.h"

namespace service {
namespace {

util::Error PathError(std::string_view op, const std::string& path, int err) {
  return util::Error::FromErrno(err).Wrap(std::string(op) + " " + path);
}

// The name becomes a file name under /etc and a word in scripts and manager
// commands: only a plain file name is accepted.
util::Error CheckName(const std::string& name) {
  // At most 200 characters from letters, digits, '-', '_', '.' and '@', not starting with '.' or
  // '-': "vorn-client" and "a@b" pass, while "-x", ".hidden", "a/b" and "a b" fail.
  bool ok = !name.empty() && name.size() <= 200 && name.front() != '.' && name.front() != '-';
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '@';
    // ok is only ever cleared, so one bad character anywhere rejects the name.
    ok = ok && plain;
  }
  if (!ok) return util::Error::New("invalid service name " + util::Quote(name));
  return {};
}

}  // namespace

std::string_view ManagerName(Manager m) {
  switch (m) {
    case Manager::kSystemd: return "linux-systemd";
    case Manager::kUpstart: return "linux-upstart";
    case Manager::kOpenRC: return "linux-openrc";
    case Manager::kRcS: return "linux-rcs";
    case Manager::kProcd: return "linux-procd";
    case Manager::kSysV: return "unix-systemv";
  }
  // Reached only for a value outside the enumeration, such as one cast from an integer.
  return "unknown";
}

std::string InitExists(const std::string& path) { return "Init already exists: " + path; }

ManagerBase::ManagerBase(Program& program, Definition definition, Environment env)
    : program_(program), def_(std::move(definition)), env_(std::move(env)) {}

util::Error ManagerBase::Run() { return RunForeground(program_, *this); }

CommandOutput ManagerBase::Probe(const std::string& program, const std::vector<std::string>& args) const {
  CommandOutput out = env_.run(program, args);
  // Only a failure to run is wrapped, with the quoted program name and "failed"; a non-zero exit
  // is returned untouched for the caller to read.
  if (out.error) out.error = out.error.Wrap(util::Quote(program) + " failed");
  return out;
}

util::Error ManagerBase::Command(const std::string& program, const std::vector<std::string>& args) const {
  CommandOutput out = Probe(program, args);
  if (out.error) return out.error;
  // An exit of 3 gives "exit status 3", and the captured stdout is dropped.
  if (out.exit_status != 0) return util::Error::New("exit status " + std::to_string(out.exit_status));
  return {};
}

util::Result<std::string> ManagerBase::Executable() const {
  // The definition's Executable takes precedence over the environment's, and whichever is used
  // must be absolute; a relative path is refused, not resolved.
  const std::string& exe = def_.Executable.empty() ? env_.executable : def_.Executable;
  if (exe.empty()) return util::Error::New("cannot determine the path of the executable");
  if (exe.front() != '/') return util::Error::New("executable path " + util::Quote(exe) + " is not absolute");
  return exe;
}

util::Error ManagerBase::WriteNew(const std::string& path, const std::string& content, mode_t mode,
                                  std::string (*exists)(const std::string&)) const {
  std::string full = env_.Path(path);
  // O_EXCL: an existing definition, or a link planted in its place, is
  // never written through.
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    int err = errno;
    // The message names the full path below root, not the host path that was passed in.
    if (err == EEXIST) return util::Error::New(exists(full));
    return PathError("open", full, err);
  }
  util::Error result;
  // When chmod fails nothing is written, and the file is unlinked below.
  if (::fchmod(fd, mode) != 0) result = PathError("chmod", full, errno);
  size_t done = 0;
  // Each round writes at least one byte or fails, so this ends.
  while (result.ok() && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes is reported as EIO so the loop cannot spin.
      result = PathError("write", full, n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A close error is reported only when nothing failed earlier, so the first error is the one
  // returned.
  if (::close(fd) != 0 && result.ok()) result = PathError("close", full, errno);
  // A half-written definition would make every later install fail.
  if (!result.ok()) ::unlink(full.c_str());
  return result;
}

util::Error ManagerBase::Remove(const std::string& path) const {
  std::string full = env_.Path(path);
  // A missing file is an error here, not something ignored.
  if (::unlink(full.c_str()) != 0) return PathError("remove", full, errno);
  return {};
}

util::Error ManagerBase::Symlink(const std::string& target, const std::string& link) const {
  std::string full = env_.Path(link);
  // target is stored in the link as given and not placed below root, so under a test root the link
  // names the host path.
  if (::symlink(target.c_str(), full.c_str()) != 0) return PathError("symlink " + target, full, errno);
  return {};
}

util::Error ManagerBase::TwoStepRestart() {
  if (util::Error err = Stop()) return err;
  // Without a sleep function there is no pause; a failed Start after a successful Stop leaves the
  // service stopped.
  if (env_.sleep) env_.sleep(std::chrono::milliseconds(50));
  return Start();
}

std::unique_ptr<Service> NewFor(Manager m, Program& program, Definition definition, Environment env) {
  switch (m) {
    case Manager::kSystemd: return NewSystemd(program, std::move(definition), std::move(env));
    case Manager::kUpstart: return NewUpstart(program, std::move(definition), std::move(env));
    case Manager::kOpenRC: return NewOpenRC(program, std::move(definition), std::move(env));
    case Manager::kRcS: return NewRcS(program, std::move(definition), std::move(env));
    case Manager::kProcd: return NewProcd(program, std::move(definition), std::move(env));
    case Manager::kSysV: break;
  }
  // kSysV, and any value outside the enumeration, ends up here.
  return NewSysV(program, std::move(definition), std::move(env));
}

util::Result<std::unique_ptr<Service>> New(Program& program, Definition definition, Environment env) {
  // The name is checked first, so a bad name never triggers detection or its initctl probe.
  if (util::Error err = CheckName(definition.Name)) return err;
  Manager m = Detect(env);
  return NewFor(m, program, std::move(definition), std::move(env));
}

util::Result<std::unique_ptr<Service>> New(Program& program, Definition definition) {
  if (util::Error err = CheckName(definition.Name)) return err;
  Environment env = HostEnvironment();
  // Once per process: the host does not change its service manager.
  static const Manager detected = Detect(env);
  return NewFor(detected, program, std::move(definition), std::move(env));
}

}  // namespace service
