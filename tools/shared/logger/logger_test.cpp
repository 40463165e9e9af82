/*
 * Tests the logger end to end. In-memory sinks with an injected clock and zone pin whole lines
 * byte for byte. The file tests run NewLogger in a temporary directory, with standard output and
 * standard error redirected into files. LineTest's table covers layout, time zones, escaping and
 * the rules for absent fields. MaskTimes blanks real timestamps so that file output can still be
 * compared exactly. The last test writes from eight threads and rebuilds every line to show none
 * was torn, duplicated or lost.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "logger/encode.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Keeps every line in memory.
class MemorySink : public Sink {
 public:
  // Locked because Log may call Write from several threads; lines() copies under the same lock, so
  // callers never see the vector while it is changing.
  util::Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  util::Error Sync() override { return {}; }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Refuses every line.
class FailingSink : public Sink {
 public:
  // Every write fails with "boom", which the error report then quotes.
  util::Error Write(std::string_view) override { return util::Error::New("boom"); }
  util::Error Sync() override { return {}; }
};

// A UTC instant, nanosecond exact.
system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns) {
  using namespace std::chrono;
  // Built from sys_days, so the instant is UTC with no local zone involved.
  return system_clock::time_point(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
                                  seconds{s} + nanoseconds{ns});
}

// 05:05:09.123456789 UTC; at kTokyo it reads 14:05:09.123, and the long form keeps all nine
// digits.
const system_clock::time_point kT = Utc(2026, 3, 10, 5, 5, 9, 123'456'789);
// 32400 seconds east of UTC.
constexpr long kTokyo = 9 * 3600;

// Fixes the clock and the offset so every line is predictable; threshold and colour keep their
// Options defaults.
Options TestOptions(std::shared_ptr<Sink> sink, system_clock::time_point t = kT,
                    long offset = kTokyo) {
  Options o;
  o.sink = std::move(sink);
  o.now = [t] { return t; };
  o.utc_offset = [offset](std::time_t) { return offset; };
  return o;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- Line layout -----------------------------------------------------------

struct LineCase {
  std::string name;
  system_clock::time_point time;
  long offset;
  bool color;
  Level level;
  std::string msg;
  std::vector<Field> with;  // the derived logger's fields (none: the base logger)
  std::vector<Field> fields;
  std::string want;
};

class LineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTest, FormatsExactly) {
  const LineCase& c = GetParam();
  auto sink = std::make_shared<MemorySink>();
  Options o = TestOptions(sink, c.time, c.offset);
  o.color = c.color;
  // Uses threshold kDebug so that every case's level, including kDebug, is written.
  o.threshold = Level::kDebug;
  Logger log(std::move(o));
  // Cases without With fields log through the base logger itself.
  if (!c.with.empty()) log = log.With(c.with);
  log.Log(c.level, c.msg, c.fields);
  // Asserted first so that the index below is in range.
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0], c.want);
}

// A default-constructed util::Error, which the cases expect to count as ok.
const util::Error kOk;

// The lambda at the end turns each case's name into its test name, so names must be unique
// identifiers. Offsets: -12600 turns 05:05:09 into 01:35:09 -0330. Nine hours past 23:30 crosses
// into 2027-01-01 08:30, and .999999999 still prints .999. -500ms floors to second -1, leaving
// 500ms. In the bad-UTF-8 value, each rejected byte gets its own replacement: E2 82 before 'c'
// gives two, C0 AF gives two, and ED A0 80 gives three.
INSTANTIATE_TEST_SUITE_P(
    Logger, LineTest,
    ::testing::Values(
        LineCase{"UtcEndsInZ", kT, 0, false, Level::kInfo, "vorn client stopped", {}, {},
                 "2026-03-10T05:05:09.123Z info vorn client stopped\n"},
        LineCase{"PositiveOffset", kT, kTokyo, false, Level::kInfo, "vorn client stopped", {}, {},
                 "2026-03-10T14:05:09.123+0900 info vorn client stopped\n"},
        LineCase{"NegativeHalfHourOffset", kT, -(3 * 3600 + 30 * 60), false, Level::kWarn, "m", {},
                 {}, "2026-03-10T01:35:09.123-0330 warn m\n"},
        LineCase{"OffsetCrossesMidnightAndMillisTruncate",
                 Utc(2026, 12, 31, 23, 30, 0, 999'999'999), kTokyo, false, Level::kError, "m", {},
                 {}, "2027-01-01T08:30:00.999+0900 error m\n"},
        LineCase{"MillisTruncateToZero", Utc(2026, 3, 10, 5, 5, 9, 999'999), 0, false,
                 Level::kDebug, "m", {}, {}, "2026-03-10T05:05:09.000Z debug m\n"},
        LineCase{"BeforeEpochFractionStaysPositive", system_clock::time_point(-500ms), 0, false,
                 Level::kInfo, "m", {}, {}, "1969-12-31T23:59:59.500Z info m\n"},
        LineCase{"DerivedFieldsComeFirst", kT, kTokyo, false, Level::kWarn,
                 "disconnected from server", {Field::String("tunnel", "ssh")},
                 {Field::Error("error", util::Error::New("session closed"))},
                 "2026-03-10T14:05:09.123+0900 warn disconnected from server "
                 "{\"tunnel\": \"ssh\", \"error\": \"session closed\"}\n"},
        LineCase{"InteractiveExample", kT, kTokyo, true, Level::kInfo, "vorn client starting", {},
                 {Field::String("server", "203.0.113.10:7000"),
                  Field::Strings("tunnels", {"ssh", "web"})},
                 "2026-03-10T14:05:09.123+0900 \x1b[38;5;79mINFO\x1b[0m vorn client starting "
                 "{\"server\": \"203.0.113.10:7000\", \"tunnels\": [\"ssh\", \"web\"]}\n"},
        LineCase{"Durations", kT, 0, false, Level::kInfo, "reconnecting", {},
                 {Field::Duration("a", 1s), Field::Duration("b", 30s), Field::Duration("c", 1500ms),
                  Field::Duration("d", 1ns), Field::Duration("e", 0s),
                  Field::Duration("f", -2500ms)},
                 "2026-03-10T05:05:09.123Z info reconnecting "
                 "{\"a\": 1, \"b\": 30, \"c\": 1.5, \"d\": 0.000000001, \"e\": 0, \"f\": -2.5}\n"},
        LineCase{"EmptyArray", kT, 0, false, Level::kInfo, "m", {}, {Field::Strings("l", {})},
                 "2026-03-10T05:05:09.123Z info m {\"l\": []}\n"},
        LineCase{"ValuesEscapedMessageRaw", kT, 0, false, Level::kInfo,
                 "raw \"q\" \\ \n\t<&>", {},
                 {Field::String("v", "q\" b\\ n\n r\r t\t c\x01\x1f del\x7f <&> \xc3\xa9\xe2\x82\xac"),
                  Field::String("bad", "a\xff" "b\xe2\x82" "c\xc0\xaf" "d\xed\xa0\x80" "e"),
                  Field::String("k\"\n", "x"), Field::Strings("arr", {"\"", "\xfe"})},
                 "2026-03-10T05:05:09.123Z info raw \"q\" \\ \n\t<&> "
                 "{\"v\": \"q\\\" b\\\\ n\\n r\\r t\\t c\\u0001\\u001f del\x7f <&> "
                 "\xc3\xa9\xe2\x82\xac\", "
                 "\"bad\": \"a\\ufffdb\\ufffd\\ufffdc\\ufffd\\ufffdd\\ufffd\\ufffd\\ufffde\", "
                 "\"k\\\"\\n\": \"x\", \"arr\": [\"\\\"\", \"\\ufffd\"]}\n"},
        LineCase{"OkErrorAddsNoField", kT, 0, false, Level::kInfo, "m", {},
                 {Field::String("a", "1"), Field::Error("error", kOk), Field::String("b", "2")},
                 "2026-03-10T05:05:09.123Z info m {\"a\": \"1\", \"b\": \"2\"}\n"},
        LineCase{"OnlyOkErrorsMeansNoBraces", kT, 0, false, Level::kInfo, "m",
                 {Field::Error("e1", kOk)}, {Field::Error("e2", kOk)},
                 "2026-03-10T05:05:09.123Z info m\n"},
        LineCase{"OkErrorFirstThenField", kT, 0, false, Level::kInfo, "m",
                 {Field::Error("e1", kOk)}, {Field::Error("e2", kOk), Field::String("a", "1")},
                 "2026-03-10T05:05:09.123Z info m {\"a\": \"1\"}\n"}),
    [](const ::testing::TestParamInfo<LineCase>& p) { return p.param.name; });

// ab writes tunnel, then b, then the call's own c, and drops the ok error. a and base keep only
// their own fields.
TEST(LoggerTest, WithStacksInOrderAndLeavesParentUnchanged) {
  auto sink = std::make_shared<MemorySink>();
  Logger base(TestOptions(sink, kT, 0));
  Logger a = base.With({Field::String("tunnel", "ssh")});
  Logger ab = a.With({Field::String("b", "2"), Field::Error("none", kOk)});
  ab.Info("m", {Field::String("c", "3")});
  a.Info("m");
  base.Info("m");
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{
                "2026-03-10T05:05:09.123Z info m {\"tunnel\": \"ssh\", \"b\": \"2\", \"c\": \"3\"}\n",
                "2026-03-10T05:05:09.123Z info m {\"tunnel\": \"ssh\"}\n",
                "2026-03-10T05:05:09.123Z info m\n"}));
}

// Each convenience method must map to its level's lower-case name.
TEST(LoggerTest, LevelMethodsUseTheirLevels) {
  auto sink = std::make_shared<MemorySink>();
  Options o = TestOptions(sink, kT, 0);
  o.threshold = Level::kDebug;
  Logger log(std::move(o));
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "2026-03-10T05:05:09.123Z debug d\n",
                               "2026-03-10T05:05:09.123Z info i\n",
                               "2026-03-10T05:05:09.123Z warn w\n",
                               "2026-03-10T05:05:09.123Z error e\n"}));
}

// Unknown numbers on either side of the range share colour 196 and print as LEVEL(n). The "x"
// already in out shows that the encoder appends rather than overwrites.
TEST(LoggerTest, ColourPrefixByLevelNumber) {
  const std::pair<int, std::string> cases[] = {
      {-1, "\x1b[38;5;245mDEBUG\x1b[0m"}, {0, "\x1b[38;5;79mINFO\x1b[0m"},
      {1, "\x1b[38;5;214mWARN\x1b[0m"},   {2, "\x1b[38;5;203mERROR\x1b[0m"},
      {5, "\x1b[38;5;196mLEVEL(5)\x1b[0m"}, {-7, "\x1b[38;5;196mLEVEL(-7)\x1b[0m"},
  };
  for (const auto& [level, want] : cases) {
    std::string out = "x";
    colorLevelEncoder(level, out);
    EXPECT_EQ(out, "x" + want) << level;
  }
}

// Counting clock reads shows that disabled calls return before any formatting. The derived logger
// shares the base's threshold through the common core.
TEST(LoggerTest, EntriesBelowThresholdAreDroppedBeforeFormatting) {
  auto sink = std::make_shared<MemorySink>();
  std::atomic<int> clock_reads{0};
  Options o = TestOptions(sink, kT, 0);
  o.now = [&clock_reads] {
    ++clock_reads;
    return kT;
  };
  o.threshold = Level::kWarn;
  Logger log(std::move(o));
  Logger derived = log.With({Field::String("tunnel", "ssh")});
  log.Debug("d");
  log.Info("i");
  derived.Info("i");
  EXPECT_EQ(clock_reads.load(), 0);
  EXPECT_TRUE(sink->lines().empty());
  EXPECT_FALSE(derived.Enabled(Level::kInfo));
  EXPECT_TRUE(derived.Enabled(Level::kWarn));
  derived.Warn("w");
  // Exactly one read, made by the one call at kWarn.
  EXPECT_EQ(clock_reads.load(), 1);
  EXPECT_EQ(sink->lines().size(), 1u);
}

// A default logger, and anything derived from it, writes nothing, and its Sync reports success.
TEST(LoggerTest, DefaultLoggerDiscards) {
  Logger log;
  log.Error("nothing");
  log.With({Field::String("a", "b")}).Error("nothing");
  EXPECT_FALSE(log.Enabled(Level::kError));
  EXPECT_TRUE(log.Sync().ok());
}

TEST(LoggerTest, DefaultZoneIsTheLocalOne) {
  // Only the default offset is under test here: TZ decides it.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC-9", 1);  // POSIX sign: nine hours east
  tzset();
  auto sink = std::make_shared<MemorySink>();
  // Only sink and clock are set; with utc_offset empty, LocalOffset reads the zone from TZ, and
  // tzset above made the change visible.
  Options o;
  o.sink = sink;
  o.now = [] { return kT; };
  Logger(std::move(o)).Info("m");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0], "2026-03-10T14:05:09.123+0900 info m\n");
}

// --- Files, standard output and failures ------------------------------------

// A fresh directory per test, removed afterwards.
class LoggerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "logger_test.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why the template is a writable std::string.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// Sends a file descriptor to a file until Finish, which restores it and
// returns what was written.
class FdCapture {
 public:
  FdCapture(int fd, fs::path file) : fd_(fd), file_(std::move(file)) {
    // Flushing stdio first keeps text buffered before the capture out of the file. The original
    // descriptor is saved with dup and replaced by the file with dup2; the extra descriptor f is
    // then closed.
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    const int f = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd_);
    ::close(f);
  }
  // Restoring in the destructor puts the stream back even when an assertion ends the test before
  // Finish.
  ~FdCapture() { Restore(); }
  std::string Finish() {
    Restore();
    return ReadFile(file_);
  }

 private:
  void Restore() {
    // saved_ becomes -1 after the first restore, so Finish followed by the destructor restores
    // only once.
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  fs::path file_;
  int saved_ = -1;
};

// Replaces the time at the start of every line by "<T>" when it has the
// shape 2026-03-10T14:05:09.123+0900 or ...Z, so the rest compares exactly.
std::string MaskTimes(const std::string& text) {
  // 23 characters of date and time, where d stands for a digit. They must be followed by Z (one
  // more character) or a sign and four digits (five more). For example,
  // "2026-03-10T14:05:09.123+0900 info" becomes "<T> info".
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddd";
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // Each slice keeps its newline, and a last line without one runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + pos, end - pos);
    // The line must be longer than the shape so that line[len] can be read below.
    bool ok = line.size() > shape.size();
    for (size_t i = 0; ok && i < shape.size(); ++i) {
      ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    }
    size_t len = shape.size();
    if (ok && line[len] == 'Z') {
      len += 1;
    } else if (ok && (line[len] == '+' || line[len] == '-') && line.size() > len + 4) {
      for (size_t i = len + 1; ok && i <= len + 4; ++i) ok = line[i] >= '0' && line[i] <= '9';
      len += 5;
    } else {
      ok = false;
    }
    // Lines that do not match are copied unchanged.
    if (ok) {
      out += "<T>";
      line.remove_prefix(len);
    }
    out += line;
    pos = end;
  }
  return out;
}

const std::string kPlainInfoHello = "<T> info hello {\"k\": \"v\"}\n";

TEST_F(LoggerFileTest, NotInteractiveCreatesFile0644AndDropsDebug) {
  const fs::path path = dir_ / "vorn-client.log";
  // umask 022 lets the expected 0644 survive file creation whatever mask the test started with;
  // the old mask is put back after the capture ends.
  const mode_t old_mask = ::umask(022);
  FdCapture out(STDOUT_FILENO, dir_ / "stdout");
  {
    // The inner block ends the logger before the file and its mode are read.
    Logger log = NewLogger(false, path.string());
    log.Debug("dropped");
    log.Info("hello", {Field::String("k", "v")});
    EXPECT_TRUE(log.Sync().ok());
  }
  const std::string stdout_text = out.Finish();
  ::umask(old_mask);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(MaskTimes(ReadFile(path)), kPlainInfoHello);
  // When the file opens, nothing may reach standard output.
  EXPECT_EQ(stdout_text, "");
}

// Content written before the first logger must survive, followed by one line from each of two
// separately opened loggers.
TEST_F(LoggerFileTest, ExistingFileIsAppendedNotTruncated) {
  const fs::path path = dir_ / "vorn-client.log";
  { std::ofstream(path) << "earlier run\n"; }
  NewLogger(false, path.string()).Info("hello", {Field::String("k", "v")});
  NewLogger(false, path.string()).Info("hello", {Field::String("k", "v")});
  const std::string text = ReadFile(path);
  EXPECT_EQ(MaskTimes(text), "earlier run\n" + kPlainInfoHello + kPlainInfoHello);
}

TEST_F(LoggerFileTest, UnopenableFileFallsBackToStdoutSilently) {
  // The parent directory does not exist, so open fails and nothing is created. The line must go to
  // standard output, with standard error left empty.
  const fs::path path = dir_ / "missing" / "vorn-client.log";
  FdCapture out(STDOUT_FILENO, dir_ / "stdout");
  FdCapture err(STDERR_FILENO, dir_ / "stderr");
  Logger log = NewLogger(false, path.string());
  log.Debug("dropped");
  log.Info("hello", {Field::String("k", "v")});
  const std::string stderr_text = err.Finish();
  const std::string stdout_text = out.Finish();
  EXPECT_EQ(MaskTimes(stdout_text), kPlainInfoHello);
  EXPECT_EQ(stderr_text, "");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// The interactive path must not even create the log file.
TEST_F(LoggerFileTest, InteractiveWritesColouredDebugToStdoutAndNoFile) {
  const fs::path path = dir_ / "vorn-client.log";
  FdCapture out(STDOUT_FILENO, dir_ / "stdout");
  Logger log = NewLogger(true, path.string());
  log.Debug("dbg");
  log.Info("hello");
  const std::string text = out.Finish();
  EXPECT_EQ(MaskTimes(text),
            "<T> \x1b[38;5;245mDEBUG\x1b[0m dbg\n<T> \x1b[38;5;79mINFO\x1b[0m hello\n");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LoggerFileTest, FailedWriteIsReportedOnErrorStreamAndLoggingGoesOn) {
  const fs::path report = dir_ / "report";
  const int report_fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(report_fd, 0);
  Options o = TestOptions(std::make_shared<FailingSink>());
  o.error_fd = report_fd;
  Logger log(std::move(o));
  // The report carries only the time and the error text, never the lost message or its fields; the
  // second call shows that logging goes on after a failure.
  log.Info("lost", {Field::String("secret-ish", "not reported")});
  log.With({Field::String("tunnel", "ssh")}).Error("lost too");
  ::close(report_fd);
  // Long form at kTokyo: all nine fraction digits and an explicit +0900.
  EXPECT_EQ(ReadFile(report),
            "2026-03-10 14:05:09.123456789 +0900 write error: boom\n"
            "2026-03-10 14:05:09.123456789 +0900 write error: boom\n");
}

TEST_F(LoggerFileTest, FdSinkReportsTheSystemError) {
  const fs::path path = dir_ / "ro";
  { std::ofstream(path) << ""; }
  // Writing to a read-only descriptor fails, so the sink's error is expected to carry the system's
  // message.
  const int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  const fs::path report = dir_ / "report";
  const int report_fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Options o = TestOptions(std::make_shared<FdSink>(ro, "ro", true), kT, 0);
  o.error_fd = report_fd;
  Logger(std::move(o)).Info("lost");
  ::close(report_fd);
  // Offset 0 prints as +0000 in the long form, not as Z.
  EXPECT_EQ(ReadFile(report),
            "2026-03-10 05:05:09.123456789 +0000 write error: write ro: Bad file descriptor\n");
}

TEST_F(LoggerFileTest, SyncFailsOnAPipe) {
  int p[2];
  // fsync on a pipe fails, yet the line must already be in the pipe because lines are not
  // buffered.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Logger log(TestOptions(std::make_shared<FdSink>(p[1], "pipe", true)));
  log.Info("m");
  const util::Error err = log.Sync();
  EXPECT_FALSE(err.ok());
  // rfind at position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(err.Text().rfind("sync pipe: ", 0), 0u) << err.Text();
  char buf[128];
  const ssize_t n = ::read(p[0], buf, sizeof buf);
  // A failed read yields an empty string and a clear mismatch instead of reading uninitialised
  // bytes.
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "2026-03-10T14:05:09.123+0900 info m\n");
  ::close(p[0]);
}

// --- Concurrency -------------------------------------------------------------

TEST_F(LoggerFileTest, ConcurrentLinesNeverInterleave) {
  // 8 × 1500 = 12000 lines in total.
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  const fs::path path = dir_ / "vorn-client.log";
  const Logger log = NewLogger(false, path.string());
  // Payload lengths vary up to a few KiB so that lines straddle page-sized
  // chunks of the file.
  const auto payload = [](int t, int i) { return std::string(size_t(1 + (i * 37 + t) % 4000), char('a' + t)); };
  // Payload length is 1 + (i*37 + t) % 4000 copies of the letter 'a'+t; for example, t = 2 and i =
  // 100 give 3703 copies of 'c'.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, &payload, t] {
      // A derived logger per thread exercises With under concurrency and puts the thread number
      // first in each line.
      const Logger mine = log.With({Field::String("thread", std::to_string(t))});
      for (int i = 0; i < kLines; ++i) {
        mine.Info("line", {Field::String("seq", std::to_string(i)), Field::String("p", payload(t, i))});
      }
    });
  }
  for (auto& th : threads) th.join();

  // Every line must be exactly what one call wrote: a time, then the rest
  // rebuilt from the thread and sequence numbers it names.
  std::ifstream in(path);
  std::string line;
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  int count = 0;
  // The bound on count stops reading once more lines than were written have been seen; the final
  // check then fails.
  while (std::getline(in, line) && count <= kThreads * kLines) {
    ++count;
    line = MaskTimes(line);
    ASSERT_EQ(line.rfind("<T> ", 0), 0u) << "line " << count << ": " << line.substr(0, 200);
    // 3 is the length of "<T>", so the rest of the line starts at " info".
    const size_t blank = 3;
    int t = -1, i = -1;
    // sscanf only extracts the thread and sequence numbers; the exact comparison below then checks
    // every byte, payload included.
    ASSERT_EQ(std::sscanf(line.c_str() + blank, " info line {\"thread\": \"%d\", \"seq\": \"%d\"", &t, &i), 2)
        << "line " << count << ": " << line.substr(0, 200);
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line.substr(0, 200);
    const std::string want = " info line {\"thread\": \"" + std::to_string(t) + "\", \"seq\": \"" +
                             std::to_string(i) + "\", \"p\": \"" + payload(t, i) + "\"}";
    ASSERT_EQ(line.substr(blank), want) << "line " << count;
    // No duplicates, all indices in range and a final count of 12000 together mean every line
    // appears exactly once.
    ASSERT_FALSE(seen[t][i]) << "duplicate " << t << "/" << i;
    seen[t][i] = true;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace logger
