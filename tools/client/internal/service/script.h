// The init script shared by SysV init and rcS init scripts.
#ifndef VORN_SERVICE_SCRIPT_H_
#define VORN_SERVICE_SCRIPT_H_

#include <string>

#include "service/service.h"

namespace service {

// A POSIX sh script with the actions start, stop, restart and status. start
// runs `executable` with the definition's arguments in the background,
// output appended to /var/log/<name>.log and .err, its pid in
// /var/run/<name>.pid; stop sends SIGTERM and looks once a second, up to 10
// seconds, whether it has gone; status prints "Running" or "Stopped" and
// exits 0 either way. Every path and argument is single-quoted, so no byte
// of them is read as shell syntax.
std::string SysVScript(const Definition& def, const std::string& executable);

// The procd script: START=21, STOP=89, respawn 3600 5 5, output to the
// system log, pid file /var/run/<name>.pid.
std::string ProcdScript(const Definition& def, const std::string& executable);

}  // namespace service

#endif  // VORN_SERVICE_SCRIPT_H_
