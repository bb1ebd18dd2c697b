/*
 * Tests the logging runtime: how a line is formatted, which lines reach the console, how the
 * in-memory buffer is written to a day-headed, rotating, private log file, the module and
 * elapsed-time loggers, secret masking and function-name trimming. The fixture freezes the clock
 * with HVLogging::SetClock, resets the singleton logger and points it at a fresh temp directory,
 * and captures console lines through g_hv_log_callback. TearDown undoes each of these steps and
 * deletes the directory. Expected file text is rebuilt with Stamp and Header from the same fake
 * time, so the tests compare exact bytes.
 */
#include "core/runtime/hv_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/hv_json.h"
#include "tests/support/hv_test_process.h"

namespace {

// Fake time in milliseconds returned by FakeClock. It is atomic because tests log from several
// threads while this clock is installed.
std::atomic<uint64_t> g_fake_now{0};
uint64_t FakeClock() {
  return g_fake_now.load();
}

std::mutex g_console_mutex;
std::vector<std::string> g_console;
// Installed as g_hv_log_callback. It collects each console line under a mutex because
// ConcurrentLinesStayWhole logs from eight threads at once.
int CaptureConsole(const char* line) {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  g_console.emplace_back(line);
  return 0;
}

// "[hh:mm:ss]" of a time in local time, as a line starts.
std::string Stamp(uint64_t mills) {
  // Whole seconds only: kNoon and kNoon + 999 give the same stamp.
  const time_t secs = static_cast<time_t>(mills / 1000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char out[16];
  snprintf(out, sizeof(out), "[%02d:%02d:%02d]", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::string Header(uint64_t mills) {
  const time_t secs = static_cast<time_t>(mills / 1000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char out[96];
  snprintf(out, sizeof(out), "[%04d.%02d.%02d %02d:%02d:%02d] --- pid=%d ---\n", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(getpid()));
  return out;
}

// 2026-03-10 12:00:00 UTC: a day with no daylight-saving change near it in common zones.
constexpr uint64_t kNoon = 1773144000000ull;
constexpr uint64_t kDay = 86400000ull;

class LoggerTest : public testing::Test {
 protected:
  // The order matters. The clock is installed before Init so that any time taken uses the fake
  // value. ResetForTesting clears the buffer and path left by an earlier test, so the Init with
  // path_ that follows takes effect instead of being ignored as a second path.
  void SetUp() override {
    char tmpl[] = "/tmp/hv_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/vpncore.log";
    g_fake_now = kNoon;
    HVLogging::SetClock(&FakeClock);
    // The logger is initialised once without a path so that Instance() has a logger to return.
    HVLogging::Init(nullptr);
    logger_ = HVLogging::Instance();
    ASSERT_NE(logger_, nullptr);
    logger_->ResetForTesting();
    HVLogging::Init(path_.c_str());
    {
      std::lock_guard<std::mutex> lock(g_console_mutex);
      g_console.clear();
    }
    g_hv_log_callback = &CaptureConsole;
    // Console threshold: the cases below show levels from INFO upward reaching the callback and
    // lower ones held back.
    g_hv_log_level = HV_LOG_INFO;
  }
  // Puts back every global the fixture changed, so the next test starts from the same defaults.
  void TearDown() override {
    logger_->ResetForTesting();
    g_hv_log_callback = nullptr;
    g_hv_log_level = HV_LOG_INFO;
    HVLogging::SetClock(nullptr);
    ASSERT_EQ(hvtest::Run({"rm", "-rf", dir_}), 0);
  }
  std::vector<std::string> Console() {
    std::lock_guard<std::mutex> lock(g_console_mutex);
    return g_console;
  }
  // Writes the buffer and gives what the file holds after the day header.
  std::string FileLines() {
    // Forces a write at the current fake time. The header is stripped only if the file starts with
    // it, so a file with no header is returned whole.
    EXPECT_TRUE(logger_->WriteFile(g_fake_now));
    std::string text = hvtest::ReadFile(path_);
    const std::string header = Header(g_fake_now);
    if (text.compare(0, header.size(), header) == 0) text.erase(0, header.size());
    return text;
  }

  std::string dir_;
  std::string path_;
  HVLogging* logger_ = nullptr;
};

// Each expected line shows the rules. A null or empty tag becomes "vpnops" and a null prefix adds
// nothing. Level names are padded to five characters, and unknown levels print as "dunno". Level 1
// stays off the console while level 9 reaches it, so the threshold compares the number. Every
// case, whatever its level, reaches the file.
TEST_F(LoggerTest, LineFormatAndConsoleThreshold) {
  struct Case {
    int level;
    const char* tag;
    const char* prefix;
    const char* format;
    std::string line;  // without the time stamp
    bool console;
  };
  const std::vector<Case> cases = {
      {HV_LOG_INFO, "vpndev", "[x] ", "a %d", "[info ][vpndev][x] a 7", true},
      {HV_LOG_TRACE, nullptr, nullptr, "t %d", "[trace][vpnops]t 7", false},
      {HV_LOG_DEBUG, "", "", "d %d", "[debug][vpnops]d 7", false},
      {HV_LOG_WARN, "vpnops", "", "w %d", "[warn ][vpnops]w 7", true},
      {HV_LOG_ERROR, "t", "", "e %d", "[error][t]e 7", true},
      {HV_LOG_FATAL, "t", "", "f %d", "[fatal][t]f 7", true},
      {HV_LOG_OFF, "t", "", "o %d", "[off  ][t]o 7", true},
      {1, "t", "", "low %d", "[dunno][t]low 7", false},
      {9, "t", "", "high %d", "[dunno][t]high 7", true},
      {HV_LOG_INFO, "t", "[p] ", nullptr, "[info ][t][p] ", true},
      {HV_LOG_INFO, "t", "", "", "[info ][t]", true},
  };
  std::string expected_file;
  std::vector<std::string> expected_console;
  for (const Case& c : cases) {
    va_list none{};
    // With a null or empty format, nothing is read from the argument list, so an empty one is
    // passed. Otherwise a variadic lambda builds a real va_list carrying 7.
    if (c.format == nullptr || *c.format == '\0') {
      HVLogOutput(c.level, c.tag, c.prefix, c.format, none);
    } else {
      auto out = [&](const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        HVLogOutput(c.level, c.tag, c.prefix, fmt, args);
        va_end(args);
      };
      out(c.format, 7);
    }
    // File lines carry the "[hh:mm:ss]" stamp, while console lines, as expected_console shows, do
    // not.
    expected_file += Stamp(kNoon) + c.line + "\n";
    if (c.console) expected_console.push_back(c.line);
  }
  EXPECT_EQ(Console(), expected_console);
  EXPECT_EQ(FileLines(), expected_file);
}

// HVLogPrint takes no prefix, so the message follows the tag directly. Lowering g_hv_log_level to
// TRACE lets trace lines reach the console.
TEST_F(LoggerTest, PrintUsesNoPrefixAndThresholdCanBeLowered) {
  g_hv_log_level = HV_LOG_TRACE;
  HVLogPrint(HV_LOG_TRACE, "vpndev", "[invoker.pool]Starting task_id=%d", 3);
  ASSERT_EQ(Console().size(), 1u);
  EXPECT_EQ(Console()[0], "[trace][vpndev][invoker.pool]Starting task_id=3");
}

// The limit covers the whole stored line, stamp and tags included. The first newline at index
// 16383 and a total of 16384 bytes mean 16383 characters plus the newline.
TEST_F(LoggerTest, LongMessageIsCutTo16383Characters) {
  const std::string message(20000, 'm');
  HVLogPrint(HV_LOG_TRACE, "t", "%s", message.c_str());
  EXPECT_EQ(logger_->FillLength(), 16384u);
  const std::string text = FileLines();
  ASSERT_EQ(text.size(), 16384u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), 16383u);
}

TEST_F(LoggerTest, FullBufferIsWrittenBeforeTheLineThatDoesNotFit) {
  // Fill to exactly one byte short of the room a 10-byte text needs (10 + 2).
  const std::string big(HVLogging::kCapacity - 12, 'b');
  // Each append of n characters stores n + 1 bytes (the text and a newline), so capacity − 13
  // characters leave the fill at capacity − 12.
  HVLogAppend(big.c_str(), big.size() - 1);  // fill = capacity - 12
  EXPECT_EQ(logger_->FillLength(), HVLogging::kCapacity - 12);
  // This append needs 9 + 2 = 11 bytes and has 12 bytes of room. It stores 10, leaving the fill at
  // capacity − 2.
  HVLogAppend("0123456789", 9);  // needs 11 bytes: fits (threshold >= fill + 9 + 2)
  EXPECT_EQ(logger_->FillLength(), HVLogging::kCapacity - 2);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);  // nothing written yet
  // Only 2 bytes are left but "x" needs 3. The buffer is written out whole, and then "x\n" starts
  // the emptied buffer, so the fill becomes 2.
  HVLogAppend("x", 1);  // 1 + 2 more do not fit: the buffer goes to the file first
  EXPECT_EQ(logger_->FillLength(), 2u);
  const std::string file = hvtest::ReadFile(path_);
  // The file holds the header plus exactly the capacity − 2 bytes that were flushed. Its last 10
  // bytes show that only the first 9 characters of "0123456789" were kept.
  EXPECT_EQ(file.size(), Header(kNoon).size() + HVLogging::kCapacity - 2);
  EXPECT_EQ(file.substr(file.size() - 10), "012345678\n");
  // The second write adds no header because it falls on the same day, so "x\n" sits right after
  // the first write's bytes.
  EXPECT_EQ(FileLines().substr(HVLogging::kCapacity - 2), "x\n");
}

// A text larger than the buffer is cut so that the text and its newline fill exactly kCapacity
// bytes.
TEST_F(LoggerTest, TextLongerThanTheBufferIsCut) {
  const std::string huge(HVLogging::kCapacity + 100, 'h');
  HVLogAppend(huge.c_str(), huge.size());
  EXPECT_EQ(logger_->FillLength(), HVLogging::kCapacity);
  const std::string text = FileLines();
  EXPECT_EQ(text.size(), HVLogging::kCapacity);
  EXPECT_EQ(text.back(), '\n');
}

// A header is written on the first write and again only when a write falls on a new day. The 23:00
// write adds none, and the write one second after midnight adds one.
TEST_F(LoggerTest, DayHeaderFirstWriteAndAfterUtcMidnight) {
  HVLogPrint(HV_LOG_TRACE, "t", "one");
  ASSERT_TRUE(logger_->WriteFile(kNoon));
  HVLogPrint(HV_LOG_TRACE, "t", "two");
  ASSERT_TRUE(logger_->WriteFile(kNoon + 11 * 3600000ull));  // 23:00 UTC, same day
  g_fake_now = kNoon + 12 * 3600000ull + 1000;               // 00:00:01 UTC next day
  HVLogPrint(HV_LOG_TRACE, "t", "three");
  ASSERT_TRUE(logger_->WriteFile(g_fake_now));
  const std::string expected = Header(kNoon) + Stamp(kNoon) + "[trace][t]one\n" + Stamp(kNoon) +
                               "[trace][t]two\n" + Header(g_fake_now) + Stamp(g_fake_now) +
                               "[trace][t]three\n";
  EXPECT_EQ(hvtest::ReadFile(path_), expected);
}

// A file of exactly kRotateSize bytes is appended to and ".1" is left alone. The new size is 4 MiB
// + header + 6 bytes for "first\n".
TEST_F(LoggerTest, RotatesOnlyAboveFourMebibytes) {
  // An older generation that rotation must replace.
  { std::ofstream(path_ + ".1") << "old generation\n"; }
  {
    std::ofstream out(path_, std::ios::binary);
    out << std::string(HVLogging::kRotateSize, 'a');  // exactly 4 MiB: appended to
  }
  HVLogAppend("first", 5);
  ASSERT_TRUE(logger_->WriteFile(kNoon));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), HVLogging::kRotateSize + Header(kNoon).size() + 6);
  EXPECT_EQ(hvtest::ReadFile(path_ + ".1"), "old generation\n");

  // One byte above: moved aside first.
  ASSERT_EQ(truncate(path_.c_str(), HVLogging::kRotateSize + 1), 0);
  HVLogAppend("second", 6);
  ASSERT_TRUE(logger_->WriteFile(kNoon + 1000));
  EXPECT_EQ(hvtest::ReadFile(path_), "second\n");
  ASSERT_EQ(stat((path_ + ".1").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), HVLogging::kRotateSize + 1);
}

// Init with a second path is ignored while one is set. The file is created with mode 0600.
TEST_F(LoggerTest, FileIsPrivateAndFirstPathWins) {
  HVLogging::Init((dir_ + "/other.log").c_str());
  HVLogAppend("line", 4);
  ASSERT_TRUE(logger_->WriteFile(kNoon));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access((dir_ + "/other.log").c_str(), F_OK), 0);
  EXPECT_TRUE(HVLogging::HasPath());
}

