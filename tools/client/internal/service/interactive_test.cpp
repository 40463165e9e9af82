/*
 * Table-driven tests of Interactive over a fake root. Each case builds /proc files, and sometimes
 * /.dockerenv, in a fresh temporary directory, fixes the parent pid and checks the answer. The
 * cases pin the line limits of both scans and the exact match on the name systemd. They also check
 * that an unreadable file means not interactive even when the parent is a shell.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "service/service.h"
#include "service/test_env.h"

namespace service {
namespace {

using testing::WriteFile;

std::string Lines(int blank_lines, const std::string& last) {
  std::string s;
  // The filler contains neither docker, lxc nor /docker/containers, so it never matches.
  for (int i = 0; i < blank_lines; ++i) s += "0:x:/\n";
  return s + last + "\n";
}

struct Case {
  std::string name;
  std::function<void(const std::string& root)> setup;
  pid_t ppid;
  bool want;
};

// A host with no container marks, whose process has a shell as parent.
void PlainHost(const std::string& r) {
  // Neither file carries a container mark; pid 4242 is a shell and pid 77 is named systemd.
  WriteFile(r + "/proc/1/cgroup", "0::/init.scope\n");
  WriteFile(r + "/proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  WriteFile(r + "/proc/4242/stat", "4242 (bash) S 1 4242\n");
  WriteFile(r + "/proc/77/stat", "77 (systemd) S 1 77\n");
}

// Pid 999 has no stat file, so its name is empty and the answer is interactive.
const std::vector<Case> kCases = {
    {"shell parent", PlainHost, 4242, true},
    {"parent is process 1", PlainHost, 1, false},
    {"parent named systemd", PlainHost, 77, false},
    {"parent stat missing: empty name", PlainHost, 999, true},
    {"name runs to the first closing parenthesis",
     [](auto& r) {
       PlainHost(r);
       WriteFile(r + "/proc/4242/stat", "4242 (systemd) x) S 1\n");
     },
     4242, false},
    {"systemd-journal is not systemd",
     [](auto& r) {
       PlainHost(r);
       WriteFile(r + "/proc/4242/stat", "4242 (systemd-journal) S 1\n");
     },
     4242, true},
    {"/.dockerenv",
     [](auto& r) {
       PlainHost(r);
       WriteFile(r + "/.dockerenv", "");
     },
     1, true},
    {"docker in line 6 of cgroup",
     [](auto& r) {
       PlainHost(r);
       WriteFile(r + "/proc/1/cgroup", Lines(5, "1:name=systemd:/docker/abc"));
     },
     1, true},
    {"lxc in line 1 of cgroup",
     [](auto& r) {
       PlainHost(r);
       WriteFile(r + "/proc/1/cgroup", "0::/lxc/c1\n");
     },
     1, true},
    {"docker in line 7 of cgroup is not looked at",
     [](auto& r) {
       PlainHost(r);
       WriteFile(r + "/proc/1/cgroup", Lines(6, "1:name=systemd:/docker/abc"));
     },
     1, false},
    {"mountinfo line 16",
     [](auto& r) {
       PlainHost(r);
       WriteFile(r + "/proc/self/mountinfo", Lines(15, "1 2 0:1 /var/lib/docker/containers/x /etc/hosts rw"));
     },
     1, true},
    {"mountinfo line 17 is not looked at",
     [](auto& r) {
       PlainHost(r);
       WriteFile(r + "/proc/self/mountinfo", Lines(16, "1 2 0:1 /var/lib/docker/containers/x /etc/hosts rw"));
     },
     4242, true},
    {"cgroup unreadable: not interactive",
     [](auto& r) {
       PlainHost(r);
       // The cgroup scan cannot open the file, and that error decides the answer as false even
       // though the parent is a shell.
       std::filesystem::remove(r + "/proc/1/cgroup");
     },
     4242, false},
    {"mountinfo unreadable: not interactive",
     [](auto& r) {
       PlainHost(r);
       std::filesystem::remove(r + "/proc/self/mountinfo");
     },
     4242, false},
};

TEST(InteractiveTest, DecidesByContainerParentAndParentName) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::Recorder rec;
    c.setup(dir.path());
    Environment env = testing::FakeEnvironment(dir.path(), rec);
    // Captures c by reference; the lambda is used only within this iteration.
    env.parent_pid = [&c] { return c.ppid; };
    EXPECT_EQ(Interactive(env), c.want);
  }
}

TEST(InteractiveTest, AnErrorLookingForDockerenvMeansNotInteractive) {
  testing::TempDir dir;
  testing::Recorder rec;
  // The root is a file: stat of "<root>/.dockerenv" fails with ENOTDIR.
  WriteFile(dir.path() + "/file", "");
  // Because the root is a regular file, every path below it fails with ENOTDIR rather than ENOENT.
  Environment env = testing::FakeEnvironment(dir.path() + "/file", rec);
  EXPECT_FALSE(Interactive(env));
}

TEST(InteractiveTest, ThisContainerIsInteractive) {
  // The real query on the real host: a marked container always counts.
  if (!std::filesystem::exists("/.dockerenv")) GTEST_SKIP() << "not inside a container marked by /.dockerenv";
  EXPECT_TRUE(Interactive());
}

}  // namespace
}  // namespace service
