#pragma once
// The system's sleep and wake as logind announces them on the system bus: PrepareForSleep(true)
// before it sleeps, PrepareForSleep(false) after it woke. A "delay" sleep lock lets the
// application finish its work before sleep: logind waits (up to its InhibitDelayMaxSec) until
// every such lock is released.
//
// The bus is served by a thread of its own; the handler runs there, so it should only hand the
// news on (post it to a queue). Every other operation is safe from any thread.

#include <functional>
#include <memory>
#include <string>

class HVLogindSleep {
 public:
  // true: the system is about to sleep; false: it woke.
  using Handler = std::function<void(bool sleeping)>;

  // The bus to use from now on: an address ("unix:path=..."), or "" for the system bus.
  static void setSystemBusAddress(const std::string& address);
  static std::string systemBusAddress();

  explicit HVLogindSleep(Handler handler);
  // Releases the lock and stops the thread. Never call it from the handler.
  ~HVLogindSleep();
  HVLogindSleep(const HVLogindSleep&) = delete;
  HVLogindSleep& operator=(const HVLogindSleep&) = delete;

  // Connects, listens for PrepareForSleep and takes the delay lock. False (with the reason in
  // *error when given) when there is no bus; then nothing is heard.
  bool start(std::string* error = nullptr);
  // Asks for the lock (nothing when it is held) or lets it go. The work happens on the bus
  // thread; a lock logind refuses is not asked for again until the next take.
  void takeDelayLock();
  void releaseDelayLock();
  // Whether the lock is held now.
  bool holdsDelayLock() const;
  // Why the last bus call failed ("" when none has).
  std::string lastError() const;

  // Who takes the lock and why, as logind lists it.
  static constexpr const char* kWho = "ostrelle";
  static constexpr const char* kWhy = "Restore the DNS settings before sleep";

 private:
  struct State;
  std::shared_ptr<State> state_;
};
