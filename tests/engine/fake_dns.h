#pragma once
// A system resolver for tests: names map to address literals, and a name can be held until the
// test lets it go, so that a lookup is caught in progress.

#include <netdb.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/net/hv_net_dns.h"

namespace hvtest {

class FakeDns {
 public:
  FakeDns() {
    HVNetDNS::ClearCache();
    HVNetDNS::SetResolverForTesting(&FakeDns::Resolve, &FakeDns::Free);
  }
  ~FakeDns() {
    Release("");
    HVNetDNS::SetResolverForTesting(nullptr, nullptr);
    HVNetDNS::ClearCache();
    std::lock_guard<std::mutex> lock(mu());
    state() = State();
  }

  void Answer(const std::string& name, const std::string& literal) {
    std::lock_guard<std::mutex> lock(mu());
    state().answers[name] = literal;
  }
  void Hold(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu());
    state().held.insert(name);
  }
  // Lets a held name (all with "") go.
  void Release(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu());
    if (name.empty()) {
      state().held.clear();
    } else {
      state().held.erase(name);
    }
    cv().notify_all();
  }
  // Waits until a lookup of name is in progress.
  bool WaitInFlight(const std::string& name, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mu());
    return cv().wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return state().in_flight.count(name) != 0; });
  }
  int Calls(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu());
    return state().calls[name];
  }

 private:
  struct State {
    std::map<std::string, std::string> answers;
    std::set<std::string> held;
    std::set<std::string> in_flight;
    std::map<std::string, int> calls;
  };
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static State& state() {
    static State s;
    return s;
  }

  static int Resolve(const char* host, const char* service, const addrinfo* hints,
                     addrinfo** result) {
    std::string literal;
    {
      std::unique_lock<std::mutex> lock(mu());
      const std::string name = host != nullptr ? host : "";
      ++state().calls[name];
      state().in_flight.insert(name);
      cv().notify_all();
      cv().wait(lock, [&] { return state().held.count(name) == 0; });
      state().in_flight.erase(name);
      auto it = state().answers.find(name);
      // Address literals stand for themselves, as with the system's resolver.
      literal = it != state().answers.end() ? it->second : name;
    }
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(literal.c_str(), service, &numeric, result);
  }
  static void Free(addrinfo* result) { freeaddrinfo(result); }
};

}  // namespace hvtest
