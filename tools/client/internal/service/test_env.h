// Test support: a fixture directory standing in for "/", and a command
// runner that records what it was asked to run and answers from a table.
#ifndef VORN_SERVICE_TEST_ENV_H_
#define VORN_SERVICE_TEST_ENV_H_

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/environment.h"

namespace service::testing {

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-service-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records "program arg arg ..." lines; answers each from `replies` by the
// same line, or with success and no output.
class Recorder {
 public:
  std::vector<std::string> calls;
  std::map<std::string, CommandOutput> replies;

  CommandRunner Runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const std::string& a : args) line += " " + a;
      calls.push_back(line);
      auto it = replies.find(line);
      return it != replies.end() ? it->second : CommandOutput{};
    };
  }
};

// An environment rooted in `root` whose commands go to `rec`; the sleeps it
// is asked for are recorded as "sleep <ms>" among the calls.
inline Environment FakeEnvironment(const std::string& root, Recorder& rec) {
  Environment env;
  env.root = root;
  env.search_path = root + "/bin";
  env.run = rec.Runner();
  env.umask = 027;
  env.executable = "/usr/local/bin/vorn-client";
  env.sleep = [&rec](std::chrono::milliseconds d) { rec.calls.push_back("sleep " + std::to_string(d.count())); };
  env.parent_pid = [] { return pid_t{4242}; };
  return env;
}

inline CommandOutput Reply(std::string out, int status = 0) { return CommandOutput{std::move(out), status, {}}; }

}  // namespace service::testing

#endif  // VORN_SERVICE_TEST_ENV_H_