// When a symbolic link sits at the log path, the write fails and the link's target keeps its text.
// The failed write also drops "secret line", which never appears in the file.
TEST_F(LoggerTest, PlantedLinkIsNotFollowedAndAnOpenFileBecomesPrivate) {
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "victim\n"; }
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
  HVLogAppend("secret line", 11);
  EXPECT_FALSE(logger_->WriteFile(kNoon));
  EXPECT_EQ(hvtest::ReadFile(victim), "victim\n");

  ASSERT_EQ(unlink(path_.c_str()), 0);
  { std::ofstream(path_) << "earlier\n"; }
  // An existing world-writable regular file is appended to and narrowed to 0600. The header is
  // still written, because the failed write above did not count as the day's first write.
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  HVLogAppend("line", 4);
  ASSERT_TRUE(logger_->WriteFile(kNoon));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(hvtest::ReadFile(path_), "earlier\n" + Header(kNoon) + "line\n");
}

// The path here is more than 255 characters long. A file at the 255-character cut must keep
// "keep", which shows the whole path was opened. ResetForTesting comes first because the first
// path set wins.
TEST_F(LoggerTest, LongPathIsUsedWhole) {
  // What a path cut to 255 characters would name holds a file that must stay as it is.
  const std::string folder = dir_ + "/" + std::string(200, 'd');
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/" + std::string(100, 'f');
  const std::string cut = path.substr(0, 255);
  { std::ofstream(cut) << "keep"; }
  logger_->ResetForTesting();
  HVLogging::Init(path.c_str());
  EXPECT_EQ(logger_->Path(), path);
  HVLogAppend("line", 4);
  ASSERT_TRUE(logger_->WriteFile(kNoon));
  EXPECT_EQ(hvtest::ReadFile(path), Header(kNoon) + "line\n");
  EXPECT_EQ(hvtest::ReadFile(cut), "keep");
}

