// The client service: one worker per configured tunnel, each keeping its
// tunnel logged in to the server for as long as the root context lives.
#ifndef VORN_CLIENT_SERVICE_H_
#define VORN_CLIENT_SERVICE_H_

#include "client/timings.h"
#include "config/config.h"
#include "logger/logger.h"
#include "util/asio.h"
#include "util/cancel_context.h"
#include "util/error.h"

namespace client {

class Service {
 public:
  Service(config::Config cfg, logger::Logger logger, Timings timings)
      : cfg_(std::move(cfg)), logger_(std::move(logger)), timings_(timings) {}

  // Runs one worker per tunnel on ctx's executor and returns once every
  // worker has ended: after ctx is cancelled, or when every login has been
  // rejected. Never fails; the error is for the caller's "client error" line.
  util::Task<util::Error> Run(util::CancelContext::Ptr ctx);

 private:
  config::Config cfg_;
  logger::Logger logger_;
  Timings timings_;
};

Service NewService(config::Config cfg, logger::Logger logger, Timings timings = {});

}  // namespace client

#endif  // VORN_CLIENT_SERVICE_H_
