/*
 * Installs and drives the program as a systemd unit at /etc/systemd/system/<name>.service through
 * systemctl. Install builds the whole unit text first, so a value that cannot be quoted stops it
 * before any file is written. Status is read from the text output of systemctl.
 */
#include "service/manager.h"
#include "service/quote.h"

namespace service {
namespace {

class Systemd : public ManagerBase {
 public:
  using ManagerBase::ManagerBase;

  util::Error Install() override {
    util::Result<std::string> unit = Unit();
    if (!unit.ok()) return unit.error();
    // The unit file must exist before enable, and daemon-reload comes last so that systemd rereads
    // the new file.
    if (util::Error err = WriteNew(UnitPath(), unit.value(), 0644, InitExists)) return err;
    if (util::Error err = Command("systemctl", {"enable", UnitName()})) return err;
    return Command("systemctl", {"daemon-reload"});
  }

  util::Error Uninstall() override {
    // This reverses Install: the links are removed through systemctl before the file they point
    // at, then daemon-reload makes systemd forget the unit.
    if (util::Error err = Command("systemctl", {"disable", UnitName()})) return err;
    if (util::Error err = Remove(UnitPath())) return err;
    return Command("systemctl", {"daemon-reload"});
  }

  util::Error Start() override { return Command("systemctl", {"start", UnitName()}); }
  util::Error Stop() override { return Command("systemctl", {"stop", UnitName()}); }
  util::Error Restart() override { return Command("systemctl", {"restart", UnitName()}); }

  std::pair<Status, util::Error> GetStatus() override {
    CommandOutput out = Probe("systemctl", {"is-active", UnitName()});
    if (out.error) return {Status::kUnknown, out.error};
    const std::string& text = out.stdout_text;
    // These are prefix checks on the output. "activating" is tested separately because it does not
    // begin with "active"; the two differ at the sixth letter.
    if (text.rfind("active", 0) == 0 || text.rfind("activating", 0) == 0) return {Status::kRunning, {}};
    if (text.rfind("inactive", 0) == 0) {
      // is-active also answers "inactive" for a unit it does not know, so the unit file listing
      // decides between stopped and not installed.
      CommandOutput list = Probe("systemctl", {"list-unit-files", "-t", "service", UnitName()});
      if (list.error) return {Status::kUnknown, list.error};
      // Any occurrence of the name anywhere in the listing counts as installed.
      if (list.stdout_text.find(def().Name) != std::string::npos) return {Status::kStopped, {}};
      return {Status::kUnknown, NotInstalled()};
    }
    if (text.rfind("failed", 0) == 0) return {Status::kUnknown, util::Error::New("service in failed state")};
    return {Status::kUnknown, NotInstalled()};
  }

 private:
  static util::Error NotInstalled() { return util::Error::New("the service is not installed"); }
  std::string UnitName() const { return def().Name + ".service"; }
  std::string UnitPath() const { return "/etc/systemd/system/" + UnitName(); }

  // Every value is validated and escaped before the text is assembled, and the first refusal is
  // returned. Example: executable "/opt/a b/vorn" with arguments {"-c", "/etc/v.toml"} gives
  // ExecStart=/opt/a\x20b/vorn "-c" "/etc/v.toml".
  util::Result<std::string> Unit() const {
    util::Result<std::string> exe = Executable();
    if (!exe.ok()) return exe.error();
    util::Result<std::string> description = SystemdText(def().Description);
    if (!description.ok()) return description.error().Wrap("description");
    util::Result<std::string> condition = SystemdConditionPath(exe.value());
    if (!condition.ok()) return condition.error();
    util::Result<std::string> exec = SystemdExecPath(exe.value());
    if (!exec.ok()) return exec.error();
    std::string exec_start = exec.value();
    for (const std::string& arg : def().Arguments) {
      util::Result<std::string> word = SystemdArgument(arg);
      if (!word.ok()) return word.error();
      exec_start += " " + word.value();
    }
    // The '-' before the EnvironmentFile path lets the unit start when /etc/sysconfig/<name> does
    // not exist.
    return "[Unit]\n"
           "Description=" + description.value() + "\n"
           "ConditionFileIsExecutable=" + condition.value() + "\n"
           "\n"
           "[Service]\n"
           "StartLimitInterval=5\n"
           "StartLimitBurst=10\n"
           "ExecStart=" + exec_start + "\n"
           "\n"
           "Restart=always\n"
           "RestartSec=120\n"
           "EnvironmentFile=-/etc/sysconfig/" + def().Name + "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
  }
};

}  // namespace

std::unique_ptr<Service> NewSystemd(Program& program, Definition definition, Environment env) {
  return std::make_unique<Systemd>(program, std::move(definition), std::move(env));
}

}  // namespace service
