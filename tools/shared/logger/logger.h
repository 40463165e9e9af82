// The process's one structured logger.
//
// A line is "<time> <level> <message>[ {<fields>}]\n", for example
//   2026-03-10T14:06:10.004+0900 warn disconnected from server {"tunnel": "ssh", "error": "session closed"}
// written with a single write so that lines from different tasks never
// interleave. Each call formats into a buffer of its own; loggers are cheap
// to copy and safe to share between threads.
#ifndef VORN_LOGGER_LOGGER_H_
#define VORN_LOGGER_LOGGER_H_

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logger/sink.h"
#include "util/error.h"

namespace logger {

enum class Level : int { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

// One typed key/value of a log line, written inside the line's JSON object.
class Field {
 public:
  // A JSON string.
  static Field String(std::string key, std::string value);
  // The error's text as a JSON string. An ok error adds no field at all.
  static Field Error(std::string key, const util::Error& error);
  // Seconds as a JSON number: 30s as 30, 1500ms as 1.5.
  static Field Duration(std::string key, std::chrono::nanoseconds d);
  // A JSON array of strings.
  static Field Strings(std::string key, std::vector<std::string> values);

 private:
  friend class Logger;
  // Appends `"key": value`; appends nothing and returns false for an absent field.
  bool AppendTo(std::string& out) const;

  using Value = std::variant<std::monostate, std::string, std::chrono::nanoseconds,
                             std::vector<std::string>>;
  Field(std::string key, Value value) : key_(std::move(key)), value_(std::move(value)) {}

  std::string key_;
  Value value_;  // monostate: absent (an ok error)
};

// What a logger is built from. Only the sink is required; the rest default to
// the real clock, the local zone and standard error. Tests inject them.
struct Options {
  std::shared_ptr<Sink> sink;      // null: every entry is discarded
  Level threshold = Level::kInfo;  // entries below it are dropped unformatted
  bool color = false;              // coloured capital level text, else lower-case
  // The time of an entry; empty means std::chrono::system_clock::now.
  std::function<std::chrono::system_clock::time_point()> now;
  // Seconds east of UTC at a given time; empty means the local zone.
  std::function<long(std::time_t)> utc_offset;
  // Where a failed write is reported (and then fsync'ed).
  int error_fd = STDERR_FILENO;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;
  explicit Logger(Options options);

  void Debug(std::string_view msg, std::vector<Field> fields = {}) const;
  void Info(std::string_view msg, std::vector<Field> fields = {}) const;
  void Warn(std::string_view msg, std::vector<Field> fields = {}) const;
  void Error(std::string_view msg, std::vector<Field> fields = {}) const;
  // Writes one line when level passes the threshold. The message is written
  // as it is; keys and string values are JSON-escaped. A failed write loses
  // the line and is reported on the error stream; the call returns normally.
  void Log(Level level, std::string_view msg, const std::vector<Field>& fields) const;

  // True when entries at this level are written.
  bool Enabled(Level level) const;

  // A logger with the same destination and threshold that writes these
  // fields ahead of every call's own (after any this logger already adds).
  Logger With(std::vector<Field> fields) const;

  // Asks the destination to commit what was written to stable storage. Fails
  // on a pipe or terminal; lines are never buffered, so ignoring it is safe.
  util::Error Sync() const;

 private:
  struct Core;
  Logger(std::shared_ptr<const Core> core, std::shared_ptr<const std::string> context)
      : core_(std::move(core)), context_(std::move(context)) {}

  std::shared_ptr<const Core> core_;           // null: discard everything
  std::shared_ptr<const std::string> context_;  // With's fields, already encoded
};

// Builds the process logger. Interactive: coloured, every level, to standard
// output. Otherwise plain, Info and up, appended to log_path (created 0644
// less the umask, never truncated), or to standard output, silently, when
// that file cannot be opened. Never fails.
Logger NewLogger(bool interactive, const std::string& log_path);

}  // namespace logger

#endif  // VORN_LOGGER_LOGGER_H_
