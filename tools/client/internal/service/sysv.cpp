// SysV init, rcS init scripts and procd: an executable script in
// /etc/init.d, made known to the init system by links.
#include "service/manager.h"
#include "service/quote.h"
#include "service/script.h"

namespace service {
namespace {

// Holds what the script-based managers share: where the script lives, how it is written from one
// of the script builders, and how the output of a status probe is read.
class ScriptBase : public ManagerBase {
 public:
  using ManagerBase::ManagerBase;

 protected:
  std::string ScriptPath() const { return "/etc/init.d/" + def().Name; }
  // The script as a program to run, below the environment's root.
  std::string ScriptProgram() const { return env().Path(ScriptPath()); }

  // make is SysVScript or ProcdScript, and exists is passed through to WriteNew. The script gets
  // mode 0755 so that it can be run as a program.
  util::Error WriteScript(std::string (*make)(const Definition&, const std::string&),
                          std::string (*exists)(const std::string&)) const {
    util::Result<std::string> exe = Executable();
    if (!exe.ok()) return exe.error();
    return WriteNew(ScriptPath(), make(def(), exe.value()), 0755, exists);
  }

  // The result of "<probe> status" for scripts that print "Running" or
  // "Stopped"; any failure of the probe is the error.
  static std::pair<Status, util::Error> ScriptStatus(const CommandOutput& out) {
    if (out.error) return {Status::kUnknown, out.error};
    // A nonzero exit means the status is unknown, whatever was printed. The status action of the
    // SysV script exits 0 for both answers, so a nonzero exit points to a failure outside that
    // action.
    if (out.exit_status != 0) {
      return {Status::kUnknown, util::Error::New("exit status " + std::to_string(out.exit_status))};
    }
    // Only the start of stdout is compared, so a trailing newline does not matter. Any other text
    // is taken to mean the service is not installed.
    if (out.stdout_text.rfind("Running", 0) == 0) return {Status::kRunning, {}};
    if (out.stdout_text.rfind("Stopped", 0) == 0) return {Status::kStopped, {}};
    return {Status::kUnknown, util::Error::New("the service is not installed")};
  }
};

class SysV : public ScriptBase {
 public:
  using ScriptBase::ScriptBase;

  // S50 start links go in runlevels 2 to 5 and K02 kill links in 0, 1 and 6, all pointing to the
  // one script. Install succeeds even when no link could be made.
  util::Error Install() override {
    if (util::Error err = WriteScript(SysVScript, InitExists)) return err;
    for (const char* level : {"2", "3", "4", "5"}) {
      // Hosts differ in which rc directories they have; a missing one is
      // no reason to fail.
      (void)Symlink(ScriptPath(), std::string("/etc/rc") + level + ".d/S50" + def().Name);
    }
    for (const char* level : {"0", "1", "6"}) {
      (void)Symlink(ScriptPath(), std::string("/etc/rc") + level + ".d/K02" + def().Name);
    }
    return {};
  }

  util::Error Uninstall() override { return Remove(ScriptPath()); }
  // Goes through the service command by name, while RcS and Procd run the script file directly
  // below the environment's root.
  util::Error Start() override { return Command("service", {def().Name, "start"}); }
  util::Error Stop() override { return Command("service", {def().Name, "stop"}); }
  util::Error Restart() override { return TwoStepRestart(); }
  std::pair<Status, util::Error> GetStatus() override {
    return ScriptStatus(Probe("service", {def().Name, "status"}));
  }
};

// Manager for rcS init scripts: the same SysV script, started from a single S50 link in /etc/rc.d.
class RcS : public ScriptBase {
 public:
  using ScriptBase::ScriptBase;

  util::Error Install() override {
    if (util::Error err = WriteScript(SysVScript, InitExists)) return err;
    // Unlike SysV, a link that cannot be made fails the install, after the script has already been
    // written.
    return Symlink(ScriptPath(), LinkPath());
  }

  util::Error Uninstall() override {
    // The script is removed first; if that fails, the link is left in place.
    if (util::Error err = Remove(ScriptPath())) return err;
    return Remove(LinkPath());
  }

  util::Error Start() override { return Command(ScriptProgram(), {"start"}); }
  util::Error Stop() override { return Command(ScriptProgram(), {"stop"}); }
  util::Error Restart() override { return TwoStepRestart(); }
  std::pair<Status, util::Error> GetStatus() override { return ScriptStatus(Probe(ScriptProgram(), {"status"})); }

 private:
  std::string LinkPath() const { return "/etc/rc.d/S50" + def().Name; }
};

std::string ProcdExists(const std::string& path) { return "init already exists: " + util::Quote(path); }

// Manager for procd: the procd script plus S50 and K02 links in /etc/rc.d.
class Procd : public ScriptBase {
 public:
  using ScriptBase::ScriptBase;

  util::Error Install() override {
    if (util::Error err = WriteScript(ProcdScript, ProcdExists)) return err;
    // The K02 link is made only when the S50 link succeeded.
    if (util::Error err = Symlink(ScriptPath(), "/etc/rc.d/S50" + def().Name)) return err;
    return Symlink(ScriptPath(), "/etc/rc.d/K02" + def().Name);
  }

  util::Error Uninstall() override {
    // disable is the script's own action, so it must run before the script is removed.
    if (util::Error err = Command(ScriptProgram(), {"disable"})) return err;
    return Remove(ScriptPath());
  }

  util::Error Start() override { return Command(ScriptProgram(), {"start"}); }
  util::Error Stop() override { return Command(ScriptProgram(), {"stop"}); }
  util::Error Restart() override { return TwoStepRestart(); }

  std::pair<Status, util::Error> GetStatus() override {
    CommandOutput out = Probe(ScriptProgram(), {"status"});
    if (out.error) return {Status::kUnknown, out.error};
    // procd's status action ends with 3 for a service that is not running.
    if (out.exit_status != 0 && out.exit_status != 3) {
      return {Status::kUnknown, util::Error::New("exit status " + std::to_string(out.exit_status))};
    }
    // The words here are lowercase "running" and "inactive", unlike the "Running" and "Stopped" of
    // the SysV script, so ScriptStatus cannot be used here.
    if (out.stdout_text.rfind("running", 0) == 0) return {Status::kRunning, {}};
    if (out.stdout_text.rfind("inactive", 0) == 0) return {Status::kStopped, {}};
    return {Status::kUnknown, util::Error::New("the service is not installed")};
  }
};

}  // namespace

// These factories hide the concrete classes; the definition and environment are moved into the
// handle.
std::unique_ptr<Service> NewSysV(Program& program, Definition definition, Environment env) {
  return std::make_unique<SysV>(program, std::move(definition), std::move(env));
}
std::unique_ptr<Service> NewRcS(Program& program, Definition definition, Environment env) {
  return std::make_unique<RcS>(program, std::move(definition), std::move(env));
}
std::unique_ptr<Service> NewProcd(Program& program, Definition definition, Environment env) {
  return std::make_unique<Procd>(program, std::move(definition), std::move(env));
}

}  // namespace service
