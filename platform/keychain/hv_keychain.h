#pragma once
// Generic-password items named by service and account. The real store is the Secret Service
// (libsecret); unit tests use the in-memory store. There is never a plaintext fallback: without
// a Secret Service every read answers none and every write false.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <utility>
#include <vector>

typedef struct _GCancellable GCancellable;
typedef struct _GHashTable GHashTable;

// What a read found: the item, no item, or nothing known (the store failed or did not answer,
// the item is locked and was not unlocked, or nothing was found while the default collection is
// missing or a locked collection shows no items: some stores hide a locked collection's items,
// others list them, and such a collection hides nothing).
struct HVKeychainRead {
  enum Status { kFound, kMissing, kFailed };
  Status status = kMissing;
  std::string secret;
  // kFailed only because the store has no default collection: a write that may prompt lets the
  // keyring make or choose one.
  bool no_default_collection = false;
};

class HVKeychain {
 public:
  virtual ~HVKeychain() = default;

  // The item's secret; none when there is no such item or no store.
  virtual std::optional<std::string> find(const std::string& service,
                                          const std::string& account) = 0;
  // Adds or replaces the item; text marks a secret that is text (else bytes). may_prompt: a
  // locked keyring may be unlocked through its prompt; else the call fails at once while the
  // collection is locked, and no prompt is shown (a caller that is not the user's action).
  virtual bool store(const std::string& service, const std::string& account,
                     const std::string& secret, bool text, bool may_prompt = true) = 0;
  // True when an item was removed; may_prompt as for store.
  virtual bool remove(const std::string& service, const std::string& account,
                      bool may_prompt = true) = 0;
  // The accounts of the service's items; of all our items when service is none.
  virtual std::vector<std::string> accounts(const std::optional<std::string>& service) = 0;
  // find, telling a missing item apart from a store that could not say. may_prompt: a locked
  // item, or a locked collection that may hide it from the search, may be unlocked through the
  // keyring's prompt; else it is not ("could not say").
  virtual HVKeychainRead read(const std::string& service, const std::string& account,
                              bool may_prompt = true);
  // True when a call may wait on another process: callers keep such a store off the main thread
  // and out of their locks.
  virtual bool mayBlock() const { return false; }
  // Ends the calls waiting now as failed (at exit); later calls run as usual.
  virtual void cancelPending() {}

  // The store the program uses (the Secret Service unless one was installed).
  static std::shared_ptr<HVKeychain> shared();
  static void setShared(std::shared_ptr<HVKeychain> keychain);
};

// The Secret Service through libsecret; items carry the attributes "service" and "account", so
// that secret-tool finds them. A keyring may wait on an unlock prompt nobody answers: every call
// is cancelled once bound has passed, and the caller's thread is the only one that waits.
class HVSecretKeychain : public HVKeychain {
 public:
  static constexpr std::chrono::milliseconds kDefaultBound{10000};
  using LogSink = std::function<void(const std::string& line)>;

  explicit HVSecretKeychain(std::chrono::milliseconds bound = kDefaultBound, LogSink log = {});
  std::optional<std::string> find(const std::string& service, const std::string& account) override;
  bool store(const std::string& service, const std::string& account, const std::string& secret,
             bool text, bool may_prompt = true) override;
  bool remove(const std::string& service, const std::string& account,
              bool may_prompt = true) override;
  std::vector<std::string> accounts(const std::optional<std::string>& service) override;
  HVKeychainRead read(const std::string& service, const std::string& account,
                      bool may_prompt = true) override;
  bool mayBlock() const override { return true; }
  void cancelPending() override;

 private:
  class Call;
  // The item as a search without unlocking finds it; *hidden when it found nothing while a
  // locked collection that may hide the item could be unlocked.
  HVKeychainRead readUnlocked(GHashTable* attributes, bool* hidden);
  // Unlocks, through the keyring's prompt, the locked collections that may hide an item from a
  // search (those that show no items); true when one was unlocked.
  bool unlockHidingCollections();
  // store and remove without a prompt: straight to the Secret Service, a prompt it answers
  // with dismissed at once.
  bool storeWithoutPrompt(GHashTable* attributes, const std::string& label, const char* type,
                          const std::string& secret);
  bool removeWithoutPrompt(GHashTable* attributes);
  const std::chrono::milliseconds bound_;
  const LogSink log_;
  std::mutex mu_;
  std::set<GCancellable*> pending_;
};

// In memory, for tests.
class HVMemoryKeychain : public HVKeychain {
 public:
  std::optional<std::string> find(const std::string& service, const std::string& account) override;
  bool store(const std::string& service, const std::string& account, const std::string& secret,
             bool text, bool may_prompt = true) override;
  bool remove(const std::string& service, const std::string& account,
              bool may_prompt = true) override;
  std::vector<std::string> accounts(const std::optional<std::string>& service) override;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};
