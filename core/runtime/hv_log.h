#pragma once
// The core's logging: one line format for every component, echoed to the console (or to a
// callback) at or above a threshold, and buffered (1 MiB) for the file "vpncore.log", which is
// written when the buffer is full, on request, or every five minutes by a writer thread.
//
// A line: "[HH:MM:SS][level][tag]prefix message". Every line reaches the buffer whatever its
// level; only the console echo obeys g_hv_log_level.

#include <sched.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime/hv_mutex.h"

// HVJSON and HVJSONObject (hv_json.h) spelled out over the light forward header, so that every
// file that logs need not parse the whole JSON library; hv_log.cpp checks that they are the same.
using HVLogJSON = nlohmann::json;
using HVLogJSONObject = std::map<std::string, nlohmann::json, std::less<>,
                                 std::allocator<std::pair<const std::string, nlohmann::json>>>;

// Levels (the word written into a line comes from a table indexed by level - 2).
enum {
  HV_LOG_TRACE = 2,
  HV_LOG_DEBUG = 3,
  HV_LOG_INFO = 4,
  HV_LOG_WARN = 5,
  HV_LOG_ERROR = 6,
  HV_LOG_FATAL = 7,
  HV_LOG_OFF = 8,
};

// Tags: operations (the default for a null or empty tag) and developer detail.
#define HV_LOG_TAG_OPS "vpnops"
#define HV_LOG_TAG_DEV "vpndev"

// Receives a console line without its time stamp (first 10 characters).
typedef int (*HVLogCallback)(const char* line);

// Console threshold: lines whose level is >= it go to the console (initially 4).
extern std::atomic<int> g_hv_log_level;
// When set, console lines go to it instead of standard output.
extern std::atomic<HVLogCallback> g_hv_log_callback;

// Formats and dispatches one line (cut to 16383 characters).
void HVLogOutput(int level, const char* tag, const char* prefix, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));
// The word of a level as lines show it ("trace", "info ", ...; "dunno" outside 2..8).
const char* hv_level_word(int level);

// The common logging call: HVLogOutput with an empty prefix.
void HVLogPrint(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Puts an already time-stamped line of the application into the file buffer (and a newline).
// Nothing happens while the logger does not exist.
void HVLogAppend(const char* text, size_t length);

// What a log line may show of a ticket or token: its first 6 characters when it has 24 or more,
// else "***".
std::string hv_log_secret_prefix(const std::string& secret);

// "Class::Method" out of a compiler's pretty-function text, in a thread-local 128-byte buffer
// that stays valid until this thread calls it again.
const char* hv_pretty_func_name(const char* signature);

// The lock of the logger's buffer: every line takes it for the few nanoseconds of a copy, from
// any number of threads at once, so waiting spins briefly (then yields) instead of sleeping in
// the kernel and waking the next holder with a system call. Nothing that logs runs under it.
class HVLogLock {
 public:
  void lock() {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins > 64) {
          sched_yield();
          spins = 0;
        } else {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
      }
    }
  }
  void unlock() {
    flag_.store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool> flag_{false};
};

// The process-wide logger (the file buffer and its writer).
class HVLogging {
 public:
  // Clock in milliseconds since the epoch; tests inject their own.
  typedef uint64_t (*Clock)();

  static constexpr uint64_t kCapacity = 1048576;      // file buffer
  static constexpr uint64_t kRotateSize = 4194304;    // a bigger file is moved to ".1"
  static constexpr uint64_t kFlushInterval = 300000;  // asynchronous writes at most this often

  // Creates the logger when it does not exist; the first non-empty path (whole) is kept for the
  // life of the process.
  static void Init(const char* path);
  // The logger, or null before the first Init().
  static HVLogging* Instance();

