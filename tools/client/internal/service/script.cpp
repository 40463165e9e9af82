/*
 * Builds the text of init scripts that start the program with its arguments: a SysV-style script
 * with its own pid file and logs, and a procd script for /etc/rc.common. Both get their command
 * line from CommandLine, so the executable and every argument are single-quoted shell words.
 * Descriptions pass through OneLine, so a line break cannot end a comment line and start a
 * command.
 */
#include "service/script.h"

#include "service/quote.h"

namespace service {
namespace {

std::string CommandLine(const Definition& def, const std::string& executable) {
  // Example: executable /usr/bin/vorn with arguments -c and "a b.toml" gives '/usr/bin/vorn' '-c'
  // 'a b.toml'.
  std::string line = ShellQuote(executable);
  for (const std::string& arg : def.Arguments) line += " " + ShellQuote(arg);
  return line;
}

}  // namespace

std::string SysVScript(const Definition& def, const std::string& executable) {
  const std::string& name = def.Name;
  // Inside the script, is_running leaves the pid it read in the shell variable pid, and the kill
  // -TERM in stop uses that value. start writes $! to the pid file right after launching in the
  // background, then checks is_running once.
  return R"(#!/bin/sh
# For hosts that register scripts with chkconfig:
# chkconfig: - 99 01
# description: )" + OneLine(def.Description) + R"(
# processname: )" + name + R"(

### BEGIN INIT INFO
# Provides:          )" + name + R"(
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: )" + OneLine(def.DisplayName) + R"(
# Description:       )" + OneLine(def.Description) + R"(
### END INIT INFO

name=)" + ShellQuote(name) + R"(
pid_file=)" + ShellQuote("/var/run/" + name + ".pid") + R"(
stdout_log=)" + ShellQuote("/var/log/" + name + ".log") + R"(
stderr_log=)" + ShellQuote("/var/log/" + name + ".err") + R"(

get_pid() {
    cat "$pid_file" 2>/dev/null
}

is_running() {
    pid=$(get_pid)
    # Only a plain number: kill must never see -1 or an option.
    case "$pid" in
        '' | *[!0-9]*) return 1 ;;
    esac
    kill -0 "$pid" 2>/dev/null
}

start_program() {
    )" + CommandLine(def, executable) + R"( </dev/null >>"$stdout_log" 2>>"$stderr_log" &
    echo "$!" >"$pid_file"
}

case "$1" in
    start)
        if is_running; then
            echo "Already started"
        else
            echo "Starting $name"
            start_program
            if ! is_running; then
                echo "Unable to start, see $stdout_log and $stderr_log"
                exit 1
            fi
        fi
        ;;
    stop)
        if is_running; then
            printf 'Stopping %s' "$name"
            kill -TERM "$pid" 2>/dev/null
            i=0
            while [ "$i" -lt 10 ] && is_running; do
                printf '.'
                sleep 1
                i=$((i + 1))
            done
            echo
            if is_running; then
                echo "Not stopped; may still be shutting down or shutdown may have failed"
                exit 1
            fi
            echo "Stopped"
            rm -f "$pid_file"
        else
            echo "Not running"
        fi
        ;;
    restart)
        "$0" stop || exit 1
        "$0" start
        ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
        fi
        ;;
    *)
        echo "Usage: $0 {start|stop|restart|status}"
        exit 1
        ;;
esac
exit 0
)";
}

std::string ProcdScript(const Definition& def, const std::string& executable) {
  // Unlike SysVScript, this writes no stop, status or pid-writing code; the script only describes
  // the instance to procd through procd_set_param calls.
  return R"(#!/bin/sh /etc/rc.common
# )" + OneLine(def.Description) + R"(
USE_PROCD=1
# After the network is up, before it goes down.
START=21
STOP=89

name=)" + ShellQuote(def.Name) + R"(
pid_file=)" + ShellQuote("/var/run/" + def.Name + ".pid") + R"(

start_service() {
    echo "Starting $name"
    procd_open_instance
    procd_set_param command )" + CommandLine(def, executable) + R"(
    # Crashing sooner than the threshold (3600 s) counts as a failure; after
    # 5 of them, 5 s apart, procd gives up.
    procd_set_param respawn 3600 5 5
    procd_set_param stdout 1
    procd_set_param stderr 1
    procd_set_param pidfile "$pid_file"
    procd_close_instance
}
)";
}

}  // namespace service
