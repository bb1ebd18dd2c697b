/*
 * Builds log lines, collects them in a shared buffer and writes that buffer to a log file that is
 * rotated by size; it also provides module loggers with a fixed tag and prefix, and named
 * stopwatches. HVLogOutput builds each line in a per-thread buffer and always passes it to
 * HVLogging::Append. Only at or above g_hv_log_level does the line also go to the callback or to
 * stdout. Append fills data_ under mutex_. When the buffer is full, TakeForWrite swaps it with
 * spare_ and leaves file_mutex_ held, and WriteTaken writes the spare and releases that lock,
 * outside the buffer lock. Flush either writes at once or starts an HVLogFileThread at most once
 * per kFlushInterval.
 */
#include "core/runtime/hv_log.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "core/runtime/hv_file.h"
#include "core/runtime/hv_robot.h"
#include "core/runtime/hv_system.h"
#include "core/runtime/hv_thread.h"

std::atomic<int> g_hv_log_level{HV_LOG_INFO};
std::atomic<HVLogCallback> g_hv_log_callback{nullptr};

namespace {

constexpr size_t kHVLogLineSize = 16384;
constexpr uint64_t kHVDayMills = 86400000;

// One buffer per thread means no lock and no allocation for each line. A line holds at most 16383
// characters plus its terminator; longer lines are cut.
thread_local char g_hv_log_msg[kHVLogLineSize];
thread_local char g_hv_log_prettyname[128];

// Every word is five characters, so put(word, 5) copies a fixed width; "dunno" from hv_level_word
// is five characters too.
const char* const kHVLevelWords[] = {"trace", "debug", "info ", "warn ", "error", "fatal", "off  "};

std::atomic<HVLogging::Clock> g_hv_log_clock{nullptr};

// Never destroyed: writer threads, invoke tasks and detached workers may still log while the
// process exits, so the logger must outlive every static destructor.
HVRobotT<HVLogging>& hv_log_holder() {
  static auto* holder = new HVRobotT<HVLogging>();
  return *holder;
}

std::mutex& hv_log_create_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Local time of day of `mills` as "[hh:mm:ss]" (10 characters). The conversion is cached per
// thread for the current second: it is the dearest step of a line otherwise.
void hv_log_time_stamp(uint64_t mills, char out[11]) {
  // -1 makes the first call on a thread do the conversion. If localtime_r fails, the stamp shows
  // 00:00:00. The % 100 keeps each field to two digits, so the text fits its 11 bytes.
  thread_local time_t cached_secs = -1;
  thread_local char cached[11];
  const time_t secs = static_cast<time_t>(mills / 1000);
  if (secs != cached_secs) {
    struct tm tm;
    unsigned h = 0, m = 0, s = 0;
    if (localtime_r(&secs, &tm) != nullptr) {
      h = static_cast<unsigned>(tm.tm_hour);
      m = static_cast<unsigned>(tm.tm_min);
      s = static_cast<unsigned>(tm.tm_sec);
    }
    snprintf(cached, sizeof(cached), "[%02u:%02u:%02u]", h % 100, m % 100, s % 100);
    cached_secs = secs;
  }
  memcpy(out, cached, 11);
}

// Loops over partial writes and retries on EINTR. Any other error returns false, and bytes already
// written stay written.
bool hv_write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the buffer at the time the flush was asked for, on a short-lived thread of its own.
class HVLogFileThread : public HVThread {
 public:
  explicit HVLogFileThread(uint64_t mills) : HVThread("HVLogFileThread", true, 0), mills_(mills) {}
  void Run() override {
    if (HVLogging* logger = HVLogging::Instance()) logger->WriteFile(mills_);
  }

 private:
  const uint64_t mills_;
};

}  // namespace

const char* hv_level_word(int level) {
  if (level < HV_LOG_TRACE || level > HV_LOG_OFF) return "dunno";
  return kHVLevelWords[level - HV_LOG_TRACE];
}

// ---- line output ----

