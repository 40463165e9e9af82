// The foreground run shared by every manager's handle.
#ifndef VORN_SERVICE_FOREGROUND_H_
#define VORN_SERVICE_FOREGROUND_H_

#include "service/service.h"

namespace service {

// Blocks SIGINT and SIGTERM in the calling thread, then calls program.Start
// (returning its error at once), waits for the first SIGINT or SIGTERM and
// returns program.Stop's result. Threads that Start creates inherit the
// block, so the signal is always left for this wait; the block is never
// lifted, so later signals stay pending and end nothing.
util::Error RunForeground(Program& program, Service& handle);

}  // namespace service

#endif  // VORN_SERVICE_FOREGROUND_H_
