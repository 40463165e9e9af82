/*
 * Installs the program as an Upstart job in /etc/init/<name>.conf and drives it with initctl. Job
 * builds the file text. It refuses a description with control characters, and any executable path
 * or argument holding a line break or NUL. It also asks initctl for its version to decide whether
 * to add the kill signal stanza. Status is read from the start of the initctl status line.
 */
#include <cctype>

#include "service/manager.h"
#include "service/quote.h"

namespace service {
namespace {

// A job's script blocks end at a line "end script": a word in them must not
// hold a line break.
util::Error CheckLine(std::string_view what, std::string_view s) {
  // A NUL is refused as well as a line break.
  if (s.find('\n') != std::string_view::npos || s.find('\0') != std::string_view::npos) {
    return util::Error::New(std::string(what) + " " + util::Quote(s) + " cannot be carried in an Upstart job");
  }
  return {};
}

// A stanza value in double quotes, as Upstart's parser reads it back.
std::string StanzaQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Example: a"b\c becomes "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class Upstart : public ManagerBase {
 public:
  using ManagerBase::ManagerBase;

  util::Error Install() override {
    util::Result<std::string> job = Job();
    if (!job.ok()) return job.error();
    // The job file gets 0666 with the environment's umask removed, so umask 027 gives 0640.
    return WriteNew(JobPath(), job.value(), 0666 & ~env().umask, InitExists);
  }

  util::Error Uninstall() override { return Remove(JobPath()); }
  util::Error Start() override { return Command("initctl", {"start", def().Name}); }
  util::Error Stop() override { return Command("initctl", {"stop", def().Name}); }
  util::Error Restart() override { return Command("initctl", {"restart", def().Name}); }

  std::pair<Status, util::Error> GetStatus() override {
    CommandOutput out = Probe("initctl", {"status", def().Name});
    if (out.error) return {Status::kUnknown, out.error};
    // The name prefix keeps a status line about another job from matching.
    if (out.stdout_text.rfind(def().Name + " start/running", 0) == 0) return {Status::kRunning, {}};
    if (out.stdout_text.rfind(def().Name + " stop/waiting", 0) == 0) return {Status::kStopped, {}};
    return {Status::kUnknown, util::Error::New("the service is not installed")};
  }

 private:
  std::string JobPath() const { return "/etc/init/" + def().Name + ".conf"; }

  // Upstart 0.6.5 and older do not know "kill signal". A version that
  // cannot be read counts as newer.
  bool KnowsKillSignal() const {
    // Calls env().run directly rather than Probe, so a failed version query is not reported; it is
    // treated as a newer Upstart.
    CommandOutput out = env().run("initctl", {"--version"});
    if (out.error || out.exit_status != 0) return true;
    const std::string_view marker = "initctl (upstart ";
    size_t at = out.stdout_text.find(marker);
    if (at == std::string::npos) return true;
    std::string_view rest = std::string_view(out.stdout_text).substr(at + marker.size());
    // Up to three dotted numbers: 0.6.5 -> {0, 6, 5}.
    long parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest.front()))) {
        // No digit right after the marker means the version is unreadable, and it counts as newer.
        if (i == 0) return true;
        break;
      }
      long v = 0;
      // Accumulation stops at 1000000 so that v cannot overflow; any leftover digits then end the
      // parse at the next check.
      while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front())) && v < 1000000) {
        v = v * 10 + (rest.front() - '0');
        rest.remove_prefix(1);
      }
      parts[i] = v;
      if (rest.empty() || rest.front() != '.') break;
      rest.remove_prefix(1);
    }
    // The parts are compared in order against 0.6.5. "0.6.5" and "0.6" (read as 0.6.0) give false;
    // "0.6.6" and "1.0" give true.
    const long limit[3] = {0, 6, 5};
    for (int i = 0; i < 3; ++i) {
      if (parts[i] != limit[i]) return parts[i] > limit[i];
    }
    return false;
  }

  util::Result<std::string> Job() const {
    util::Result<std::string> exe = Executable();
    if (!exe.ok()) return exe.error();
    if (HasControl(def().Description)) {
      return util::Error::New("description " + util::Quote(def().Description) + " cannot be carried in an Upstart job");
    }
    if (util::Error err = CheckLine("executable path", exe.value())) return err;
    // exec makes the program replace the job's shell, so Upstart supervises and signals it
    // directly.
    std::string command = "exec " + ShellQuote(exe.value());
    for (const std::string& arg : def().Arguments) {
      if (util::Error err = CheckLine("argument", arg)) return err;
      command += " " + ShellQuote(arg);
    }
    // The sysconfig file is sourced under set -a, so each variable it assigns is exported to the
    // program.
    std::string sysconfig = ShellQuote("/etc/sysconfig/" + def().Name);
    std::string job = "# " + def().Description + "\n\ndescription " + StanzaQuote(def().Description) + "\n\n";
    // Without this stanza, Upstart stops the job with its default signal, SIGTERM.
    if (KnowsKillSignal()) job += "kill signal INT\n";
    job +=
        "start on filesystem or runlevel [2345]\n"
        "stop on runlevel [!2345]\n"
        "\n"
        "respawn\n"
        "respawn limit 10 5\n"
        "umask 022\n"
        "\n"
        "console none\n"
        "\n"
        "pre-start script\n"
        "    if [ ! -x " + ShellQuote(exe.value()) + " ]; then\n"
        "        stop\n"
        "        exit 0\n"
        "    fi\n"
        "end script\n"
        "\n"
        "script\n"
        "    if [ -f " + sysconfig + " ]; then\n"
        "        set -a\n"
        "        . " + sysconfig + "\n"
        "        set +a\n"
        "    fi\n"
        "    " + command + "\n"
        "end script\n";
    return job;
  }
};

}  // namespace

std::unique_ptr<Service> NewUpstart(Program& program, Definition definition, Environment env) {
  return std::make_unique<Upstart>(program, std::move(definition), std::move(env));
}

}  // namespace service
