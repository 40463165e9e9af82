/*
 * Runs one worker per configured tunnel on the context's executor and completes only once every
 * worker's run has returned; it always yields an empty error.
 */
#include "client/service.h"

#include "client/worker.h"
#include "util/sync.h"

namespace client {

Service NewService(config::Config cfg, logger::Logger logger, Timings timings) {
  return Service(std::move(cfg), std::move(logger), timings);
}

util::Task<util::Error> Service::Run(util::CancelContext::Ptr ctx) {
  util::WaitGroup workers(ctx->executor());
  for (const auto& [name, tunnel] : cfg_.Tunnels) {
    auto worker = std::make_shared<tunnelWorker>(
        cfg_.Server, tunnel, logger_.With({logger::Field::String("tunnel", tunnel->Name)}), timings_);
    // Counted before the spawn, so Wait includes the worker even if it ends at once.
    workers.Add();
    util::Spawn(ctx->executor(), [](std::shared_ptr<tunnelWorker> w, util::CancelContext::Ptr c,
                                    util::WaitGroup& wg) -> util::Task<void> {
      co_await w->run(c);
      wg.Done();
    }(worker, ctx, workers));
  }
  co_await workers.Wait();
  co_return util::Error();
}

}  // namespace client
