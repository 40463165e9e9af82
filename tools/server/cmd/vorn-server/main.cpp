// vorn-server: a small tunnel server for local testing, demos and benchmarks.
//
//   vorn-server -c server.toml
//
// Logs to standard output (coloured on a terminal) and runs until SIGINT or
// SIGTERM.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "logger/logger.h"
#include "logger/sink.h"
#include "server/config.h"
#include "server/server.h"
#include "util/asio.h"

namespace {

// Exit status 2 marks a usage error, kept apart from the status 1 used for configuration and
// listen failures.
int Usage(const char* program) {
  std::fprintf(stderr, "Usage of %s:\n  -c string\n    \tconfig file path (default \"server.toml\")\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "server.toml";
  // Every word must be a -c option. Anything else, including a -c with no value after it, prints
  // the usage.
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if ((word == "-c" || word == "--c") && i + 1 < argc) {
      path = argv[++i];
    } else if (word.rfind("-c=", 0) == 0) {
      path = word.substr(3);
    } else {
      return Usage(argv[0]);
    }
  }
  auto cfg = server::LoadConfig(path);
  if (!cfg.ok()) {
    std::fprintf(stderr, "load config: %s\n", cfg.error().Text().c_str());
    return 1;
  }

  logger::Options options;
  options.sink = std::make_shared<logger::FdSink>(STDOUT_FILENO, "/dev/stdout", false);
  options.threshold = logger::Level::kInfo;
  // Colour is used only when standard output is a terminal, so redirected logs hold no escape
  // codes.
  options.color = isatty(STDOUT_FILENO) == 1;
  logger::Logger log(options);

  // SIGPIPE is ignored so that a write to a closed peer returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  server::Server srv(io, std::move(cfg).value(), log);
  if (util::Error err = srv.Listen()) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    return 1;
  }
  srv.Start();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The first signal stops the server and the loop; io.run then returns and main exits 0.
  signals.async_wait([&](const asio::error_code&, int) {
    srv.Stop();
    log.Info("vorn server stopped");
    io.stop();
  });
  io.run();
  return 0;
}
