#pragma once
// Child programs run from an argv array: no shell, every descriptor other than 0-2 closed in the
// child, standard input from /dev/null, standard error shared with ours, and the descriptor
// limit the process started with (see HVSystem::StartingDescriptorLimit).
// Output pipes are drained while waiting, so a chatty child never blocks on a full pipe.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct HVProcessResult {
  bool started = false;  // false: the program could not be started (error holds errno)
  int error = 0;
  int status = -1;     // exit code; -1 when it died of a signal or did not start
  std::string output;  // everything it wrote to standard output
  std::string errors;  // its standard error, when HVProcessOptions::capture_stderr
};

struct HVProcessOptions {
  // The child's environment; none: ours.
  std::optional<std::vector<std::string>> environment;
  // The child's standard error goes to /dev/null instead of ours.
  bool quiet_stderr = false;
  // run() only: the child's standard error is captured into HVProcessResult::errors.
  bool capture_stderr = false;
  // The child's standard error goes into its standard output, as one stream.
  bool merge_stderr = false;
};

// A started program whose output goes to a handler (see HVProcess::launch).
class HVProcessTask {
 public:
  ~HVProcessTask();
  pid_t pid() const { return pid_; }
  // Blocks until the program has ended and its output was handed over; its exit code, -1 when
  // it died of a signal.
  int waitUntilExit();
  bool isRunning() const { return !finished_.load(); }
  // Sends SIGTERM.
  void terminate();

 private:
  friend class HVProcess;
  struct Shared;
  pid_t pid_ = -1;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> finished_{false};
};

class HVProcess {
 public:
  // Runs path with arguments (argv[0] is path) to its end, capturing standard output.
  static HVProcessResult run(const std::string& path, const std::vector<std::string>& args,
                             const HVProcessOptions& options = {});
  // Runs path1 | path2: the first's standard output feeds the second's standard input through
  // one pipe; the result is the second's (started only when both started).
  static HVProcessResult runPiped(const std::string& path1, const std::vector<std::string>& args1,
                                  const std::string& path2, const std::vector<std::string>& args2,
                                  const HVProcessOptions& options = {});
  // Starts path and returns at once; every piece of standard output goes to on_output on a
  // pool thread, then, when the output ends, on_output(nullopt) once. Null when it could not be
  // started (error set).
  // Starts path and returns at once, without waiting for it or reading its output (a browser
  // that a link opens, a settings panel): its standard input is /dev/null, its standard output
  // and error are ours, and it runs in a session of its own. False when it could not be
  // started (error set).
  static bool startDetached(const std::string& path, const std::vector<std::string>& args,
                            int* error = nullptr);
  static std::shared_ptr<HVProcessTask> launch(
      const std::string& path, const std::vector<std::string>& args,
      std::function<void(std::optional<std::string>)> on_output, int* error = nullptr,
      const HVProcessOptions& options = {});
};
