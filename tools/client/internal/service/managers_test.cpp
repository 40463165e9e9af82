// Every manager and operation against a fixture root and a recording
// command runner: the exact commands, files, modes, links and error texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "service/manager.h"
#include "service/test_env.h"

namespace service {
namespace {

using testing::Recorder;
using testing::Reply;

// A Program whose Start and Stop succeed at once with an empty error, so handles can be built with
// no real work behind them.
class NullProgram : public Program {
 public:
  util::Error Start(Service&) override { return {}; }
  util::Error Stop(Service&) override { return {}; }
};

// Every command line, path and file body the tests expect comes from these values: name
// vorn-client, display name "Vorn Client", the description, and the arguments -c
// /etc/vorn/config.toml.
Definition TestDefinition() {
  return {"vorn-client", "Vorn Client", "Vorn TCP tunnel client service", {"-c", "/etc/vorn/config.toml"}, ""};
}

// Replaces each "$ROOT" with root. The search resumes after the inserted text, so a root that
// itself contains "$ROOT" is not expanded again. With root "/tmp/r", "$ROOT/etc/init.d/vorn-client
// start" becomes "/tmp/r/etc/init.d/vorn-client start". The 5 is the length of "$ROOT".
std::string Expand(std::string s, const std::string& root) {
  for (size_t at = s.find("$ROOT"); at != std::string::npos; at = s.find("$ROOT", at + root.size())) {
    s.replace(at, 5, root);
  }
  return s;
}

// Expands each element and keeps the order, so the result compares directly with the recorder's
// list of calls.
std::vector<std::string> Expand(const std::vector<std::string>& v, const std::string& root) {
  std::vector<std::string> out;
  for (const std::string& s : v) out.push_back(Expand(s, root));
  return out;
}

// The directories a host has for every manager.
void PrepareRoot(const std::string& root) {
  // create_directories also makes missing parents and accepts directories that already exist. Some
  // tests later remove these directories to provoke failures.
  for (const char* dir : {"/etc/systemd/system", "/etc/init", "/etc/init.d", "/etc/rc.d", "/etc/rc0.d", "/etc/rc1.d",
                          "/etc/rc2.d", "/etc/rc3.d", "/etc/rc4.d", "/etc/rc5.d", "/etc/rc6.d", "/bin"}) {
    std::filesystem::create_directories(root + dir);
  }
}

// Each test gets a temporary root that holds these directories. Every handle made with Make shares
// rec_, so recorded calls pile up across handles until a test clears them.
class ManagersTest : public ::testing::Test {
 protected:
  // own_ is declared before root_, so it is constructed first and its path is ready when root_ is
  // initialised.
  ManagersTest() : root_(own_.path()) { PrepareRoot(root_); }

  // Reads root_ at call time, so after a test reassigns root_, later handles write under the new
  // root.
  std::unique_ptr<Service> Make(Manager m, Definition def = TestDefinition()) {
    return NewFor(m, program_, std::move(def), testing::FakeEnvironment(root_, rec_));
  }
  const std::string& root() const { return root_; }
  std::string At(const std::string& path) const { return root_ + path; }