// With no path, the write reports failure but still empties the buffer. A later write with nothing
// buffered reports success.
TEST_F(LoggerTest, WithoutPathOrWritableFileTheBufferIsDropped) {
  logger_->ResetForTesting();
  HVLogAppend("lost", 4);
  EXPECT_FALSE(logger_->WriteFile(kNoon));
  EXPECT_EQ(logger_->FillLength(), 0u);
  EXPECT_TRUE(logger_->WriteFile(kNoon));  // nothing to write

  // The missing parent folder is not created, so the buffer is dropped again.
  HVLogging::Init((dir_ + "/missing/vpncore.log").c_str());
  HVLogAppend("lost too", 8);
  EXPECT_FALSE(logger_->WriteFile(kNoon));
  EXPECT_EQ(logger_->FillLength(), 0u);
}

TEST_F(LoggerTest, FlushStartsWriterOnlyAfterFiveMinutes) {
  HVLogging::Flush(0);  // now: sets the last flush time to the clock's time
  HVLogAppend("pending", 7);
  // Exactly kFlushInterval after the last flush starts nothing: the 8 bytes ("pending\n") stay
  // buffered. One millisecond more starts the writer, so the interval must be exceeded.
  HVLogging::Flush(kNoon + HVLogging::kFlushInterval);
  EXPECT_EQ(logger_->FillLength(), 8u);
  HVLogging::Flush(kNoon + HVLogging::kFlushInterval + 1);
  ASSERT_TRUE(hvtest::WaitFor([&] { return logger_->FillLength() == 0; }, 10000));
  // The writer takes the buffer before it writes the file: wait for the file itself.
  const std::string written = Header(kNoon + HVLogging::kFlushInterval + 1) + "pending\n";
  hvtest::WaitFor([&] { return hvtest::ReadFile(path_) == written; }, 10000);
  EXPECT_EQ(hvtest::ReadFile(path_), written);
  // The writer moved the last flush time on: the same time again starts nothing.
  HVLogAppend("later", 5);
  // This is exactly one interval after the writer's time, not more, so nothing starts and
  // "later\n" (6 bytes) stays buffered.
  HVLogging::Flush(kNoon + 2 * HVLogging::kFlushInterval + 1);
  EXPECT_EQ(logger_->FillLength(), 6u);
}

