/*
 * Runs the client from the command line: it parses options, makes the configuration path absolute,
 * wraps a program in a service handle and dispatches on the first word left after the options.
 * Usage requests and option errors return before any service is built. Each command prints a fixed
 * line on success; a failure prints the command name and the error on standard error and gives
 * status 1.
 */
#include "app/main.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/abspath.h"
#include "app/options.h"
#include "app/program.h"
#include "service/service.h"

namespace app {

namespace {

void Print(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

int Fail(const std::string& word, const util::Error& err) {
  Print(stderr, word + ": " + err.Text() + "\n");
  return 1;
}

}  // namespace

int Main(int argc, char** argv) {
  // splice(2) into a socket whose peer has gone raises SIGPIPE; the relay
  // handles EPIPE as the error it is.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string name = argc > 0 ? argv[0] : "vorn-client";
  // Drops the program name; with an empty argv there are no arguments and the name falls back to
  // "vorn-client".
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  ParseOutcome parsed = ParseOptions(name, args);
  if (!parsed.ok) {
    Print(stderr, parsed.stderr_text);
    return parsed.exit_status;
  }

  auto cfgPath = AbsPath(parsed.options.config_path);
  if (!cfgPath.ok()) return Fail("resolve config path", cfgPath.error());

  service::Definition def;
  def.Name = "vorn-client";
  def.DisplayName = "Vorn Client";
  def.Description = "Vorn TCP tunnel client service";
  // The service's arguments and the program get the same resolved path, so both read one file.
  def.Arguments = {"-c", cfgPath.value()};

  program prg(cfgPath.value());
  auto svc = service::New(prg, def);
  if (!svc.ok()) return Fail("create service", svc.error());
  service::Service& s = *svc.value();

  const std::string word = parsed.options.positional.empty() ? "" : parsed.options.positional.front();
  auto done = [&](const char* cmd, util::Error err, const char* success) {
    if (err) return Fail(cmd, err);
    Print(stdout, std::string(success) + "\n");
    return 0;
  };
  // No word at all, or "run", runs in the foreground until the service returns.
  if (word.empty() || word == "run") {
    if (util::Error err = s.Run()) return Fail("run", err);
    return 0;
  }
  if (word == "stop") return done("stop", s.Stop(), "Service stopped.");
  if (word == "start") return done("start", s.Start(), "Service started.");
  if (word == "status") {
    auto [status, err] = s.GetStatus();
    if (err) return Fail("status", err);
    // Any status other than running or stopped prints "Status: unknown".
    const char* text = status == service::Status::kRunning   ? "Status: running"
                       : status == service::Status::kStopped ? "Status: stopped"
                                                             : "Status: unknown";
    Print(stdout, std::string(text) + "\n");
    return 0;
  }
  if (word == "install") return done("install", s.Install(), "Service installed.");
  if (word == "restart") return done("restart", s.Restart(), "Service restarted.");
  if (word == "uninstall") return done("uninstall", s.Uninstall(), "Service uninstalled.");
  // Any other word is refused with the list of commands and status 1.
  Print(stderr, "unknown command: " + word + "\ncommands: install, uninstall, start, stop, restart, status, run\n");
  return 1;
}

}  // namespace app