  testing::TempDir own_;
  // Command lines are compared verbatim, so each one is a single string of program and arguments
  // joined by blanks.
  std::string root_;  // own_, or a fresh root of a loop's round
  // Records each command line run and returns the reply stored under that exact line. Lines with
  // no entry count as success, as the ok() asserts on unscripted commands show.
  Recorder rec_;
  NullProgram program_;
};

const std::vector<Manager> kAll = {Manager::kSystemd, Manager::kUpstart, Manager::kOpenRC,
                                   Manager::kRcS,     Manager::kProcd,   Manager::kSysV};

// --- start, stop, restart -------------------------------------------------

struct ControlCase {
  Manager manager;
  // Lines for RcS and Procd run the script by its path under the root, so they carry $ROOT and are
  // expanded before comparison.
  std::string start, stop;
  bool two_step;  // restart = stop, 50 ms, start
  // Only read when two_step is false.
  std::string restart;
};

// systemd and Upstart have a native restart. The other four expect stop, then a 50 ms pause, then
// start.
const ControlCase kControl[] = {
    {Manager::kSystemd, "systemctl start vorn-client.service", "systemctl stop vorn-client.service", false,
     "systemctl restart vorn-client.service"},
    {Manager::kUpstart, "initctl start vorn-client", "initctl stop vorn-client", false, "initctl restart vorn-client"},
    {Manager::kOpenRC, "rc-service vorn-client start", "rc-service vorn-client stop", true, ""},
    {Manager::kRcS, "$ROOT/etc/init.d/vorn-client start", "$ROOT/etc/init.d/vorn-client stop", true, ""},
    {Manager::kProcd, "$ROOT/etc/init.d/vorn-client start", "$ROOT/etc/init.d/vorn-client stop", true, ""},
    {Manager::kSysV, "service vorn-client start", "service vorn-client stop", true, ""},
};

// Calls are cleared after Make so that only the three operations are compared. For OpenRC the
// expected list is start, stop, stop, "sleep 50", start: the fake environment records the pause as
// a call too.
TEST_F(ManagersTest, StartStopRestartRunTheManagersCommands) {
  for (const ControlCase& c : kControl) {
    SCOPED_TRACE(ManagerName(c.manager));
    auto s = Make(c.manager);
    rec_.calls.clear();
    ASSERT_TRUE(s->Start().ok());
    ASSERT_TRUE(s->Stop().ok());
    ASSERT_TRUE(s->Restart().ok());
    std::vector<std::string> want = {c.start, c.stop};
    if (c.two_step) {
      want.insert(want.end(), {c.stop, "sleep 50", c.start});
    } else {
      want.push_back(c.restart);
    }
    EXPECT_EQ(rec_.calls, Expand(want, root()));
  }
}

// The program name is the first word of the expanded start line, e.g.
// "$ROOT/etc/init.d/vorn-client" for RcS. A runner error gives the quoted-program form. A nonzero
// exit gives "exit status N" and the output is not part of the message.
TEST_F(ManagersTest, CommandFailuresGiveQuotedProgramOrExitStatus) {
  for (const ControlCase& c : kControl) {
    SCOPED_TRACE(ManagerName(c.manager));
    std::string start = Expand(c.start, root());
    std::string program = start.substr(0, start.find(' '));
    auto s = Make(c.manager);

    // The fields are output text, exit status and runner error. A runner error stands for a
    // program that could not be run at all.
    rec_.replies[start] = CommandOutput{"", -1, util::Error::New("boom")};
    EXPECT_EQ(s->Start().Text(), "\"" + program + "\" failed: boom");
    rec_.replies[start] = Reply("some output", 5);
    EXPECT_EQ(s->Start().Text(), "exit status 5");
    // Cleared so the next manager's commands fall back to success.
    rec_.replies.clear();
  }
}

// Only the two-step managers are checked. A failing stop must end the restart, so the calls hold
// the stop alone, with neither the pause nor the start.
TEST_F(ManagersTest, TwoStepRestartDoesNotStartWhenStopFails) {
  for (const ControlCase& c : kControl) {
    if (!c.two_step) continue;
    SCOPED_TRACE(ManagerName(c.manager));
    auto s = Make(c.manager);
    rec_.calls.clear();
    rec_.replies[Expand(c.stop, root())] = Reply("", 1);
    EXPECT_EQ(s->Restart().Text(), "exit status 1");
    EXPECT_EQ(rec_.calls, Expand(std::vector<std::string>{c.stop}, root()));
    rec_.replies.clear();
  }
}

// --- install ----------------------------------------------------------------

struct InstallCase {
  Manager manager;
  // Paths here and in links are host paths. At() puts them under the current root.
  std::string file;
  mode_t mode;
  std::vector<std::string> links;
  // Compared unexpanded, since no install command carries the root.
  std::vector<std::string> calls;
  // Procd words the error differently from the rest: lower case, with the path quoted.
  std::string exists_error;
};

// Upstart's only call is the version query, whose answer decides part of the job text. Each link
// target is the host path /etc/init.d/vorn-client, not a path under the root.
const InstallCase kInstall[] = {
    {Manager::kSystemd, "/etc/systemd/system/vorn-client.service", 0644, {},
     {"systemctl enable vorn-client.service", "systemctl daemon-reload"},
     "Init already exists: $ROOT/etc/systemd/system/vorn-client.service"},
    // 0666 less the fixture's umask 027.
    {Manager::kUpstart, "/etc/init/vorn-client.conf", 0640, {}, {"initctl --version"},
     "Init already exists: $ROOT/etc/init/vorn-client.conf"},
    {Manager::kOpenRC, "/etc/init.d/vorn-client", 0755, {}, {"rc-update add vorn-client"},
     "Init already exists: $ROOT/etc/init.d/vorn-client"},
    {Manager::kRcS, "/etc/init.d/vorn-client", 0755, {"/etc/rc.d/S50vorn-client"}, {},
     "Init already exists: $ROOT/etc/init.d/vorn-client"},
    {Manager::kProcd, "/etc/init.d/vorn-client", 0755, {"/etc/rc.d/S50vorn-client", "/etc/rc.d/K02vorn-client"}, {},
     "init already exists: \"$ROOT/etc/init.d/vorn-client\""},
    {Manager::kSysV, "/etc/init.d/vorn-client", 0755,
     {"/etc/rc2.d/S50vorn-client", "/etc/rc3.d/S50vorn-client", "/etc/rc4.d/S50vorn-client",
      "/etc/rc5.d/S50vorn-client", "/etc/rc0.d/K02vorn-client", "/etc/rc1.d/K02vorn-client",
      "/etc/rc6.d/K02vorn-client"},
     {}, "Init already exists: $ROOT/etc/init.d/vorn-client"},
};

// A fresh root per manager is needed because OpenRC, RcS, Procd and SysV share one script path. A
// second write in the same root would hit the exists error.
TEST_F(ManagersTest, InstallWritesDefinitionWithModeAndLinksAndRegisters) {
  for (const InstallCase& c : kInstall) {
    SCOPED_TRACE(ManagerName(c.manager));
    testing::TempDir fresh;  // each manager on a root of its own
    root_ = fresh.path();
    PrepareRoot(root_);
    rec_.calls.clear();
    auto s = Make(c.manager);
    ASSERT_EQ(s->Install().Text(), "");
    EXPECT_EQ(rec_.calls, c.calls) << "installing registers, and never starts";

    struct stat st;
    // lstat rather than stat, so a symlink at the definition path fails the S_ISREG check instead
    // of being followed.
    ASSERT_EQ(::lstat(At(c.file).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // With no executable in the definition, the fake environment supplies
    // /usr/local/bin/vorn-client.
    EXPECT_NE(testing::ReadFile(At(c.file)).find("/usr/local/bin/vorn-client"), std::string::npos);
    for (const std::string& link : c.links) {
      std::error_code ec;
      // The error_code overload returns an empty path on failure, so a missing link fails the
      // comparison instead of throwing.
      EXPECT_EQ(std::filesystem::read_symlink(At(link), ec).string(), "/etc/init.d/vorn-client") << link;
    }

    // A second install fails and leaves the file as it is.
    testing::WriteFile(At(c.file), "edited by hand\n", c.mode);
    // The same handle installs again over the hand-edited file. It must refuse and leave the edit
    // in place.
    EXPECT_EQ(s->Install().Text(), Expand(c.exists_error, root()));
    EXPECT_EQ(testing::ReadFile(At(c.file)), "edited by hand\n");
  }
  // Resets root_ so it does not go on naming the last round's temporary directory, which is
  // already deleted.
  root_ = own_.path();
}

// A link already sitting at the unit's path counts as an existing definition. Install refuses, the
// link's target keeps its text, and no systemctl command runs.
TEST_F(ManagersTest, InstallNeverWritesThroughALinkInPlaceOfTheDefinition) {
  testing::WriteFile(At("/victim"), "keep\n");
  ASSERT_EQ(::symlink(At("/victim").c_str(), At("/etc/systemd/system/vorn-client.service").c_str()), 0);
  auto s = Make(Manager::kSystemd);
  EXPECT_EQ(s->Install().Text(), "Init already exists: " + At("/etc/systemd/system/vorn-client.service"));
  EXPECT_EQ(testing::ReadFile(At("/victim")), "keep\n");
  EXPECT_TRUE(rec_.calls.empty());
}

// The message has the form "open <path>: <system error text>". Nothing is registered when the
// write fails.
TEST_F(ManagersTest, InstallWithoutTheDirectoryGivesTheSystemErrorNamingThePath) {
  std::filesystem::remove_all(At("/etc/systemd"));
  auto s = Make(Manager::kSystemd);
  EXPECT_EQ(s->Install().Text(),
            "open " + At("/etc/systemd/system/vorn-client.service") + ": No such file or directory");
  EXPECT_TRUE(rec_.calls.empty());
}

// With rc0.d, rc3.d and rc5.d gone, install still succeeds, and links appear in the directories
// that remain.
TEST_F(ManagersTest, SysVSkipsLinksThatCannotBeMade) {
  for (const char* d : {"/etc/rc0.d", "/etc/rc3.d", "/etc/rc5.d"}) std::filesystem::remove_all(At(d));
  auto s = Make(Manager::kSysV);
  ASSERT_EQ(s->Install().Text(), "");
  EXPECT_TRUE(std::filesystem::is_symlink(At("/etc/rc2.d/S50vorn-client")));
  EXPECT_TRUE(std::filesystem::is_symlink(At("/etc/rc6.d/K02vorn-client")));
  // The removed directories must not be recreated.
  EXPECT_FALSE(std::filesystem::exists(At("/etc/rc3.d")));
}

// The script is removed each round because the previous round's install wrote it before failing on
// the link. Without that, the second manager would hit the exists error. The message shows the
// link target as written and the link path under the root.
TEST_F(ManagersTest, RcSAndProcdFailWhenTheLinkCannotBeMade) {
  for (Manager m : {Manager::kRcS, Manager::kProcd}) {
    SCOPED_TRACE(ManagerName(m));
    std::filesystem::remove_all(At("/etc/rc.d"));
    std::filesystem::remove(At("/etc/init.d/vorn-client"));
    auto s = Make(m);
    EXPECT_EQ(s->Install().Text(), "symlink /etc/init.d/vorn-client " + At("/etc/rc.d/S50vorn-client") +
                                        ": No such file or directory");
  }
}

// enable fails with exit 1, so daemon-reload never follows.
TEST_F(ManagersTest, RegistrationFailureIsReported) {
  rec_.replies["systemctl enable vorn-client.service"] = Reply("", 1);
  auto s = Make(Manager::kSystemd);
  EXPECT_EQ(s->Install().Text(), "exit status 1");
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"systemctl enable vorn-client.service"});

  // The same root is reused. The OpenRC script path is still free here, so the write succeeds and
  // the failure comes from rc-update.
  rec_.replies["rc-update add vorn-client"] = CommandOutput{"", -1, util::Error::New("not found")};
  EXPECT_EQ(Make(Manager::kOpenRC)->Install().Text(), "\"rc-update\" failed: not found");
}

// With the environment's executable empty, every manager refuses to install with this exact text.
TEST_F(ManagersTest, InstallWithoutAKnownExecutableFails) {
  for (Manager m : kAll) {
    SCOPED_TRACE(ManagerName(m));
    Environment env = testing::FakeEnvironment(root(), rec_);
    env.executable = "";
    auto s = NewFor(m, program_, TestDefinition(), env);
    EXPECT_EQ(s->Install().Text(), "cannot determine the path of the executable");
  }
}

// The trailing blank after the path in ExecStart shows the arguments follow the overriding
// executable.
TEST_F(ManagersTest, DefinitionExecutableOverridesTheRunningOne) {
  Definition def = TestDefinition();
  def.Executable = "/opt/vorn/bin/vorn-client";
  ASSERT_TRUE(Make(Manager::kSystemd, def)->Install().ok());
  EXPECT_NE(testing::ReadFile(At("/etc/systemd/system/vorn-client.service")).find("ExecStart=/opt/vorn/bin/vorn-client "),
            std::string::npos);
}

// --- uninstall ----------------------------------------------------------------

struct UninstallCase {
  Manager manager;
  // May carry $ROOT (Procd disables through its script), so these lines are expanded before
  // comparison.
  std::vector<std::string> calls;
  // Checked with symlink_status, so a dangling link still counts as present.
  std::vector<std::string> removed;
};

// Upstart, RcS and SysV run nothing. RcS removes its own rc.d link, while SysV's rc links stay
// behind.
const UninstallCase kUninstall[] = {
    {Manager::kSystemd,
     {"systemctl disable vorn-client.service", "systemctl daemon-reload"},
     {"/etc/systemd/system/vorn-client.service"}},
    {Manager::kUpstart, {}, {"/etc/init/vorn-client.conf"}},
    {Manager::kOpenRC, {"rc-update delete vorn-client"}, {"/etc/init.d/vorn-client"}},
    {Manager::kRcS, {}, {"/etc/init.d/vorn-client", "/etc/rc.d/S50vorn-client"}},
    {Manager::kProcd, {"$ROOT/etc/init.d/vorn-client disable"}, {"/etc/init.d/vorn-client"}},
    {Manager::kSysV, {}, {"/etc/init.d/vorn-client"}},
};

// All rounds share the fixture's root. This works because each uninstall removes the script that
// the next manager's install writes to the same path.
TEST_F(ManagersTest, UninstallRemovesTheDefinitionAndDeregisters) {
  for (const UninstallCase& c : kUninstall) {
    SCOPED_TRACE(ManagerName(c.manager));
    auto s = Make(c.manager);
    ASSERT_EQ(s->Install().Text(), "");
    rec_.calls.clear();
    ASSERT_EQ(s->Uninstall().Text(), "");
    EXPECT_EQ(rec_.calls, Expand(c.calls, root())) << "uninstalling never stops the service";
    for (const std::string& f : c.removed) {
      // exists() on symlink_status examines the entry itself, so a dangling link left at the path
      // is not mistaken for a removed one.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(At(f)))) << f;
    }
    // Links that the table does not remove are the manager's business.
    for (const char* d : {"/etc/rc.d", "/etc/rc0.d", "/etc/rc1.d", "/etc/rc2.d", "/etc/rc3.d", "/etc/rc4.d",
                          "/etc/rc5.d", "/etc/rc6.d"}) {
      // Clears leftover rc links so the next manager's install can create its own.
      std::filesystem::remove_all(At(d));
      std::filesystem::create_directories(At(d));
    }
  }
}

TEST_F(ManagersTest, UninstallStopsAtTheFirstFailingStep) {
  // systemd: disable fails, so the unit stays and no reload follows.
  auto s = Make(Manager::kSystemd);
  ASSERT_TRUE(s->Install().ok());
  rec_.calls.clear();
  // Only this command fails, so any later step of the uninstall would have been recorded.
  rec_.replies["systemctl disable vorn-client.service"] = Reply("", 1);
  EXPECT_EQ(s->Uninstall().Text(), "exit status 1");
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"systemctl disable vorn-client.service"});
  EXPECT_TRUE(std::filesystem::exists(At("/etc/systemd/system/vorn-client.service")));