TEST_F(LoggerTest, PerformFlushesOnlyForFlushAction) {
  HVLogAppend("kept", 4);
  // A missing action, another action name, a non-string action or null parameters all give false
  // and leave the result empty.
  for (const char* params : {"{}", "{\"action\": \"rotate\"}", "{\"action\": 1}", "null"}) {
    HVJSON in;
    std::string error;
    hv_json_parse(in, params, error);
    HVJSONObject result;
    EXPECT_FALSE(HVLogging::Perform(in, result)) << params;
    EXPECT_TRUE(result.empty());
  }
  EXPECT_EQ(logger_->FillLength(), 5u);
  HVJSON in;
  std::string error;
  // The match is case-insensitive: "FLUSH" is accepted. The result reports the log file's path
  // under "filepath".
  hv_json_parse(in, "{\"action\": \"FLUSH\"}", error);
  HVJSONObject result;
  ASSERT_TRUE(HVLogging::Perform(in, result));
  EXPECT_EQ(hv_json_get_str(HVJSON(result), "filepath"), path_);
  EXPECT_EQ(hvtest::ReadFile(path_), Header(kNoon) + "kept\n");
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 600;
  const std::string pad(400, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) HVLogPrint(HV_LOG_TRACE, "t", "%d:%d:%s", t, i, pad.c_str());
    });
  }
  // Writes asked for on another thread meanwhile must neither split nor reorder lines.
  std::atomic<bool> done{false};
  // Because the fake clock stays frozen, every line carries the same stamp. Any writes happen
  // while other threads are appending.
  std::thread flusher([&] {
    while (!done.load()) {
      HVLogging::Flush(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  flusher.join();
  const std::string text = FileLines();
  std::istringstream in(text);
  std::string line;
  // next[t] is the index expected next from thread t, so a lost, repeated or reordered line fails.
  // The length check catches a line that was split or merged with another.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  const std::string head = Stamp(kNoon) + "[trace][t]";
  while (std::getline(in, line)) {
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line.substr(0, 60);
    int t = -1, i = -1;
    // Parses the "t:i:" that each thread puts ahead of its padding.
    ASSERT_EQ(sscanf(line.c_str() + head.size(), "%d:%d:", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
    EXPECT_EQ(line.size(),
              head.size() + std::to_string(t).size() + std::to_string(i).size() + 2 + pad.size());
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LoggerTest, ModuleLoggerTagAndPrefix) {
  // A null tag becomes "vpnops" and a null prefix becomes empty, with no trailing blank.
  HVLogger plain(nullptr, nullptr);
  EXPECT_STREQ(plain.Tag(), "vpnops");
  EXPECT_STREQ(plain.Prefix(), "");

  // The prefix is formatted printf-style and gets one trailing blank. SetPrefix replaces it and
  // AppendPrefix adds to the text before the blank.
  HVLogger logger("vpndev", "[msg][%p]", reinterpret_cast<void*>(0x10));
  EXPECT_STREQ(logger.Prefix(), "[msg][0x10] ");
  logger.SetPrefix("[ws]");
  EXPECT_STREQ(logger.Prefix(), "[ws] ");
  logger.AppendPrefix("[%s]", "conn");
  EXPECT_STREQ(logger.Prefix(), "[ws][conn] ");
  logger.SetPrefix("%s", "");
  EXPECT_STREQ(logger.Prefix(), " ");  // an empty formatted text still gets its blank
  const char* empty = "";
  logger.SetPrefix(empty);
  EXPECT_STREQ(logger.Prefix(), " ");  // an empty format changes nothing

  const std::string long_text(200, 'x');
  // The tag is cut to 127 characters. The prefix is cut to 126 characters plus its blank, and
  // after AppendPrefix "[a]" plus 123 characters still totals 126 before the blank.
  HVLogger cut(long_text.c_str(), "%s", long_text.c_str());
  EXPECT_EQ(std::string(cut.Tag()), long_text.substr(0, 127));
  EXPECT_EQ(std::string(cut.Prefix()), long_text.substr(0, 126) + " ");
  cut.SetPrefix("[a]");
  cut.AppendPrefix("%s", long_text.c_str());
  EXPECT_EQ(std::string(cut.Prefix()), "[a]" + long_text.substr(0, 123) + " ");

  logger.SetPrefix("[httpc]");
  logger.Info("got %d", 200);
  // While enabled is false, the Error line is dropped. The expected console output holds only the
  // Info and Fatal lines.
  logger.enabled = false;
  logger.Error("hidden");
  logger.enabled = true;
  logger.Fatal("end");
  EXPECT_EQ(Console(), (std::vector<std::string>{"[info ][vpndev][httpc] got 200",
                                                 "[fatal][vpndev][httpc] end"}));
}

TEST_F(LoggerTest, ElapsedLoggerWritesBeginAndEnd) {
  { HVElapsedLogger timer("vpndev", "[ssl]"); }
  const std::string text = FileLines();
  EXPECT_NE(text.find("[trace][vpndev][ssl] is beginning\n"), std::string::npos);
  EXPECT_NE(text.find("[trace][vpndev][ssl] has finished, elapsed "), std::string::npos);
}

TEST_F(LoggerTest, ElapsedTableMatchesByNamePrefix) {
  // Record on a name with no open Begin logs nothing. "login.step" matches the entry begun as
  // "Login", and so does Finish("LOGIN"). That first Finish closes the entry, so Finish("login")
  // logs nothing.
  HVElapsedTable::Record("nothing");
  HVElapsedTable::Begin("Login");
  HVElapsedTable::Record("login.step");
  HVElapsedTable::Finish("LOGIN");
  HVElapsedTable::Finish("login");
  const std::string text = FileLines();
  EXPECT_EQ(text.find("[nothing]"), std::string::npos);
  EXPECT_NE(text.find("[trace][vpnops][Login][elapsed] begin\n"), std::string::npos);
  EXPECT_NE(text.find("[trace][vpnops][login.step][elapsed] record "), std::string::npos);
  EXPECT_NE(text.find("[trace][vpnops][LOGIN][elapsed] finished "), std::string::npos);
  EXPECT_EQ(text.find("[login][elapsed] finished"), std::string::npos);
}

TEST(LogSecretPrefixTest, ShortValuesShowNothing) {
  const std::string hex64(64, 'a');
  struct {
    std::string secret;
    std::string shown;
  } cases[] = {{"", "***"},
               {"token-1", "***"},
               {std::string(16, 'x'), "***"},
               {std::string(23, 'x'), "***"},
               {"abcdefghijklmnopqrstuvwx", "abcdef..."},
               {hex64, "aaaaaa..."}};
  // Values of up to 23 characters, empty included, show only "***". From 24 characters on, the
  // first six are shown, followed by "...".
  for (const auto& c : cases) EXPECT_EQ(hv_log_secret_prefix(c.secret), c.shown) << c.secret;
}

TEST(LogPrettyNameTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"static void HVSystem::ExpandEnvStr(char *, size_t, const char *, ...)",
       "HVSystem::ExpandEnvStr"},
      {"HVThread::Begin()", "HVThread::Begin"},
      {"const std::string& HVX::Name(int) const", "HVX::Name"},
      {"char* hv_itoa(int64_t, char*, int)", "hv_itoa"},
      {"no parenthesis here", "no parenthesis here"},
      {"void (*)(int)", "void (*)(int)"},
  };
  // Only the qualified name before the argument list is kept, dropping return type, qualifiers and
  // arguments. Text without a parenthesis, or with no name before it, comes back unchanged.
  for (const Case& c : cases) EXPECT_STREQ(hv_pretty_func_name(c.in), c.out) << c.in;
  const std::string longname = "int " + std::string(200, 'n') + "()";
  // The kept name is cut to 127 characters.
  EXPECT_EQ(std::string(hv_pretty_func_name(longname.c_str())), std::string(127, 'n'));
}

}  // namespace
