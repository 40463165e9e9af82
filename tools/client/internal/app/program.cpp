#include "app/program.h"

#include <unistd.h>

#include <vector>

#include "client/service.h"
#include "config/config.h"
#include "util/sync.h"

namespace app {

using logger::Field;

namespace {

// The directory of the running executable, or "." when it is unknown.
std::string ExecutableDir() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return ".";
  std::string path(buf.data(), static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

logger::Logger newLogger(service::Service& /*s*/) {
  const bool interactive = service::Interactive();
  std::string dir = ExecutableDir();
  if (dir.back() != '/') dir += '/';
  return logger::NewLogger(interactive, dir + "vorn-client.log");
}

util::Error program::Start(service::Service& s) {
  auto cfg = config::Load(cfgPath_);
  if (!cfg.ok()) return cfg.error().Wrap("load config");
  if (util::Error err = cfg->Validate()) return err.Wrap("invalid config");

  logger_ = newLogger(s);
  std::vector<std::string> names;
  for (const auto& [name, tunnel] : cfg->Tunnels) names.push_back(name);
  const std::string server = cfg->Server;
  auto svc = std::make_shared<client::Service>(client::NewService(std::move(cfg).value(), *logger_, timings_));
  logger_->Info("vorn client starting", {Field::String("server", server), Field::Strings("tunnels", names)});

  loop_ = std::make_unique<asio::io_context>(1);
  root_ = util::CancelContext::Root(loop_->get_executor());
  auto done = std::make_shared<std::promise<void>>();
  done_ = done->get_future();

  // The client task gives the done signal on every way out.
  util::Spawn(*loop_, [](std::shared_ptr<client::Service> service, util::CancelContext::Ptr root,
                         std::shared_ptr<std::promise<void>> signal, logger::Logger log) -> util::Task<void> {
    struct Give {
      std::shared_ptr<std::promise<void>> p;
      ~Give() { p->set_value(); }
    } give{std::move(signal)};
    util::Error err = co_await service->Run(root);
    if (err) log.Error("client error", {Field::Error("error", err)});
  }(svc, root_, done, *logger_));

  loop_thread_ = std::thread([loop = loop_.get()] {
    // Keeps running after the client task ends: relays may still be open,
    // and Stop posts to it.
    auto guard = asio::make_work_guard(*loop);
    loop->run();
  });
  return {};
}

util::Error program::Stop(service::Service& /*s*/) {
  if (root_) asio::post(*loop_, [root = root_] { root->Cancel(); });
  if (done_) done_->wait();
  // Every worker has ended. Work connections still relaying are cut here,
  // as the end of the process would cut them, so that nothing is logged
  // after the last line.
  stopLoop();
  if (logger_) {
    logger_->Info("vorn client stopped");
    (void)logger_->Sync();
  }
  return {};
}

void program::stopLoop() {
  if (loop_thread_.joinable()) {
    loop_->stop();
    loop_thread_.join();
  }
}

program::~program() { stopLoop(); }

}  // namespace app