  // OpenRC: the script is missing, so rc-update is not run.
  rec_.calls.clear();
  // A new handle on a root with no OpenRC script. The removal fails first with "remove <path>:
  // ..." and rc-update never runs.
  EXPECT_EQ(Make(Manager::kOpenRC)->Uninstall().Text(),
            "remove " + At("/etc/init.d/vorn-client") + ": No such file or directory");
  EXPECT_TRUE(rec_.calls.empty());
}

// --- status -------------------------------------------------------------------

struct StatusCase {
  Manager manager;
  std::map<std::string, CommandOutput> replies;
  // The expected state, returned alongside the error text below.
  Status want;
  // Empty when GetStatus returns no error. May carry $ROOT.
  std::string error;
};

// A runner failure rather than an exit status. Every manager reports it as "\"<program>\" failed:
// boom".
CommandOutput Fails() { return CommandOutput{"", -1, util::Error::New("boom")}; }

const std::string kIsActive = "systemctl is-active vorn-client.service";
const std::string kListUnits = "systemctl list-unit-files -t service vorn-client.service";
// Upstart counts as running only when the line begins with this service's name followed by
// start/running. A line naming another job counts as not installed.
const std::string kInitctl = "initctl status vorn-client";
// OpenRC is judged by exit code alone: 0 running, 3 stopped, 2 not installed, 1 a bare exit
// status. Any other code adds the output. Exit 32 with " * status: crashed" gives "unknown error:
// * status: crashed - exit status 32".
const std::string kRcService = "rc-service vorn-client status";
// Shared by RcS and Procd, which both probe their own script. RcS reads Running or Stopped with
// exit 0, and any nonzero exit is an error. Procd reads "running", or "inactive" with exit 3, and
// "not found" with exit 3 means not installed.
const std::string kScript = "$ROOT/etc/init.d/vorn-client status";
// SysV reads Running or Stopped with exit 0. A blank line means not installed, and a nonzero exit
// is an error.
const std::string kServiceCmd = "service vorn-client status";

