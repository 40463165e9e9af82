/*
 * Provides the OpenRC service handle. Install writes an openrc-run script to /etc/init.d/<name>
 * with mode 0755 and then registers it with rc-update. Uninstall removes the script before
 * deregistering. Start and stop go through rc-service, restart uses the base class's two-step
 * restart, and status maps the exit code of `rc-service <name> status`. The script stores every
 * path and argument in its own shell-quoted variable, so the eval'd settings only name those
 * variables.
 */
#include "service/manager.h"
#include "service/quote.h"

namespace service {
namespace {

class OpenRC : public ManagerBase {
 public:
  using ManagerBase::ManagerBase;

  // The script is built before anything is written, so a missing executable fails with no file on
  // disk. rc-update runs only after the script exists.
  util::Error Install() override {
    util::Result<std::string> script = Script();
    if (!script.ok()) return script.error();
    if (util::Error err = WriteNew(ScriptPath(), script.value(), 0755, InitExists)) return err;
    return Command("rc-update", {"add", def().Name});
  }

  // When the removal fails, for example because the script is missing, rc-update is not run.
  util::Error Uninstall() override {
    if (util::Error err = Remove(ScriptPath())) return err;
    return Command("rc-update", {"delete", def().Name});
  }

  util::Error Start() override { return Command("rc-service", {def().Name, "start"}); }
  util::Error Stop() override { return Command("rc-service", {def().Name, "stop"}); }
  util::Error Restart() override { return TwoStepRestart(); }

  // A runner error wins over any exit code. Otherwise the probe's exit code alone chooses the
  // case.
  std::pair<Status, util::Error> GetStatus() override {
    CommandOutput out = Probe("rc-service", {def().Name, "status"});
    if (out.error) return {Status::kUnknown, out.error};
    switch (out.exit_status) {
      case 0: return {Status::kRunning, {}};
      case 3: return {Status::kStopped, {}};
      case 2: return {Status::kUnknown, util::Error::New("the service is not installed")};
    }
    std::string probe_error = "exit status " + std::to_string(out.exit_status);
    if (out.exit_status == 1) return {Status::kUnknown, util::Error::New(probe_error)};
    // Any code other than 0, 1, 2 and 3 lands here, with the probe's output in the message.
    return {Status::kUnknown, util::Error::New("unknown error: " + out.stdout_text + " - " + probe_error)};
  }

 private:
  std::string ScriptPath() const { return "/etc/init.d/" + def().Name; }

  util::Result<std::string> Script() const {
    util::Result<std::string> exe = Executable();
    if (!exe.ok()) return exe.error();
    // The executable's base name, used to name the log files: "/usr/local/bin/vorn-client" gives
    // "vorn-client". With no '/', rfind returns npos, and npos + 1 wraps to 0, so the whole string
    // is kept.
    std::string file = exe.value().substr(exe.value().rfind('/') + 1);
    std::string values = "svc_exe=" + ShellQuote(exe.value()) + "\n";
    std::string args;
    // Variables are numbered from 1. Each reference adds a trailing blank, so command_args always
    // ends in one.
    for (size_t i = 0; i < def().Arguments.size(); ++i) {
      std::string var = "svc_arg_" + std::to_string(i + 1);
      values += var + "=" + ShellQuote(def().Arguments[i]) + "\n";
      args += "\"$" + var + "\" ";
    }
    values += "svc_stdout=" + ShellQuote("/var/log/" + file + ".log") + "\n";
    values += "svc_stderr=" + ShellQuote("/var/log/" + file + ".err") + "\n";
    // The header comment goes through OneLine so the description cannot spill onto a new script
    // line. name and description are shell-quoted.
    return "#!/sbin/openrc-run\n"
           "# " + OneLine(def().Description) + "\n"
           "supervisor=supervise-daemon\n"
           "name=" + ShellQuote(def().DisplayName) + "\n"
           "description=" + ShellQuote(def().Description) + "\n"
           "\n"
           "# openrc-run splits command, command_args and supervise_daemon_args at\n"
           "# blanks and hands them to eval: they name the variables that hold the\n"
           "# paths, so that no path is split or read as shell syntax.\n" +
           values +
           "command='\"$svc_exe\"'\n"
           "command_args='" + args + "'\n"
           "supervise_daemon_args='--stdout \"$svc_stdout\" --stderr \"$svc_stderr\"'\n";
  }
};

}  // namespace

// The only entry point out of the anonymous namespace. It takes over the definition and
// environment by move.
std::unique_ptr<Service> NewOpenRC(Program& program, Definition definition, Environment env) {
  return std::make_unique<OpenRC>(program, std::move(definition), std::move(env));
}

}  // namespace service
