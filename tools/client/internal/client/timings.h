// The client's time constants. The shipped values are the defaults; tests
// construct a Service with shorter ones so that heartbeat and backoff
// scenarios run in milliseconds.
#ifndef VORN_CLIENT_TIMINGS_H_
#define VORN_CLIENT_TIMINGS_H_

#include <chrono>

namespace client {

struct Timings {
  using Duration = std::chrono::steady_clock::duration;
  Duration dial_timeout = std::chrono::seconds(10);        // control and work connections
  Duration local_dial_timeout = std::chrono::seconds(5);   // the local service
  // The whole login exchange: a healthy server answers in milliseconds; one
  // that accepts and then says nothing must not hold the worker, so after the
  // same 10 seconds that a connect may take the attempt fails and the backoff
  // takes over.
  Duration login_timeout = std::chrono::seconds(10);
  Duration heartbeat_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds heartbeat_timeout = std::chrono::seconds(90);
  Duration backoff_initial = std::chrono::seconds(1);
  Duration backoff_max = std::chrono::seconds(30);
};

}  // namespace client

#endif  // VORN_CLIENT_TIMINGS_H_