// For systemd, is-active output decides, not its exit code: "activating" with exit 3 is still
// running. "inactive" leads to list-unit-files, where a listed unit means stopped and exit 1 means
// not installed. "failed" and "unknown" end the probe without the second query.
const std::vector<StatusCase> kStatus = {
    {Manager::kSystemd, {{kIsActive, Reply("active\n")}}, Status::kRunning, ""},
    {Manager::kSystemd, {{kIsActive, Reply("activating\n", 3)}}, Status::kRunning, ""},
    {Manager::kSystemd,
     {{kIsActive, Reply("inactive\n", 3)}, {kListUnits, Reply("vorn-client.service disabled enabled\n")}},
     Status::kStopped, ""},
    {Manager::kSystemd,
     {{kIsActive, Reply("inactive\n", 3)}, {kListUnits, Reply("0 unit files listed.\n", 1)}},
     Status::kUnknown, "the service is not installed"},
    {Manager::kSystemd, {{kIsActive, Reply("inactive\n", 3)}, {kListUnits, Fails()}}, Status::kUnknown,
     "\"systemctl\" failed: boom"},
    {Manager::kSystemd, {{kIsActive, Reply("failed\n", 3)}}, Status::kUnknown, "service in failed state"},
    {Manager::kSystemd, {{kIsActive, Reply("unknown\n", 4)}}, Status::kUnknown, "the service is not installed"},
    {Manager::kSystemd, {{kIsActive, Fails()}}, Status::kUnknown, "\"systemctl\" failed: boom"},

    {Manager::kUpstart, {{kInitctl, Reply("vorn-client start/running, process 812\n")}}, Status::kRunning, ""},
    {Manager::kUpstart, {{kInitctl, Reply("vorn-client stop/waiting\n")}}, Status::kStopped, ""},
    {Manager::kUpstart, {{kInitctl, Reply("", 1)}}, Status::kUnknown, "the service is not installed"},
    {Manager::kUpstart, {{kInitctl, Reply("other start/running\n")}}, Status::kUnknown,
     "the service is not installed"},
    {Manager::kUpstart, {{kInitctl, Fails()}}, Status::kUnknown, "\"initctl\" failed: boom"},

    {Manager::kOpenRC, {{kRcService, Reply(" * status: started\n", 0)}}, Status::kRunning, ""},
    {Manager::kOpenRC, {{kRcService, Reply(" * status: stopped\n", 3)}}, Status::kStopped, ""},
    {Manager::kOpenRC, {{kRcService, Reply("", 2)}}, Status::kUnknown, "the service is not installed"},
    {Manager::kOpenRC, {{kRcService, Reply("", 1)}}, Status::kUnknown, "exit status 1"},
    {Manager::kOpenRC, {{kRcService, Reply(" * status: crashed", 32)}}, Status::kUnknown,
     "unknown error:  * status: crashed - exit status 32"},
    {Manager::kOpenRC, {{kRcService, Fails()}}, Status::kUnknown, "\"rc-service\" failed: boom"},

    {Manager::kRcS, {{kScript, Reply("Running\n")}}, Status::kRunning, ""},
    {Manager::kRcS, {{kScript, Reply("Stopped\n")}}, Status::kStopped, ""},
    {Manager::kRcS, {{kScript, Reply("Usage\n")}}, Status::kUnknown, "the service is not installed"},
    {Manager::kRcS, {{kScript, Reply("Stopped\n", 3)}}, Status::kUnknown, "exit status 3"},
    {Manager::kRcS, {{kScript, Fails()}}, Status::kUnknown, "\"$ROOT/etc/init.d/vorn-client\" failed: boom"},

    {Manager::kProcd, {{kScript, Reply("running\n")}}, Status::kRunning, ""},
    {Manager::kProcd, {{kScript, Reply("inactive\n", 3)}}, Status::kStopped, ""},
    {Manager::kProcd, {{kScript, Reply("not found\n", 3)}}, Status::kUnknown, "the service is not installed"},
    {Manager::kProcd, {{kScript, Reply("running\n", 1)}}, Status::kUnknown, "exit status 1"},
    {Manager::kProcd, {{kScript, Fails()}}, Status::kUnknown, "\"$ROOT/etc/init.d/vorn-client\" failed: boom"},

    {Manager::kSysV, {{kServiceCmd, Reply("Running\n")}}, Status::kRunning, ""},
    {Manager::kSysV, {{kServiceCmd, Reply("Stopped\n")}}, Status::kStopped, ""},
    {Manager::kSysV, {{kServiceCmd, Reply("\n")}}, Status::kUnknown, "the service is not installed"},
    {Manager::kSysV, {{kServiceCmd, Reply("", 1)}}, Status::kUnknown, "exit status 1"},
    {Manager::kSysV, {{kServiceCmd, Fails()}}, Status::kUnknown, "\"service\" failed: boom"},
};

