/*
 * Builds log lines from a shared, immutable Core and writes each one through its sink in a single
 * Write call. A Logger holds the Core and an optional context string that is already encoded.
 * Copies and With results share the Core, while With makes a fresh context, so the parent never
 * changes. Log checks the threshold before reading the clock, then assembles the time, level,
 * message and a braced field list using the encode.h helpers. A failed write is reported on the
 * Core's error_fd under one process-wide mutex.
 */
#include "logger/logger.h"

#include <fcntl.h>

#include <mutex>

#include "logger/encode.h"

namespace logger {

struct Logger::Core {
  std::shared_ptr<Sink> sink;
  Level threshold;
  bool color;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<long(std::time_t)> utc_offset;
  int error_fd;
};

namespace {

// Falls back to an offset of 0 when localtime_r fails. tm_gmtoff is in seconds east of UTC and
// includes any daylight saving in force at t.
long LocalOffset(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// Reports of failed writes come from any thread; keep each one whole.
std::mutex& ErrorReportMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Field Field::String(std::string key, std::string value) {
  return Field(std::move(key), std::move(value));
}

Field Field::Error(std::string key, const util::Error& error) {
  if (error.ok()) return Field(std::move(key), std::monostate{});
  return Field(std::move(key), error.Text());
}

Field Field::Duration(std::string key, std::chrono::nanoseconds d) {
  return Field(std::move(key), d);
}

Field Field::Strings(std::string key, std::vector<std::string> values) {
  return Field(std::move(key), std::move(values));
}

bool Field::AppendTo(std::string& out) const {
  if (std::holds_alternative<std::monostate>(value_)) return false;
  AppendJsonString(out, key_);
  out += ": ";
  if (const auto* s = std::get_if<std::string>(&value_)) {
    AppendJsonString(out, *s);
  } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&value_)) {
    AppendSeconds(out, *d);
  } else {
    // This is the only alternative left after the checks above; an empty vector prints as [].
    const auto& values = std::get<std::vector<std::string>>(value_);
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ", ";
      AppendJsonString(out, values[i]);
    }
    out += ']';
  }
  return true;
}

Logger::Logger(Options options) {
  // Without a sink, core_ stays null and Enabled rejects every level.
  if (!options.sink) return;
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  if (!options.utc_offset) options.utc_offset = LocalOffset;
  core_ = std::make_shared<const Core>(Core{std::move(options.sink), options.threshold,
                                            options.color, std::move(options.now),
                                            std::move(options.utc_offset), options.error_fd});
}

bool Logger::Enabled(Level level) const {
  // Compares the underlying numbers: with threshold kInfo (0), levels 0, 1 and 2 pass and kDebug
  // (-1) does not.
  return core_ != nullptr && static_cast<int>(level) >= static_cast<int>(core_->threshold);
}

void Logger::Debug(std::string_view msg, std::vector<Field> fields) const {
  Log(Level::kDebug, msg, fields);
}
void Logger::Info(std::string_view msg, std::vector<Field> fields) const {
  Log(Level::kInfo, msg, fields);
}
void Logger::Warn(std::string_view msg, std::vector<Field> fields) const {
  Log(Level::kWarn, msg, fields);
}
void Logger::Error(std::string_view msg, std::vector<Field> fields) const {
  Log(Level::kError, msg, fields);
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Field>& fields) const {
  if (!Enabled(level)) return;
  const auto now = core_->now();
  // The offset is looked up for this entry's own instant, so a daylight-saving change shows from
  // the first entry after it.
  const long offset = core_->utc_offset(std::chrono::system_clock::to_time_t(now));

  std::string line;
  line.reserve(128 + msg.size() + (context_ ? context_->size() : 0));
  AppendTime(line, now, offset);
  line += ' ';
  if (core_->color) {
    colorLevelEncoder(static_cast<int>(level), line);
  } else {
    AppendLevelText(static_cast<int>(level), line);
  }
  line += ' ';
  line += msg;

  // Records where " {" begins so it can be cut off when neither the context nor any field writes
  // anything.
  const size_t before_fields = line.size();
  line += " {";
  bool any = false;
  if (context_ && !context_->empty()) {
    line += *context_;
    any = true;
  }
  for (const Field& f : fields) {
    // The separator is written before it is known whether the field is present; resizing back to
    // mark removes it when AppendTo returns false.
    const size_t mark = line.size();
    if (any) line += ", ";
    if (f.AppendTo(line)) {
      any = true;
    } else {
      line.resize(mark);
    }
  }
  if (any) {
    line += '}';
  } else {
    line.resize(before_fields);  // no fields: the line ends with the message
  }
  line += '\n';

  // The whole line goes in one Write, which is what keeps concurrent lines apart. The report below
  // names only the time and the error, never the lost line.
  const util::Error err = core_->sink->Write(line);
  if (err.ok()) return;
  std::string report;
  AppendLongTime(report, now, offset);
  report += " write error: ";
  report += err.Text();
  report += '\n';
  // The lock covers only the report write, so formatting stays outside the critical section.
  std::lock_guard<std::mutex> lock(ErrorReportMutex());
  (void)WriteAll(core_->error_fd, report);  // nowhere left to report a failure
  (void)::fsync(core_->error_fd);
}

Logger Logger::With(std::vector<Field> fields) const {
  if (!core_) return *this;
  // The parent's context is copied, so the parent keeps writing only its own fields.
  std::string context = context_ ? *context_ : std::string();
  for (const Field& f : fields) {
    const size_t mark = context.size();
    if (!context.empty()) context += ", ";
    if (!f.AppendTo(context)) context.resize(mark);
  }
  return Logger(core_, std::make_shared<const std::string>(std::move(context)));
}

util::Error Logger::Sync() const {
  if (!core_) return {};
  return core_->sink->Sync();
}

Logger NewLogger(bool interactive, const std::string& log_path) {
  Options options;
  if (interactive) {
    options.sink = std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout", false);
    options.threshold = Level::kDebug;
    options.color = true;
    return Logger(std::move(options));
  }
  options.threshold = Level::kInfo;
  options.color = false;
  // O_APPEND puts each write at the current end of the file, and O_CREAT without O_TRUNC keeps
  // earlier content. O_CLOEXEC keeps the descriptor out of programs started with exec.
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    options.sink = std::make_shared<FdSink>(fd, log_path, true);
  } else {
    // The service runs on without its file; there is nowhere better to say so.
    options.sink = std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout", false);
  }
  return Logger(std::move(options));
}

}  // namespace logger