void HVLogOutput(int level, const char* tag, const char* prefix, const char* format, va_list args) {
  char* line = g_hv_log_msg;
  hv_log_time_stamp(HVLogging::Now(), line);
  // "[%s][%s]%s" with the level word, the tag and the prefix, copied rather than formatted:
  // this runs for every line.
  size_t length = 10;
  // put clips each piece so length never passes kHVLogLineSize - 1, which leaves room for the
  // terminator; once the line is full, further pieces copy 0 bytes.
  const auto put = [&](const char* text, size_t n) {
    if (n > kHVLogLineSize - 1 - length) n = kHVLogLineSize - 1 - length;
    memcpy(line + length, text, n);
    length += n;
  };
  const char* word = hv_level_word(level);
  const char* tag_text = (tag != nullptr && *tag) ? tag : HV_LOG_TAG_OPS;
  put("[", 1);
  put(word, 5);
  put("][", 2);
  put(tag_text, strlen(tag_text));
  put("]", 1);
  if (prefix != nullptr) put(prefix, strlen(prefix));
  if (format != nullptr && *format != '\0' && length < kHVLogLineSize - 1) {
    // vsnprintf returns the length it would have written, so a 20000-character message adds 20000
    // and is then clamped to 16383.
    const int body = vsnprintf(line + length, kHVLogLineSize - length, format, args);
    if (body > 0) length += static_cast<size_t>(body);
    if (length > kHVLogLineSize - 1) length = kHVLogLineSize - 1;
  }
  line[length] = '\0';

  // Every line is buffered for the file whatever its level; the level only decides whether it also
  // reaches the console or the callback.
  if (HVLogging* logger = HVLogging::Instance()) logger->Append(line, length);

  if (level >= g_hv_log_level.load(std::memory_order_relaxed)) {
    if (HVLogCallback callback = g_hv_log_callback.load(std::memory_order_acquire)) {
      // The callback gets the line without its 10-character time stamp.
      callback(line + 10);
    } else {
      // Holding the stdout lock keeps a line and its newline together when several threads print
      // at once.
      flockfile(stdout);
      fwrite_unlocked(line, 1, length, stdout);
      fputc_unlocked('\n', stdout);
      funlockfile(stdout);
    }
  }
}

void HVLogPrint(int level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HVLogOutput(level, tag, "", format, args);
  va_end(args);
}

void HVLogAppend(const char* text, size_t length) {
  HVLogging* logger = HVLogging::Instance();
  if (logger == nullptr || text == nullptr) return;
  logger->Append(text, length);
}

// Secrets of 24 or more characters show their first 6 characters followed by "..."; shorter ones
// show only "***".
std::string hv_log_secret_prefix(const std::string& secret) {
  return secret.size() >= 24 ? secret.substr(0, 6) + "..." : "***";
}

// Takes the text between the last ' ', '&' or '*' and the first '('; for example "void
// Foo::Bar(int)" gives "Foo::Bar". The result lives in a per-thread buffer that the next call on
// that thread overwrites, cut to 127 characters. With no '(' or nothing before it, the signature
// is returned unchanged.
const char* hv_pretty_func_name(const char* signature) {
  if (signature == nullptr) return nullptr;
  const char* start = signature;
  for (const char* p = signature; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '&' || *p == '*') {
      start = p + 1;
    } else if (*p == '(') {
      if (start >= p) return signature;
      char* out = g_hv_log_prettyname;
      memset(out, 0, sizeof(g_hv_log_prettyname));
      size_t n = static_cast<size_t>(p - start);
      if (n > sizeof(g_hv_log_prettyname) - 1) n = sizeof(g_hv_log_prettyname) - 1;
      memcpy(out, start, n);
      return out;
    }
  }
  return signature;
}

// ---- the logger ----

HVLogging::HVLogging() : data_(new char[kCapacity + 1]()), spare_(new char[kCapacity + 1]()) {}

HVLogging::~HVLogging() {
  delete[] data_;
  delete[] spare_;
}

HVLogging* HVLogging::Instance() {
  return hv_log_holder().Get();
}

// Checks, locks, then checks again, so only one logger is ever created. The path is set only once:
// later paths are ignored while one is already set.
void HVLogging::Init(const char* path) {
  HVLogging* logger = Instance();
  if (logger == nullptr) {
    // Two first callers at once must not make two loggers.
    std::lock_guard<std::mutex> lock(hv_log_create_mutex());
    logger = Instance();
    if (logger == nullptr) logger = hv_log_holder().Reset(new HVLogging());
  }
  if (path == nullptr || *path == '\0') return;
  std::lock_guard<HVLogLock> lock(logger->mutex_);
  if (logger->path_.empty()) logger->path_ = path;
}