// The index goes into the trace because several cases share a manager. Each case gets a new handle
// and only its own replies. Any other probe command falls back to success.
TEST_F(ManagersTest, StatusMapsTheProbe) {
  for (size_t i = 0; i < kStatus.size(); ++i) {
    const StatusCase& c = kStatus[i];
    SCOPED_TRACE(std::string(ManagerName(c.manager)) + " case " + std::to_string(i));
    rec_.replies.clear();
    // Keys are expanded so the script-path probes match the command lines actually run.
    for (const auto& [line, reply] : c.replies) rec_.replies[Expand(line, root())] = reply;
    auto [status, err] = Make(c.manager)->GetStatus();
    EXPECT_EQ(status, c.want);
    EXPECT_EQ(err.Text(), Expand(c.error, root()));
  }
}

// --- definitions --------------------------------------------------------------

TEST_F(ManagersTest, SystemdUnitHoldsExactlyTheListedSettings) {
  // Each argument is double-quoted in ExecStart. EnvironmentFile's leading "-" tells systemd to
  // ignore a missing file.
  ASSERT_TRUE(Make(Manager::kSystemd)->Install().ok());
  EXPECT_EQ(testing::ReadFile(At("/etc/systemd/system/vorn-client.service")),
            "[Unit]\n"
            "Description=Vorn TCP tunnel client service\n"
            "ConditionFileIsExecutable=/usr/local/bin/vorn-client\n"
            "\n"
            "[Service]\n"
            "StartLimitInterval=5\n"
            "StartLimitBurst=10\n"
            "ExecStart=/usr/local/bin/vorn-client \"-c\" \"/etc/vorn/config.toml\"\n"
            "\n"
            "Restart=always\n"
            "RestartSec=120\n"
            "EnvironmentFile=-/etc/sysconfig/vorn-client\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST_F(ManagersTest, SystemdUnitQuotesPathsForSystemd) {
  Definition def = TestDefinition();
  def.Executable = "/opt/my app/vorn%d";
  def.Arguments = {"-c", "/x/a \"b\" $HOME `id` \\ 50%\n"};
  ASSERT_EQ(Make(Manager::kSystemd, def)->Install().Text(), "");
  std::string unit = testing::ReadFile(At("/etc/systemd/system/vorn-client.service"));
  EXPECT_NE(unit.find("\nConditionFileIsExecutable=/opt/my app/vorn%%d\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=/opt/my\\x20app/vorn%%d \"-c\" \"/x/a \\\"b\\\" $$HOME `id` \\\\ 50%%\\x0a\"\n"),
            std::string::npos)
      << unit;
}

struct RefusalCase {
  Manager manager;
  std::string executable;
  std::string config;
  std::string error;
};

// Each refusal quotes the offending value with escapes. Both definition directories must still be
// empty afterwards. The only command allowed is Upstart's version query, which may run before its
// check.
TEST_F(ManagersTest, PathsAFormatCannotCarryAreRefusedBeforeAnythingIsWritten) {
  const RefusalCase cases[] = {
      {Manager::kSystemd, "/opt/a\"b/vorn", "/c", "executable path \"/opt/a\\\"b/vorn\" holds a character that a systemd unit cannot carry"},
      {Manager::kSystemd, "/opt/a'b/vorn", "/c", "executable path \"/opt/a'b/vorn\" holds a character that a systemd unit cannot carry"},
      {Manager::kSystemd, "/opt/a\\b/vorn", "/c", "executable path \"/opt/a\\\\b/vorn\" holds a character that a systemd unit cannot carry"},
      {Manager::kSystemd, "/opt/a\nb/vorn", "/c", "executable path \"/opt/a\\nb/vorn\" holds a character that a systemd unit cannot carry"},
      {Manager::kSystemd, "/opt/vorn ", "/c", "executable path \"/opt/vorn \" ends in a blank, which a systemd unit cannot carry"},
      {Manager::kSystemd, "vorn", "/c", "executable path \"vorn\" is not absolute"},
      {Manager::kUpstart, "/opt/vorn", "/c\nend script", "argument \"/c\\nend script\" cannot be carried in an Upstart job"},
      {Manager::kUpstart, "/opt/a\nb", "/c", "executable path \"/opt/a\\nb\" cannot be carried in an Upstart job"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.error);
    Definition def = TestDefinition();
    def.Executable = c.executable;
    def.Arguments = {"-c", c.config};
    rec_.calls.clear();
    EXPECT_EQ(Make(c.manager, def)->Install().Text(), c.error);
    EXPECT_TRUE(std::filesystem::is_empty(At("/etc/systemd/system")));
    EXPECT_TRUE(std::filesystem::is_empty(At("/etc/init")));
    for (const std::string& call : rec_.calls) EXPECT_EQ(call, "initctl --version");
  }
}

// A newline in the description would end the Description= line early, so install refuses with this
// text.
TEST_F(ManagersTest, SystemdRefusesADescriptionThatBreaksTheLine) {
  Definition def = TestDefinition();
  def.Description = "two\nlines";
  EXPECT_EQ(Make(Manager::kSystemd, def)->Install().Text(),
            "description: text \"two\\nlines\" cannot be carried in a systemd unit");
}

// Values are single-quoted for the shell, and an apostrophe is written as '\''. The pre-start
// script stops the job when the executable is not executable, and sources
// /etc/sysconfig/vorn-client if it exists.
TEST_F(ManagersTest, UpstartJobHoldsTheListedStanzas) {
  rec_.replies["initctl --version"] = Reply("initctl (upstart 1.12.1)\n");
  Definition def = TestDefinition();
  def.Arguments = {"-c", "/etc/it's here/config.toml"};
  ASSERT_TRUE(Make(Manager::kUpstart, def)->Install().ok());
  std::string job = testing::ReadFile(At("/etc/init/vorn-client.conf"));
  for (const char* line : {"description \"Vorn TCP tunnel client service\"\n", "\nkill signal INT\n",
                           "\nstart on filesystem or runlevel [2345]\n", "\nstop on runlevel [!2345]\n",
                           "\nrespawn\n", "\nrespawn limit 10 5\n", "\numask 022\n", "\nconsole none\n",
                           "\npre-start script\n    if [ ! -x '/usr/local/bin/vorn-client' ]; then\n        stop\n"
                           "        exit 0\n",
                           "    if [ -f '/etc/sysconfig/vorn-client' ]; then\n",
                           "        . '/etc/sysconfig/vorn-client'\n",
                           "    exec '/usr/local/bin/vorn-client' '-c' '/etc/it'\\''s here/config.toml'\nend script\n"}) {
    EXPECT_NE(job.find(line), std::string::npos) << line << "\n--- in ---\n" << job;
  }
}

// Version parts compare as numbers: 0.10.0 is above 0.6.5, while 0.6 counts as no later than
// 0.6.5. Unparsable output or a failed query leave the kill signal stanza in.
TEST_F(ManagersTest, UpstartLeavesOutKillSignalUpTo065) {
  struct {
    CommandOutput version;
    bool kill_signal;
  } cases[] = {
      {Reply("initctl (upstart 0.6.5)\n"), false},  {Reply("initctl (upstart 0.6.3)\n"), false},
      {Reply("initctl (upstart 0.6)\n"), false},    {Reply("initctl (upstart 0.6.6)\n"), true},
      {Reply("initctl (upstart 1.0)\n"), true},     {Reply("initctl (upstart 0.10.0)\n"), true},
      {Reply("garbage\n"), true},                   {Fails(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.stdout_text);
    // Install refuses an existing job file, so each round removes the previous one first.
    std::filesystem::remove(At("/etc/init/vorn-client.conf"));
    rec_.replies["initctl --version"] = c.version;
    ASSERT_TRUE(Make(Manager::kUpstart)->Install().ok());
    std::string job = testing::ReadFile(At("/etc/init/vorn-client.conf"));
    EXPECT_EQ(job.find("kill signal INT\n") != std::string::npos, c.kill_signal);
  }
}

// A blank in the executable path stays inside svc_exe's quotes. command only refers to the
// variable, so openrc-run's splitting cannot cut the path.
TEST_F(ManagersTest, OpenRCScriptQuotesForItsEval) {
  Definition def = TestDefinition();
  def.Executable = "/opt/my app/vorn";
  ASSERT_TRUE(Make(Manager::kOpenRC, def)->Install().ok());
  EXPECT_EQ(testing::ReadFile(At("/etc/init.d/vorn-client")),
            "#!/sbin/openrc-run\n"
            "# Vorn TCP tunnel client service\n"
            "supervisor=supervise-daemon\n"
            "name='Vorn Client'\n"
            "description='Vorn TCP tunnel client service'\n"
            "\n"
            "# openrc-run splits command, command_args and supervise_daemon_args at\n"
            "# blanks and hands them to eval: they name the variables that hold the\n"
            "# paths, so that no path is split or read as shell syntax.\n"
            "svc_exe='/opt/my app/vorn'\n"
            "svc_arg_1='-c'\n"
            "svc_arg_2='/etc/vorn/config.toml'\n"
            "svc_stdout='/var/log/vorn.log'\n"
            "svc_stderr='/var/log/vorn.err'\n"
            "command='\"$svc_exe\"'\n"
            "command_args='\"$svc_arg_1\" \"$svc_arg_2\" '\n"
            "supervise_daemon_args='--stdout \"$svc_stdout\" --stderr \"$svc_stderr\"'\n");
}

TEST_F(ManagersTest, ScriptsCarryTheListedSettings) {
  ASSERT_TRUE(Make(Manager::kProcd)->Install().ok());
  std::string procd = testing::ReadFile(At("/etc/init.d/vorn-client"));
  for (const char* line : {"#!/bin/sh /etc/rc.common\n", "\nUSE_PROCD=1\n", "\nSTART=21\n", "\nSTOP=89\n",
                           "procd_set_param command '/usr/local/bin/vorn-client' '-c' '/etc/vorn/config.toml'\n",
                           "procd_set_param respawn 3600 5 5\n", "procd_set_param stdout 1\n",
                           "procd_set_param stderr 1\n", "pid_file='/var/run/vorn-client.pid'\n",
                           "procd_set_param pidfile \"$pid_file\"\n"}) {
    EXPECT_NE(procd.find(line), std::string::npos) << line;
  }
  // SysV writes to the same path as Procd, so the Procd script must go first.
  std::filesystem::remove(At("/etc/init.d/vorn-client"));
  ASSERT_TRUE(Make(Manager::kSysV)->Install().ok());
  std::string sysv = testing::ReadFile(At("/etc/init.d/vorn-client"));
  // The status branch prints Running or Stopped, the words the SysV status probe reads. Stop sends
  // TERM and then waits in a loop bounded by 10 one-second sleeps.
  for (const char* line : {"#!/bin/sh\n", "# Default-Start:     2 3 4 5\n", "# Default-Stop:      0 1 6\n",
                           "pid_file='/var/run/vorn-client.pid'\n", "stdout_log='/var/log/vorn-client.log'\n",
                           "stderr_log='/var/log/vorn-client.err'\n",
                           "    '/usr/local/bin/vorn-client' '-c' '/etc/vorn/config.toml' </dev/null "
                           ">>\"$stdout_log\" 2>>\"$stderr_log\" &\n",
                           "echo \"Running\"", "echo \"Stopped\"", "kill -TERM", "[ \"$i\" -lt 10 ]", "sleep 1\n"}) {
    EXPECT_NE(sysv.find(line), std::string::npos) << line;
  }
}

// --- handle creation -----------------------------------------------------------

TEST(NewTest, RefusesNamesThatAreNotPlainFileNames) {
  NullProgram program;
  testing::TempDir dir;
  Recorder rec;
  // Refused names include the empty name, path separators, a leading dot or dash, blanks, quotes
  // and newlines. The default name must still be accepted.
  for (const char* name : {"", "../evil", "a/b", ".hidden", "-opt", "a b", "a'b", "a\nb"}) {
    Definition def = TestDefinition();
    def.Name = name;
    auto s = New(program, def, testing::FakeEnvironment(dir.path(), rec));
    EXPECT_FALSE(s.ok()) << name;
  }
  auto ok = New(program, TestDefinition(), testing::FakeEnvironment(dir.path(), rec));
  EXPECT_TRUE(ok.ok());
}

}  // namespace
}  // namespace service
