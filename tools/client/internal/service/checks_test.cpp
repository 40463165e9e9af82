// The generated definitions against the real tools: systemd-analyze, sh,
// shellcheck, and the SysV script run for real in a private mount and PID
// namespace (tmpfs over /etc/init.d, /var/run and /var/log, so the host's
// files are never touched). Each check is skipped, saying why, where this
// machine lacks the tool or the rights.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "service/manager.h"
#include "service/script.h"
#include "service/test_env.h"

namespace service {
namespace {

using testing::ReadFile;
using testing::WriteFile;

constexpr const char* kToolPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A configuration path with every character that means something to a shell
// or to systemd, a tab and a line break.
const std::string kNastyConfig = "/etc/vorn cfg/it's \"q\" $HOME `id` $(id) %n \\ a;b&c|d *?[x] ~\tt\nnext";
// The same without the line break, for formats that refuse one.
const std::string kOneLineConfig = "/etc/vorn cfg/it's \"q\" $HOME `id` $(id) %n \\ a;b&c|d *?[x] ~\tt";

// Runs argv with its standard error merged into the captured output.
CommandOutput RunMerged(const std::vector<std::string>& argv) {
  std::vector<std::string> args = {"-c", "exec \"$@\" 2>&1", "sh"};
  args.insert(args.end(), argv.begin(), argv.end());
  return SpawnRunner(kToolPath)("sh", args);
}

bool HaveTool(const char* name) { return !LookPath(kToolPath, name).empty(); }

class NullProgram : public Program {
 public:
  util::Error Start(Service&) override { return {}; }
  util::Error Stop(Service&) override { return {}; }
};

class ChecksTest : public ::testing::Test {
 public:
  ChecksTest() {
    for (const char* d : {"/etc/systemd/system", "/etc/init", "/etc/init.d", "/etc/rc.d", "/bin"}) {
      std::filesystem::create_directories(dir_.path() + d);
    }
  }

  // Installs with the given manager and returns the definition's text.
  std::string Install(Manager m, const std::string& exe, const std::string& config, const std::string& file) {
    Definition def{"vorn-client", "Vorn Client", "Vorn TCP tunnel client service", {"-c", config}, exe};
    auto s = NewFor(m, program_, def, testing::FakeEnvironment(dir_.path(), rec_));
    util::Error err = s->Install();
    EXPECT_TRUE(err.ok()) << err.Text();
    std::string text = ReadFile(dir_.path() + file);
    std::filesystem::remove(dir_.path() + file);
    std::filesystem::remove_all(dir_.path() + "/etc/rc.d");  // links of rcS and procd
    std::filesystem::create_directories(dir_.path() + "/etc/rc.d");
    return text;
  }

  // A program that prints its own path and arguments, one per "<...>".
  std::string EchoProgram(const std::string& dir_name) {
    std::string path = dir_.path() + "/" + dir_name + "/echo-args";
    WriteFile(path, "#!/bin/sh\nprintf '<%s>\\n' \"$0\" \"$@\"\n", 0755);
    return path;
  }

  std::string Save(const std::string& name, const std::string& text, mode_t mode = 0755) {
    std::string path = dir_.path() + "/" + name;
    WriteFile(path, text, mode);
    return path;
  }