void HVLogging::SetClock(Clock clock) {
  g_hv_log_clock.store(clock, std::memory_order_release);
}

// A clock set through SetClock replaces the system time for stamps and writes.
uint64_t HVLogging::Now() {
  Clock clock = g_hv_log_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : HVSystem::NowMills();
}

bool HVLogging::HasPath() {
  HVLogging* logger = Instance();
  if (logger == nullptr) return false;
  std::lock_guard<HVLogLock> lock(logger->mutex_);
  return !logger->path_.empty();
}

std::string HVLogging::Path() {
  std::lock_guard<HVLogLock> lock(mutex_);
  return path_;
}

void HVLogging::GetPath(char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  snprintf(out, size, "%s", Path().c_str());
}

uint64_t HVLogging::FillLength() {
  std::lock_guard<HVLogLock> lock(mutex_);
  return fill_;
}

// Locks mutex_ before file_mutex_, the same order Append and TakeForWrite use, and waits for any
// write in progress.
void HVLogging::ResetForTesting() {
  std::lock_guard<HVLogLock> lock(mutex_);
  std::lock_guard<std::mutex> file(file_mutex_);
  Discard();
  path_.clear();
  day_mark_ = 0;
  last_flush_.store(0);
}

void HVLogging::Append(const char* text, size_t length) {
  if (text == nullptr) return;
  // A text longer than the whole buffer is cut so that it and its newline still fit.
  if (length > capacity_ - 1) length = capacity_ - 1;
  mutex_.lock();
  // The +2 leaves room for the newline and the terminating zero. When the take succeeds, the
  // memcpy below writes into the fresh buffer. When no path is set, the full buffer is simply
  // discarded.
  const int taken = threshold_ < fill_ + length + 2 ? TakeForWrite() : 0;
  memcpy(data_ + fill_, text, length);
  data_[fill_ + length] = '\n';
  fill_ += length + 1;
  mutex_.unlock();
  // The full buffer goes to the file while other threads go on logging into the fresh one.
  if (taken > 0) WriteTaken(Now());
}

void HVLogging::Discard() {
  // The data past fill_ is never read; clearing the used part keeps the buffer all zero.
  memset(data_, 0, fill_ + 1 > capacity_ + 1 ? capacity_ + 1 : fill_ + 1);
  fill_ = 0;
}

// Returns 0 when the buffer is empty, -1 when it was discarded because no path is set, and 1 after
// a swap. On 1, file_mutex_ stays locked, and the caller must call WriteTaken, which releases it.
int HVLogging::TakeForWrite() {
  if (fill_ == 0) return 0;
  if (path_.empty()) {
    Discard();
    return -1;
  }
  // Taken while the buffer mutex is held, so buffers reach the file in the order they filled;
  // it also waits until the spare buffer's previous write is done.
  file_mutex_.lock();
  std::swap(data_, spare_);
  spare_fill_ = fill_;
  fill_ = 0;
  write_path_ = path_;
  return 1;
}

