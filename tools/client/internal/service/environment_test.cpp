/*
 * Tests the spawning runner, LookPath, Environment::Path and HostEnvironment against real programs
 * and temporary directories. The runner tests look for sh and printf in /usr/bin:/bin.
 */
#include "service/environment.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "service/test_env.h"

namespace service {
namespace {

TEST(SpawnRunnerTest, CapturesStandardOutputAndExitStatus) {
  CommandRunner run = SpawnRunner("/usr/bin:/bin");
  // "a b" and "'c'" arrive as $0 and $1 with spaces and quotes intact; "err" is missing from
  // stdout_text because stderr goes to /dev/null.
  CommandOutput out = run("sh", {"-c", "echo \"$0|$1\"; echo err >&2; exit 3", "a b", "'c'"});
  EXPECT_TRUE(out.error.ok()) << out.error.Text();
  EXPECT_EQ(out.stdout_text, "a b|'c'\n");
  EXPECT_EQ(out.exit_status, 3);
}

TEST(SpawnRunnerTest, ArgumentsReachTheProgramWithoutAShell) {
  CommandRunner run = SpawnRunner("/usr/bin:/bin");
  CommandOutput out = run("printf", {"<%s>", "$HOME", "`id`", "a;b", "x\ny"});
  EXPECT_EQ(out.stdout_text, "<$HOME><`id`><a;b><x\ny>");
  EXPECT_EQ(out.exit_status, 0);
}

TEST(SpawnRunnerTest, ProgramsThatCannotRunGiveErrors) {
  testing::TempDir dir;
  // Mode 0644 makes the file present but not executable: a search skips it, while the direct path
  // below reaches exec and fails with EACCES.
  testing::WriteFile(dir.path() + "/not-exec", "#!/bin/sh\n", 0644);
  CommandRunner run = SpawnRunner(dir.path());
  CommandOutput missing = run("vorn-no-such-program", {});
  EXPECT_EQ(missing.error.Text(), "exec: \"vorn-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(missing.exit_status, -1);
  EXPECT_EQ(run("not-exec", {}).error.Text(), "exec: \"not-exec\": executable file not found in $PATH");
  CommandOutput denied = run(dir.path() + "/not-exec", {});
  EXPECT_EQ(denied.error.Text(), "exec " + dir.path() + "/not-exec: Permission denied");
}

TEST(SpawnRunnerTest, ChildStartsWithSignalsUnblocked) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // SIGTERM is blocked in the parent during the spawn; the child still dies from its own kill
  // before printing "survived", which shows that its mask was reset.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  CommandOutput out = SpawnRunner("/usr/bin:/bin")("sh", {"-c", "kill -TERM $$; echo survived"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.error.Text(), "signal: Terminated");
}

TEST(LookPathTest, FindsExecutableRegularFilesInOrder) {
  testing::TempDir dir;
  const std::string& d = dir.path();
  testing::WriteFile(d + "/a/tool", "", 0644);
  std::filesystem::create_directories(d + "/b/tool");
  testing::WriteFile(d + "/c/tool", "", 0755);
  testing::WriteFile(d + "/d/tool", "", 0755);
  // a/tool has no execute bit and b/tool is a directory, so c/tool is found first and d/tool is
  // never reached.
  EXPECT_EQ(LookPath(d + "/a:" + d + "/b:" + d + "/c:" + d + "/d", "tool"), d + "/c/tool");
  EXPECT_EQ(LookPath(d + "/a:" + d + "/b", "tool"), "");
  // A name with a slash is never searched, even though c/tool exists under d + "/c".
  EXPECT_EQ(LookPath(d + "/c", "c/tool"), "");
  EXPECT_EQ(LookPath("", "tool"), "");
}

TEST(EnvironmentTest, PathJoinsBelowTheRoot) {
  Environment env;
  EXPECT_EQ(env.Path("/etc/init.d/x"), "/etc/init.d/x");
  env.root = "/tmp/fx/";
  EXPECT_EQ(env.Path("/etc/init.d/x"), "/tmp/fx/etc/init.d/x");
}

TEST(EnvironmentTest, HostEnvironmentKnowsThisProcess) {
  Environment env = HostEnvironment();
  EXPECT_EQ(env.root, "");
  EXPECT_TRUE(std::filesystem::equivalent(env.executable, "/proc/self/exe"));
  // Read the only way umask(2) allows: set it, then restore it.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(env.umask, mask);
  EXPECT_EQ(env.parent_pid(), ::getppid());
}

}  // namespace
}  // namespace service
