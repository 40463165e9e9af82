/*
 * Table-driven checks of Detect: each case builds a fake root in a fresh temporary directory, adds
 * the files, programs and command replies its setup asks for, and compares the detected manager
 * with the expected one. The cases cover each probe alone, near misses that must fall through to
 * SysV, and which probe wins when several signs are present. A second test only checks that New
 * succeeds on the host it runs on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "service/manager.h"
#include "service/test_env.h"

namespace service {
namespace {

using testing::Recorder;
using testing::Reply;
using testing::WriteFile;

// One scenario; setup receives the fake root and the recorder whose replies answer the commands a
// probe runs.
struct DetectCase {
  std::string name;
  std::function<void(const std::string& root, Recorder& rec)> setup;
  Manager want;
};

// Programs written here are found on the fake search path; their content never matters to
// detection.
void Program(const std::string& root, const std::string& name) { WriteFile(root + "/bin/" + name, "#!/bin/sh\n", 0755); }

const std::vector<DetectCase> kCases = {
    {"nothing: SysV", [](auto&, auto&) {}, Manager::kSysV},
    {"rpm-ostree on the path", [](auto& r, auto&) { Program(r, "rpm-ostree"); }, Manager::kSystemd},
    {"/run/systemd/system directory",
     [](auto& r, auto&) { std::filesystem::create_directories(r + "/run/systemd/system"); }, Manager::kSystemd},
    {"/run/systemd/system as a file is no directory",
     [](auto& r, auto&) { WriteFile(r + "/run/systemd/system", ""); }, Manager::kSysV},
    {"systemctl and /proc/1/comm systemd",
     [](auto& r, auto&) {
       Program(r, "systemctl");
       // The surrounding blank and the CRLF are trimmed before comparing.
       WriteFile(r + "/proc/1/comm", " systemd\r\n");
     },
     Manager::kSystemd},
    {"systemctl but process 1 is init",
     [](auto& r, auto&) {
       Program(r, "systemctl");
       WriteFile(r + "/proc/1/comm", "init\n");
     },
     Manager::kSysV},
    {"systemctl not executable does not count",
     [](auto& r, auto&) {
       // Mode 0644: without execute permission systemctl is not found on the path.
       WriteFile(r + "/bin/systemctl", "", 0644);
       WriteFile(r + "/proc/1/comm", "systemd\n");
     },
     Manager::kSysV},
    {"/proc/1/comm systemd without systemctl", [](auto& r, auto&) { WriteFile(r + "/proc/1/comm", "systemd\n"); },
     Manager::kSysV},
    {"upstart-udev-bridge", [](auto& r, auto&) { WriteFile(r + "/sbin/upstart-udev-bridge", "", 0755); },
     Manager::kUpstart},
    {"initctl reporting upstart",
     [](auto& r, auto& rec) {
       WriteFile(r + "/sbin/initctl", "", 0755);
       // Replies are keyed by the whole command line: the root-prefixed path, a space, then the
       // arguments.
       rec.replies[r + "/sbin/initctl --version"] = Reply("initctl (upstart 1.12.1)\nCopyright\n");
     },
     Manager::kUpstart},
    {"initctl of another init",
     [](auto& r, auto& rec) {
       WriteFile(r + "/sbin/initctl", "", 0755);
       // initctl exists, but its version text lacks "initctl (upstart", so the probe moves on.
       rec.replies[r + "/sbin/initctl --version"] = Reply("initctl 2.0\n");
     },
     Manager::kSysV},
    {"openrc-init on the path", [](auto& r, auto&) { Program(r, "openrc-init"); }, Manager::kOpenRC},
    {"inittab running openrc",
     [](auto& r, auto&) { WriteFile(r + "/etc/inittab", "id:3:initdefault:\n::sysinit:/sbin/openrc sysinit\n"); },
     Manager::kOpenRC},
    {"inittab pieces on different lines do not match",
     [](auto& r, auto&) { WriteFile(r + "/etc/inittab", "::sysinit:/bin/true\n/sbin/openrc sysinit\n"); },
     Manager::kSysV},
    {"inittab openrc without the sysinit after it",
     [](auto& r, auto&) { WriteFile(r + "/etc/inittab", "::sysinit:/sbin/openrc default\n"); }, Manager::kSysV},
    {"rcS without service",
     [](auto& r, auto&) {
       WriteFile(r + "/etc/init.d/rcS", "", 0755);
       // Both the script and a "::sysinit:" line naming it are needed for rcS.
       WriteFile(r + "/etc/inittab", "::sysinit:/etc/init.d/rcS\n");
     },
     Manager::kRcS},
    {"rcS with service on the path",
     [](auto& r, auto&) {
       WriteFile(r + "/etc/init.d/rcS", "", 0755);
       WriteFile(r + "/etc/inittab", "::sysinit:/etc/init.d/rcS\n");
       // service on the path vetoes rcS, leaving SysV.
       Program(r, "service");
     },
     Manager::kSysV},
    {"rcS without the inittab line",
     [](auto& r, auto&) {
       WriteFile(r + "/etc/init.d/rcS", "", 0755);
       // The script exists, but inittab never runs it.
       WriteFile(r + "/etc/inittab", "::sysinit:/bin/true\n");
     },
     Manager::kSysV},
    {"procd on the path", [](auto& r, auto&) { Program(r, "procd"); }, Manager::kProcd},
    {"systemd wins over everything later",
     [](auto& r, auto&) {
       std::filesystem::create_directories(r + "/run/systemd/system");
       WriteFile(r + "/sbin/upstart-udev-bridge", "", 0755);
       Program(r, "procd");
       // Signs of every later manager at once; the systemd directory is tested first.
       Program(r, "openrc-init");
     },
     Manager::kSystemd},
    {"OpenRC wins over rcS and procd",
     [](auto& r, auto&) {
       WriteFile(r + "/etc/init.d/rcS", "", 0755);
       // The openrc line satisfies OpenRC before rcS or procd are considered.
       WriteFile(r + "/etc/inittab", "::sysinit:/sbin/openrc sysinit\n::sysinit:/etc/init.d/rcS\n");
       Program(r, "procd");
     },
     Manager::kOpenRC},
};

TEST(DetectTest, FirstManagerDetectedInOrder) {
  for (const DetectCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh root and recorder per case keep files and replies from leaking into the next case.
    testing::TempDir dir;
    Recorder rec;
    std::filesystem::create_directories(dir.path() + "/bin");
    c.setup(dir.path(), rec);
    // Compared by name so a failure prints readable manager names.
    EXPECT_EQ(ManagerName(Detect(testing::FakeEnvironment(dir.path(), rec))), ManagerName(c.want));
    // Every recorded call must be the initctl version query; detection runs no other command.
    for (const std::string& call : rec.calls) {
      EXPECT_EQ(call, dir.path() + "/sbin/initctl --version") << "probes run only the version query";
    }
  }
}

TEST(DetectTest, TheHostGetsAHandle) {
  // Whatever this host runs, SysV is the fallback, so creating succeeds.
  class P : public Program {
    util::Error Start(Service&) override { return {}; }
    util::Error Stop(Service&) override { return {}; }
  } program;
  // Uses no fake root, unlike the table cases; only the success of New is checked.
  auto s = New(program, Definition{"vorn-client", "Vorn Client", "d", {"-c", "/x"}, ""});
  EXPECT_TRUE(s.ok());
}

}  // namespace
}  // namespace service