bool HVLogging::WriteTaken(uint64_t now_mills) {
  // adopt_lock takes over the lock that TakeForWrite left held, so the spare buffer is released on
  // every path out of this function.
  std::lock_guard<std::mutex> file(file_mutex_, std::adopt_lock);
  bool ok = false;
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT;
  int fd = HVFile::OpenPrivate(write_path_.c_str(), kFlags);
  // A file above kRotateSize is renamed with ".1", replacing any earlier ".1" file, and a new file
  // is opened under the original name.
  if (fd >= 0 && HVFile::FileSize(fd) > kRotateSize) {
    close(fd);
    const std::string old_path = write_path_ + ".1";
    unlink(old_path.c_str());
    rename(write_path_.c_str(), old_path.c_str());  // a failure leaves us appending to the name
    fd = HVFile::OpenPrivate(write_path_.c_str(), kFlags);
  }
  if (fd >= 0) {
    ok = true;
    // day_mark_ starts at 0, so the first write always gets a header. It is then rounded down to a
    // whole day counted from the epoch; for example now = 90000000 gives day_mark_ = 86400000.
    if (now_mills - day_mark_ > kHVDayMills) {
      day_mark_ = now_mills - now_mills % kHVDayMills;
      const time_t secs = static_cast<time_t>(now_mills / 1000);
      struct tm tm;
      if (localtime_r(&secs, &tm) != nullptr) {
        char header[96];
        const int n = snprintf(
            header, sizeof(header), "[%04u.%02u.%02u %02u:%02u:%02u] --- pid=%d ---\n",
            static_cast<unsigned>(tm.tm_year + 1900) % 10000,
            static_cast<unsigned>(tm.tm_mon + 1) % 100, static_cast<unsigned>(tm.tm_mday) % 100,
            static_cast<unsigned>(tm.tm_hour) % 100, static_cast<unsigned>(tm.tm_min) % 100,
            static_cast<unsigned>(tm.tm_sec) % 100, static_cast<int>(getpid()));
        if (n > 0) ok = hv_write_all(fd, header, static_cast<size_t>(n));
      }
    }
    // If the header fails, the buffer is not written.
    if (ok) ok = hv_write_all(fd, spare_, spare_fill_);
    if (close(fd) != 0) ok = false;
  }
  // The spare is zeroed and emptied even after a failed write, so those lines are dropped.
  memset(spare_, 0, spare_fill_);
  spare_fill_ = 0;
  return ok;
}

bool HVLogging::WriteFile(uint64_t now_mills) {
  mutex_.lock();
  const int taken = TakeForWrite();
  mutex_.unlock();
  if (taken == 0) return true;
  if (taken < 0) return false;
  return WriteTaken(now_mills);
}

void HVLogging::Flush(uint64_t now_mills) {
  HVLogging* logger = Instance();
  if (logger == nullptr) return;
  // 0 means write now, on the calling thread.
  if (now_mills == 0) {
    const uint64_t now = Now();
    logger->last_flush_.store(now);
    logger->WriteFile(now);
    return;
  }
  uint64_t last = logger->last_flush_.load();
  // Times that are not later than the last flush, as when the clock steps back, are ignored.
  if (now_mills <= last || now_mills - last <= kFlushInterval) return;
  // Only the caller that moves the time on starts a writer.
  if (!logger->last_flush_.compare_exchange_strong(last, now_mills)) return;
  (new HVLogFileThread(now_mills))->Begin();
}

// ---- module loggers ----

namespace {

// Formats into a prefix of at most 126 characters followed by one blank.
void hv_format_prefix(char* prefix, size_t size, const char* format, va_list args) {
  char text[127];
  // A buffer of 127 bytes holds at most 126 characters. If formatting fails, the prefix is just
  // the blank.
  const int n = vsnprintf(text, sizeof(text), format, args);
  if (n < 0) text[0] = '\0';
  snprintf(prefix, size, "%s ", text);
}

}  // namespace

HVLogger::HVLogger(const char* tag, const char* prefix_format, ...) {
  // An empty or null tag falls back to HV_LOG_TAG_OPS.
  snprintf(tag_, sizeof(tag_), "%s", (tag != nullptr && *tag) ? tag : HV_LOG_TAG_OPS);
  prefix_[0] = '\0';
  if (prefix_format != nullptr && *prefix_format != '\0') {
    va_list args;
    va_start(args, prefix_format);
    hv_format_prefix(prefix_, sizeof(prefix_), prefix_format, args);
    va_end(args);
  }
}

void HVLogger::SetPrefixV(const char* format, va_list args) {
  if (format == nullptr || *format == '\0') return;
  hv_format_prefix(prefix_, sizeof(prefix_), format, args);
}

void HVLogger::SetPrefix(const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetPrefixV(format, args);
  va_end(args);
}

void HVLogger::AppendPrefix(const char* format, ...) {
  if (format == nullptr || *format == '\0') return;
  size_t length = strlen(prefix_);
  // The trailing blank is removed before appending and added back afterwards; for example "conn "
  // plus "#3" gives "conn#3 ".
  if (length > 0 && prefix_[length - 1] == ' ') prefix_[--length] = '\0';
  // The whole prefix stays within 126 characters before its blank.
  va_list args;
  va_start(args, format);
  if (length < 126) vsnprintf(prefix_ + length, 127 - length, format, args);
  va_end(args);
  length = strlen(prefix_);
  prefix_[length] = ' ';
  prefix_[length + 1] = '\0';
}

