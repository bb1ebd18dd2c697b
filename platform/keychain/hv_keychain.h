#pragma once
// Generic-password items named by service and account. The real store is the Secret Service
// (libsecret); unit tests use the in-memory store. There is never a plaintext fallback: without
// a Secret Service every read answers none and every write false.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class HVKeychain {
 public:
  virtual ~HVKeychain() = default;

  // The item's secret; none when there is no such item or no store.
  virtual std::optional<std::string> find(const std::string& service,
                                          const std::string& account) = 0;
  // Adds or replaces the item; text marks a secret that is text (else bytes).
  virtual bool store(const std::string& service, const std::string& account,
                     const std::string& secret, bool text) = 0;
  // True when an item was removed.
  virtual bool remove(const std::string& service, const std::string& account) = 0;
  // The accounts of the service's items; of all our items when service is none.
  virtual std::vector<std::string> accounts(const std::optional<std::string>& service) = 0;

  // The store the program uses (the Secret Service unless one was installed).
  static std::shared_ptr<HVKeychain> shared();
  static void setShared(std::shared_ptr<HVKeychain> keychain);
};

// The Secret Service through libsecret's synchronous calls; items carry the attributes
// "service" and "account", so that secret-tool finds them.
class HVSecretKeychain : public HVKeychain {
 public:
  std::optional<std::string> find(const std::string& service, const std::string& account) override;
  bool store(const std::string& service, const std::string& account, const std::string& secret,
             bool text) override;
  bool remove(const std::string& service, const std::string& account) override;
  std::vector<std::string> accounts(const std::optional<std::string>& service) override;
};

// In memory, for tests.
class HVMemoryKeychain : public HVKeychain {
 public:
  std::optional<std::string> find(const std::string& service, const std::string& account) override;
  bool store(const std::string& service, const std::string& account, const std::string& secret,
             bool text) override;
  bool remove(const std::string& service, const std::string& account) override;
  std::vector<std::string> accounts(const std::optional<std::string>& service) override;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};
