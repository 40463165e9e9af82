// The process's one structured logger.
//
// A line is "<time> <level> <message>[ {<fields>}]\n", written with a single
// write so that lines from different tasks never interleave. Each call formats
// into a buffer of its own; loggers are cheap to copy and safe to share.
#ifndef VORN_LOGGER_LOGGER_H_
#define VORN_LOGGER_LOGGER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace logger {

enum class Level : int { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

// One typed key/value of a log line.
class Field {
 public:
  static Field String(std::string key, std::string value);
  // An ok error adds no field at all.
  static Field Error(std::string key, const util::Error& error);
  static Field Duration(std::string key, std::chrono::nanoseconds d);  // written as seconds
  static Field Strings(std::string key, std::vector<std::string> values);
  // ... representation is the implementation's (see logger.cpp)
};

// Where lines go. Write receives one whole line.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual util::Error Write(std::string_view line) = 0;
  virtual util::Error Sync() = 0;
};

class Logger {
 public:
  void Debug(std::string_view msg, std::vector<Field> fields = {}) const;
  void Info(std::string_view msg, std::vector<Field> fields = {}) const;
  void Warn(std::string_view msg, std::vector<Field> fields = {}) const;
  void Error(std::string_view msg, std::vector<Field> fields = {}) const;
  // A logger that writes these fields ahead of every call's own.
  Logger With(std::vector<Field> fields) const;
  util::Error Sync() const;
};

// Builds the process logger: coloured, every level, to standard output when
// interactive; else plain, Info and up, appended to log_path
// (created 0644), or to standard output when that file cannot be opened.
Logger NewLogger(bool interactive, const std::string& log_path);

}  // namespace logger

#endif  // VORN_LOGGER_LOGGER_H_
