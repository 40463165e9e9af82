// program: the Start and Stop hooks of the foreground run.
//
// Start loads and checks the configuration, builds the logger, makes the
// client service and sets it running on the event loop, a thread of its own.
// Stop cancels the client, waits until every tunnel worker has ended, logs
// the end and flushes the log.
#ifndef VORN_APP_PROGRAM_H_
#define VORN_APP_PROGRAM_H_

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/timings.h"
#include "logger/logger.h"
#include "service/service.h"
#include "util/asio.h"
#include "util/cancel_context.h"

namespace app {

class program : public service::Program {
 public:
  explicit program(std::string cfgPath, client::Timings timings = {})
      : cfgPath_(std::move(cfgPath)), timings_(timings) {}
  ~program() override;

  util::Error Start(service::Service& s) override;
  util::Error Stop(service::Service& s) override;

 private:
  void stopLoop();

  std::string cfgPath_;
  client::Timings timings_;

  // Set once by Start, in this order, before the client task begins; read
  // afterwards only, so they need no lock.
  std::optional<logger::Logger> logger_;
  std::unique_ptr<asio::io_context> loop_;
  util::CancelContext::Ptr root_;      // cancel: the root context, cancelled on the loop
  std::optional<std::future<void>> done_;  // given when the client task ends
  std::thread loop_thread_;
};

// The logger of a run: coloured lines on standard output when interactive,
// else plain lines appended to vorn-client.log beside the executable.
logger::Logger newLogger(service::Service& s);

}  // namespace app

#endif  // VORN_APP_PROGRAM_H_