  // 0: write the buffer now on this thread. Otherwise the current time: starts a writer thread
  // when more than five minutes have passed since the last flush.
  static void Flush(uint64_t now_mills);
  // Handler of the core command "sys_log_perform": {"action": "flush"} (any case) writes the
  // file and answers "filepath". False for anything else or a failed write.
  static bool Perform(const HVLogJSON& params, HVLogJSONObject& result);
  // Whether a path is stored.
  static bool HasPath();

  // Replaces the clock of the logger (null: HVSystem::NowMills). For tests.
  static void SetClock(Clock clock);
  // The logger's current time.
  static uint64_t Now();

  // Appends text and a newline to the buffer, writing the buffer out first when it lacks room.
  void Append(const char* text, size_t length);
  // Writes the buffer to the file (rotating a file above 4 MiB, adding the day header); true
  // when the buffer was empty or the write succeeded. The buffer is emptied in every case. Only
  // a regular file of ours is written, never one reached through a link, and kept 0600.
  bool WriteFile(uint64_t now_mills);
  // The stored path (empty when none).
  std::string Path();
  // The same copied into out (at most size - 1 characters, always terminated).
  void GetPath(char* out, size_t size);

  // Testing aid: forgets the path, the buffer, the day mark and the last flush time.
  void ResetForTesting();
  // Bytes in the buffer now.
  uint64_t FillLength();

  HVLogging();
  ~HVLogging();
  HVLogging(const HVLogging&) = delete;
  HVLogging& operator=(const HVLogging&) = delete;

 private:
  // Clears the active buffer.
  void Discard();
  // Under mutex_: moves a non-empty active buffer aside for writing and returns 1 with
  // file_mutex_ held (WriteTaken releases it); 0 when empty; -1 when it was dropped (no path).
  int TakeForWrite();
  // Writes the buffer moved aside, rotating and adding the day header; releases file_mutex_.
  bool WriteTaken(uint64_t now_mills);

  // Two buffers: lines go into data_ while the full spare_ is being written, so that a file
  // write never stalls the threads that log.
  char* data_;   // kCapacity + 1 bytes; guarded by mutex_
  char* spare_;  // kCapacity + 1 bytes; guarded by file_mutex_
  uint64_t capacity_ = kCapacity;
  uint64_t threshold_ = kCapacity;
  uint64_t fill_ = 0;        // guarded by mutex_
  uint64_t spare_fill_ = 0;  // guarded by file_mutex_
  HVLogLock mutex_;          // the buffer and the path
  std::mutex file_mutex_;    // the file, the spare buffer and the day mark; after mutex_
  std::atomic<uint64_t> last_flush_{0};
  uint64_t day_mark_ = 0;   // guarded by file_mutex_
  std::string path_;        // guarded by mutex_
  std::string write_path_;  // guarded by file_mutex_
};

// A component's own tag and bracketed prefix, so that its lines need not repeat them.
class HVLogger {
 public:
  // Tag "vpnops" when null or empty (cut to 127 characters); the prefix (at most 126
  // characters) gets one trailing blank.
  HVLogger(const char* tag = nullptr, const char* prefix_format = nullptr, ...)
      __attribute__((format(printf, 3, 4)));

  void SetPrefix(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void AppendPrefix(const char* format, ...) __attribute__((format(printf, 2, 3)));

  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Fatal(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const char* Tag() const { return tag_; }
  const char* Prefix() const { return prefix_; }
  bool enabled = true;

 protected:
  void Output(int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
  void SetPrefixV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  char tag_[128];
  char prefix_[128];
};

// An HVLogger that writes "is beginning" when made and "has finished, elapsed %llu mills" when
// it goes, both at trace level.
class HVElapsedLogger : public HVLogger {
 public:
  HVElapsedLogger(const char* tag, const char* prefix_format, ...)
      __attribute__((format(printf, 3, 4)));
  ~HVElapsedLogger();

 private:
  uint64_t start_ = 0;
};

// Named stopwatches; a name matches a record whose name it begins with, ignoring case.
class HVElapsedTable {
 public:
  static void Begin(const char* name);
  static void Record(const char* name);
  static void Finish(const char* name);
};