  testing::TempDir dir_;
  testing::Recorder rec_;
  NullProgram program_;
};

// The text between `begin` and the next line "end script".
std::string Block(const std::string& job, const std::string& begin) {
  size_t b = job.find(begin);
  if (b == std::string::npos) return "";
  b += begin.size();
  size_t e = job.find("end script\n", b);
  return job.substr(b, e - b);
}

TEST_F(ChecksTest, SystemdUnitPassesSystemdAnalyzeVerify) {
  if (!HaveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // Blanks, '$' and '%' in the executable's path; everything in the argument.
  std::string exe = dir_.path() + "/opt/my app$x %n/vorn-client";
  WriteFile(exe, "#!/bin/sh\n", 0755);
  std::string unit = Install(Manager::kSystemd, exe, kNastyConfig, "/etc/systemd/system/vorn-client.service");
  std::string path = Save("vorn-client.service", unit, 0644);

  CommandOutput out = RunMerged({"systemd-analyze", "verify", path});
  EXPECT_EQ(out.exit_status, 0) << out.stdout_text << "\n--- unit ---\n" << unit;
  EXPECT_EQ(out.stdout_text, "") << unit;

  // The check has teeth: systemd resolves the path we wrote, and without
  // the executable it says so.
  std::filesystem::remove(exe);
  out = RunMerged({"systemd-analyze", "verify", path});
  EXPECT_NE(out.stdout_text.find("is not executable"), std::string::npos) << out.stdout_text;
  EXPECT_NE(out.stdout_text.find(exe), std::string::npos) << out.stdout_text;
}

struct Script {
  std::string name, text, excluded;
};

// Every script we generate: the Upstart job's two script blocks on their
// own, as Upstart hands them to /bin/sh.
std::vector<Script> AllScripts(ChecksTest& t, const std::string& exe, const std::string& config,
                               const std::string& one_line_config);

TEST_F(ChecksTest, ScriptsPassShAndShellcheck) {
  bool have_shellcheck = HaveTool("shellcheck");
  // Plain paths: the templates themselves, at every shellcheck severity.
  // Hostile paths: still valid, and no warning (shellcheck's notes that
  // "$x" in single quotes does not expand are what we want there).
  struct Round {
    std::string exe, config, one_line_config, severity;
  } rounds[] = {
      {"/usr/local/bin/vorn-client", "/etc/vorn/config.toml", "/etc/vorn/config.toml", "style"},
      {dir_.path() + "/opt/it's \"q\" $x `y` %n/vorn-client", kNastyConfig, kOneLineConfig, "warning"},
  };
  for (const Round& r : rounds) {
    for (const Script& s : AllScripts(*this, r.exe, r.config, r.one_line_config)) {
      SCOPED_TRACE(s.name + " with " + r.config);
      ASSERT_GT(s.text.size(), 20u);
      std::string path = Save(s.name, s.text);
      CommandOutput sh = RunMerged({"sh", "-n", path});
      EXPECT_EQ(sh.exit_status, 0) << sh.stdout_text << "\n" << s.text;
      if (!have_shellcheck) continue;
      std::vector<std::string> argv = {"shellcheck", "-s", "sh", "-S", r.severity};
      if (!s.excluded.empty()) argv.insert(argv.end(), {"-e", s.excluded});
      argv.push_back(path);
      CommandOutput check = RunMerged(argv);
      EXPECT_EQ(check.exit_status, 0) << check.stdout_text;
    }
  }
  if (!have_shellcheck) GTEST_SKIP() << "shellcheck is not installed; only sh -n was run";
}

std::vector<Script> AllScripts(ChecksTest& t, const std::string& exe, const std::string& config,
                               const std::string& one_line_config) {
  t.rec_.replies["initctl --version"] = testing::Reply("initctl (upstart 1.12.1)\n");
  std::string job = t.Install(Manager::kUpstart, exe, one_line_config, "/etc/init/vorn-client.conf");
  return {
      // Variables that openrc-run and rc.common read look unused to
      // shellcheck (SC2034); OpenRC's eval-ready values hold "$" on purpose
      // (SC2016); the optional environment file is not there to follow
      // (SC1091).
      {"openrc", t.Install(Manager::kOpenRC, exe, config, "/etc/init.d/vorn-client"), "SC2034,SC2016"},
      {"sysv", t.Install(Manager::kSysV, exe, config, "/etc/init.d/vorn-client"), ""},
      {"rcs", t.Install(Manager::kRcS, exe, config, "/etc/init.d/vorn-client"), ""},
      {"procd", t.Install(Manager::kProcd, exe, config, "/etc/init.d/vorn-client"), "SC2034"},
      {"upstart-pre-start", "#!/bin/sh\n" + Block(job, "pre-start script\n"), ""},
      {"upstart-script", "#!/bin/sh\n" + Block(job, "\nscript\n"), "SC1091"},
  };
}

TEST_F(ChecksTest, ScriptsHandTheProgramItsExactArguments) {
  std::string exe = EchoProgram("bin dir/it's \"q\" $x `y` %n *");
  std::string want = "<" + exe + ">\n<-c>\n<" + kNastyConfig + ">\n";

  // openrc-run: unquoted expansion, then eval, as its supervise-daemon
  // start does ("eval supervise-daemon ... $command -- $command_args").
  std::string openrc = Save("openrc", Install(Manager::kOpenRC, exe, kNastyConfig, "/etc/init.d/vorn-client"));
  CommandOutput out = RunMerged({"sh", "-c", ". \"$1\"; eval $command $command_args", "sh", openrc});
  EXPECT_EQ(out.stdout_text, want);
  out = RunMerged({"sh", "-c", ". \"$1\"; eval printf \"'<%s>\\n'\" $supervise_daemon_args", "sh", openrc});
  EXPECT_EQ(out.stdout_text, "<--stdout>\n</var/log/echo-args.log>\n<--stderr>\n</var/log/echo-args.err>\n");

  // procd: rc.common calls start_service, which hands the words to
  // procd_set_param.
  std::string procd = Save("procd", Install(Manager::kProcd, exe, kNastyConfig, "/etc/init.d/vorn-client"));
  out = RunMerged({"sh", "-c",
                   "procd_open_instance() { :; }; procd_close_instance() { :; }\n"
                   "procd_set_param() { if [ \"$1\" = command ]; then shift; \"$@\"; fi; }\n"
                   ". \"$1\"; start_service",
                   "sh", procd});
  EXPECT_EQ(out.stdout_text, "Starting vorn-client\n" + want);

  // Upstart: the job's script block as /bin/sh -e runs it.
  rec_.replies["initctl --version"] = testing::Reply("initctl (upstart 1.12.1)\n");
  std::string job = Install(Manager::kUpstart, exe, kOneLineConfig, "/etc/init/vorn-client.conf");
  out = RunMerged({"sh", "-e", "-c", Block(job, "\nscript\n")});
  EXPECT_EQ(out.stdout_text, "<" + exe + ">\n<-c>\n<" + kOneLineConfig + ">\n");
}

bool CanUnshare() {
  CommandOutput out = RunMerged({"unshare", "--mount", "--pid", "--fork", "sh", "-c",
                                 "mount -t tmpfs tmpfs /etc/init.d && echo ok"});
  return out.exit_status == 0 && out.stdout_text == "ok\n";
}

TEST_F(ChecksTest, SysVScriptStartsReportsAndStopsARealProgram) {
  if (!HaveTool("unshare") || !CanUnshare()) {
    GTEST_SKIP() << "needs unshare with the right to mount in a private namespace (root)";
  }
  // Ignores the first SIGTERM for two seconds, so that stop has to look
  // more than once. Bounded: it ends by itself after 60 s.
  std::string exe = dir_.path() + "/bin dir/it's $x `y`/long-runner";
  WriteFile(exe,
            "#!/bin/sh\n"
            "printf '<%s>\\n' \"$@\"\n"
            "echo 'to stderr' >&2\n"
            "trap 'sleep 2; echo got TERM; exit 0' TERM\n"
            "i=0\n"
            "while [ \"$i\" -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n",
            0755);
  Definition def{"vorn-client", "Vorn Client", "Vorn TCP tunnel client service", {"-c", kNastyConfig}, exe};
  std::string script = Save("script", SysVScript(def, exe));
  std::string driver = Save("driver",
                            "mount -t tmpfs tmpfs /etc/init.d || exit 90\n"
                            "mount -t tmpfs tmpfs /var/run || exit 91\n"
                            "mount -t tmpfs tmpfs /var/log || exit 92\n"
                            "cp \"$1\" /etc/init.d/vorn-client && chmod 0755 /etc/init.d/vorn-client\n"
                            "s=/etc/init.d/vorn-client\n"
                            "echo '== status'; $s status; echo \"rc=$?\"\n"
                            "echo '== start'; $s start; echo \"rc=$?\"\n"
                            "case \"$(cat /var/run/vorn-client.pid)\" in ''|*[!0-9]*) echo 'pid: bad';;"
                            " *) echo 'pid: number';; esac\n"
                            "echo '== start again'; $s start; echo \"rc=$?\"\n"
                            "echo '== status'; $s status; echo \"rc=$?\"\n"
                            "i=0; while [ $i -lt 50 ] && ! grep -q 'to stderr' /var/log/vorn-client.err; do"
                            " sleep 0.1; i=$((i + 1)); done\n"
                            "echo '== log'; cat /var/log/vorn-client.log\n"
                            "echo '== err'; cat /var/log/vorn-client.err\n"
                            "echo '== stop'; $s stop; echo \"rc=$?\"\n"
                            "[ -e /var/run/vorn-client.pid ] && echo 'pid file: present' || echo 'pid file: gone'\n"
                            "echo '== status'; $s status; echo \"rc=$?\"\n"
                            "echo '== stop again'; $s stop; echo \"rc=$?\"\n");
  CommandOutput out = RunMerged({"unshare", "--mount", "--pid", "--fork", "sh", driver, script});
  ASSERT_EQ(out.exit_status, 0) << out.stdout_text;
  const std::string& t = out.stdout_text;
  std::string head =
      "== status\nStopped\nrc=0\n"
      "== start\nStarting vorn-client\nrc=0\npid: number\n"
      "== start again\nAlready started\nrc=0\n"
      "== status\nRunning\nrc=0\n"
      "== log\n<-c>\n<" + kNastyConfig + ">\n"
      "== err\nto stderr\n"
      "== stop\nStopping vorn-client.";
  EXPECT_EQ(t.substr(0, head.size()), head) << t;
  std::string tail =
      "\nStopped\nrc=0\npid file: gone\n"
      "== status\nStopped\nrc=0\n"
      "== stop again\nNot running\nrc=0\n";
  ASSERT_GE(t.size(), tail.size());
  EXPECT_EQ(t.substr(t.size() - tail.size()), tail) << t;
  // Between them only more dots of stop's once-a-second look: the program
  // takes two seconds to go, so at least two in all.
  std::string dots = t.substr(head.size(), t.size() - head.size() - tail.size());
  EXPECT_EQ(dots.find_first_not_of('.'), std::string::npos) << t;
  EXPECT_GE(dots.size(), 1u) << t;
}

}  // namespace
}  // namespace service
