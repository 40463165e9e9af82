/*
 * Builds the host's Environment and the spawning command runner that the service layer uses to run
 * manager commands. HostEnvironment reads $PATH, takes the umask from /proc/self/status and the
 * executable from /proc/self/exe, and binds SpawnRunner over that search path. Each runner call
 * goes through Spawn. Spawn resolves a bare program name with LookPath and starts the child with
 * posix_spawn, with stdin and stderr on /dev/null and stdout on a pipe. It reads the pipe to end
 * of file, then reaps the child and turns the wait status into a CommandOutput.
 */
#include "service/environment.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "service/quote.h"

extern char** environ;

namespace service {
namespace {

// Used only when PATH is unset; a PATH that is set but empty is kept as is, and LookPath then
// searches only the current directory.
constexpr const char* kDefaultSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Manager commands print a line or two; more than this is not kept.
constexpr size_t kMaxOutput = 1 << 20;

// Scans at most 64 lines for the Umask: line. When the file cannot be read or has no such line, it
// falls back to umask(2).
mode_t ProcessUmask() {
  // /proc/self/status reports it without changing it, which umask(2) cannot.
  std::ifstream in("/proc/self/status");
  std::string line;
  for (int i = 0; i < 64 && std::getline(in, line); ++i) {
    // The text after the six-character prefix is parsed as octal, and strtoul skips the tab first:
    // "Umask:\t0022" gives 18, that is 022.
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  // umask(2) reports the old mask only by setting a new one, so 022 is set and the old value is
  // put straight back; the process mask is 022 between the two calls.
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// readlink neither adds a NUL nor reports truncation, so a result that fills the whole buffer
// counts as possibly cut and gives "", as any failure does.
std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Owns one descriptor and closes it on destruction or Reset, so every early return in Spawn closes
// both pipe ends; copying is deleted so that a descriptor is never closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

CommandOutput Spawn(const std::string& search_path, const std::string& program, const std::vector<std::string>& args) {
  CommandOutput out;
  // Every error return keeps -1; only a normal exit below overwrites it.
  out.exit_status = -1;
  std::string path = program;
  // A name with a slash, relative or absolute, is run as given without a search; a bare name that
  // does not resolve starts no process.
  if (program.find('/') == std::string::npos) {
    path = LookPath(search_path, program);
    if (path.empty()) {
      out.error = util::Error::New("exec: " + util::Quote(program) + ": executable file not found in $PATH");
      return out;
    }
  }

  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd child; the dup2 copy on descriptor 1 does not
  // carry the flag, so that copy is the only one left open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.error = util::Error::FromErrno(errno).Wrap("pipe");
    return out;
  }
  Fd read_end(fds[0]), write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The foreground run blocks SIGINT and SIGTERM for good; a child must not
  // inherit that, nor any ignored disposition.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the signal mask and default set above are not applied.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // argv[0] is the name as given, not the resolved path.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The child inherits this process's environment; posix_spawn returns its error code instead of
  // setting errno, which is why rc goes to FromErrno.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    out.error = util::Error::FromErrno(rc).Wrap("exec " + path);
    return out;
  }
  // The parent's copy of the write end must be closed before reading, or read would never see end
  // of file after the child exits.
  write_end.Reset();

  char buf[4096];
  // Bounded by the child: it ends, closing its end, or the read fails.
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The limit is 1 << 20 bytes (1 MiB), checked before each append, so the kept text can exceed
    // it by up to one 4096-byte read; reading continues past it so the child never blocks on a
    // full pipe.
    if (out.stdout_text.size() < kMaxOutput) out.stdout_text.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  pid_t w;
  do {
    // Reaping only after the pipe is drained avoids waiting on a child that is itself blocked
    // writing to a full pipe.
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    out.error = util::Error::FromErrno(errno).Wrap("wait");
  } else if (WIFEXITED(status)) {
    out.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.error = util::Error::New(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  } else {
    out.error = util::Error::New("wait: unexpected status");
  }
  return out;
}

}  // namespace

// Trailing slashes of root are dropped before appending: root "/tmp/fx/" with "/etc/x" gives
// "/tmp/fx/etc/x", and root "" or "/" gives "/etc/x".
std::string Environment::Path(std::string_view absolute) const {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  r.append(absolute);
  return r;
}

std::string LookPath(const std::string& search_path, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  size_t start = 0;
  // One pass over the list: at most one candidate per separator.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    // Only a regular file with an execute bit for owner, group or other counts, so a directory
    // with the same name is passed over; whether this user may run it is left to exec.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    // After the last entry end equals the size, so start goes one past it and the loop stops.
    start = end + 1;
  }
  return "";
}

CommandRunner SpawnRunner(std::string search_path) {
  return [search_path = std::move(search_path)](const std::string& program, const std::vector<std::string>& args) {
    return Spawn(search_path, program, args);
  };
}

Environment HostEnvironment() {
  Environment env;
  const char* path = std::getenv("PATH");
  env.search_path = path != nullptr ? path : kDefaultSearchPath;
  // The runner copies the search path now; changing env.search_path later does not change where
  // run looks.
  env.run = SpawnRunner(env.search_path);
  env.umask = ProcessUmask();
  env.executable = ExecutablePath();
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // getppid is called at each query, so a process that has been reparented reports its new parent.
  env.parent_pid = [] { return ::getppid(); };
  return env;
}

}  // namespace service
