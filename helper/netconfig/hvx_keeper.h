#pragma once
// The keeper: a small forked child that holds the reading end of a pipe. When the helper ends
// without saying it is done (kill -9, or the SIGTERM path that does no teardown), the pipe
// closes and the keeper takes back what the helper had put into the system (sweep), then ends.
// After done() it ends without doing anything.

#include <sys/types.h>

#include <functional>

class HVXKeeper {
 public:
  HVXKeeper() = default;
  // Closes our end without done(): the keeper sweeps.
  ~HVXKeeper();
  HVXKeeper(const HVXKeeper&) = delete;
  HVXKeeper& operator=(const HVXKeeper&) = delete;

  // Forks the keeper, which runs sweep in the child if the pipe closes before done(). Start it
  // before the program starts threads: the child carries only the calling thread. The keeper
  // keeps hold open until it ends (a lock that must outlive the helper until the sweep is
  // over); -1 for none. False when it could not be started (or already runs).
  bool start(std::function<void()> sweep, int hold = -1);
  // The teardown happened: the keeper ends without sweeping; waits for it to end.
  void done();
  // The keeper's process ID; -1 when none runs.
  pid_t pid() const { return pid_; }

 private:
  int pipe_ = -1;  // our (writing) end
  pid_t pid_ = -1;
};
