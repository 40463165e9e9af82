#include "service/foreground.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace service {

util::Error RunForeground(Program& program, Service& handle) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Before Start: a signal that arrives while Start is still setting up is
  // kept pending for the wait below instead of killing the process.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return util::Error::FromErrno(rc).Wrap("block signals");
  }
  if (util::Error err = program.Start(handle)) return err;
  int sig = 0;
  // sigwait returns only with one of the two signals or an error; errors
  // other than EINTR cannot happen with a valid set, so this ends.
  for (int rc = ::sigwait(&set, &sig); rc != 0; rc = ::sigwait(&set, &sig)) {
    if (rc != EINTR) return util::Error::FromErrno(rc).Wrap("wait for signal");
  }
  return program.Stop(handle);
}

}  // namespace service