void HVLogger::Output(int level, const char* format, va_list args) {
  // When enabled is false, this logger prints nothing.
  if (enabled) HVLogOutput(level, tag_, prefix_, format, args);
}

#define HV_LOGGER_LEVEL(Method, level)             \
  void HVLogger::Method(const char* format, ...) { \
    va_list args;                                  \
    va_start(args, format);                        \
    Output(level, format, args);                   \
    va_end(args);                                  \
  }
HV_LOGGER_LEVEL(Trace, HV_LOG_TRACE)
HV_LOGGER_LEVEL(Debug, HV_LOG_DEBUG)
HV_LOGGER_LEVEL(Info, HV_LOG_INFO)
HV_LOGGER_LEVEL(Warn, HV_LOG_WARN)
HV_LOGGER_LEVEL(Error, HV_LOG_ERROR)
HV_LOGGER_LEVEL(Fatal, HV_LOG_FATAL)
#undef HV_LOGGER_LEVEL

HVElapsedLogger::HVElapsedLogger(const char* tag, const char* prefix_format, ...)
    : HVLogger(tag, nullptr) {
  // The base class is given no prefix, and the prefix is set here from this constructor's own
  // argument list.
  va_list args;
  va_start(args, prefix_format);
  SetPrefixV(prefix_format, args);
  va_end(args);
  // HVSystem::NowMills is used here rather than Now, so a clock set through SetClock does not
  // affect the elapsed time.
  start_ = HVSystem::NowMills();
  Trace("is beginning");
}

HVElapsedLogger::~HVElapsedLogger() {
  Trace("has finished, elapsed %llu mills",
        static_cast<unsigned long long>(HVSystem::NowMills() - start_));
}

// ---- named stopwatches ----

namespace {

struct HVElapsedRecord {
  uint64_t start;
  char name[128];
};

struct HVElapsedList {
  std::mutex mutex;
  std::vector<HVElapsedRecord> records;
};

// Created on first use and never freed.
HVElapsedList& hv_elapsed_list() {
  static auto* list = new HVElapsedList();
  return *list;
}

// The first record whose name begins the given name, ignoring case.
HVElapsedRecord* hv_elapsed_find(HVElapsedList& list, const char* name) {
  for (auto& record : list.records) {
    // The record's name only has to match the start of the given name; for example a record "net"
    // matches "NETwork", so Begin("network") then restarts "net".
    if (strncasecmp(name, record.name, strlen(record.name)) == 0) return &record;
  }
  return nullptr;
}

}  // namespace

void HVElapsedTable::Begin(const char* name) {
  if (name == nullptr) return;
  HVElapsedList& list = hv_elapsed_list();
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    if (HVElapsedRecord* record = hv_elapsed_find(list, name)) {
      record->start = HVSystem::NowMills();
    } else {
      // Names longer than 127 characters are cut.
      HVElapsedRecord made{HVSystem::NowMills(), {}};
      snprintf(made.name, sizeof(made.name), "%s", name);
      list.records.push_back(made);
    }
  }
  // Logged after the list lock is released.
  HVLogger().Trace("[%s][elapsed] begin", name);
}

void HVElapsedTable::Record(const char* name) {
  if (name == nullptr) return;
  HVElapsedList& list = hv_elapsed_list();
  uint64_t elapsed;
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    HVElapsedRecord* record = hv_elapsed_find(list, name);
    if (record == nullptr) return;
    elapsed = HVSystem::NowMills() - record->start;
  }
  HVLogger().Trace("[%s][elapsed] record %llu mills", name,
                   static_cast<unsigned long long>(elapsed));
}

void HVElapsedTable::Finish(const char* name) {
  if (name == nullptr) return;
  HVElapsedList& list = hv_elapsed_list();
  uint64_t elapsed;
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    HVElapsedRecord* record = hv_elapsed_find(list, name);
    if (record == nullptr) return;
    elapsed = HVSystem::NowMills() - record->start;
    // The pointer is turned into an index to erase that record.
    list.records.erase(list.records.begin() + (record - list.records.data()));
  }
  HVLogger().Trace("[%s][elapsed] finished %llu mills", name,
                   static_cast<unsigned long long>(elapsed));
}
