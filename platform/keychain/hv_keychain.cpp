#include "platform/keychain/hv_keychain.h"

#include <libsecret/secret.h>

#include <algorithm>

namespace {

// Items match by attribute only, not by schema name, so that items written by secret-tool
// (which names no schema) are found too.
const SecretSchema* Schema() {
  static const SecretSchema schema = {"org.ostrelle.Password",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct HashTableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

Attributes MakeAttributes(const std::string* service, const std::string* account) {
  Attributes a(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  if (service != nullptr)
    g_hash_table_insert(a.get(), g_strdup("service"), g_strdup(service->c_str()));
  if (account != nullptr)
    g_hash_table_insert(a.get(), g_strdup("account"), g_strdup(account->c_str()));
  return a;
}

void Drop(GError* error) {
  if (error != nullptr) g_error_free(error);
}

std::mutex g_shared_mu;
std::shared_ptr<HVKeychain>& SharedSlot() {
  static auto* slot = new std::shared_ptr<HVKeychain>();
  return *slot;
}

}  // namespace

std::shared_ptr<HVKeychain> HVKeychain::shared() {
  std::lock_guard<std::mutex> lock(g_shared_mu);
  if (!SharedSlot()) SharedSlot() = std::make_shared<HVSecretKeychain>();
  return SharedSlot();
}

void HVKeychain::setShared(std::shared_ptr<HVKeychain> keychain) {
  std::lock_guard<std::mutex> lock(g_shared_mu);
  SharedSlot() = std::move(keychain);
}

// ---- Secret Service ----

std::optional<std::string> HVSecretKeychain::find(const std::string& service,
                                                  const std::string& account) {
  Attributes attrs = MakeAttributes(&service, &account);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(Schema(), attrs.get(), nullptr, &error);
  Drop(error);
  if (value == nullptr) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  secret_value_unref(value);
  return secret;
}

bool HVSecretKeychain::store(const std::string& service, const std::string& account,
                             const std::string& secret, bool text) {
  Attributes attrs = MakeAttributes(&service, &account);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                        text ? "text/plain" : "application/octet-stream");
  const std::string label = service + " (" + account + ")";
  GError* error = nullptr;
  // Storing under the same attributes replaces the item.
  const gboolean ok = secret_password_storev_binary_sync(
      Schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  Drop(error);
  return ok == TRUE;
}

bool HVSecretKeychain::remove(const std::string& service, const std::string& account) {
  Attributes attrs = MakeAttributes(&service, &account);
  GError* error = nullptr;
  const gboolean ok = secret_password_clearv_sync(Schema(), attrs.get(), nullptr, &error);
  Drop(error);
  return ok == TRUE;
}

std::vector<std::string> HVSecretKeychain::accounts(const std::optional<std::string>& service) {
  std::vector<std::string> out;
  // Without a service: the items our schema wrote (libsecret records its name on each item).
  Attributes attrs = MakeAttributes(service ? &*service : nullptr, nullptr);
  if (!service) {
    g_hash_table_insert(attrs.get(), g_strdup("xdg:schema"), g_strdup(Schema()->name));
  }
  GError* error = nullptr;
  GList* items = secret_password_searchv_sync(service ? Schema() : nullptr, attrs.get(),
                                              SECRET_SEARCH_ALL, nullptr, &error);
  Drop(error);
  for (GList* l = items; l != nullptr; l = l->next) {
    GHashTable* found = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data));
    if (found == nullptr) continue;
    if (const auto* account = static_cast<const gchar*>(g_hash_table_lookup(found, "account"))) {
      out.emplace_back(account);
    }
    g_hash_table_unref(found);
  }
  g_list_free_full(items, g_object_unref);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- in memory ----

std::optional<std::string> HVMemoryKeychain::find(const std::string& service,
                                                  const std::string& account) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

bool HVMemoryKeychain::store(const std::string& service, const std::string& account,
                             const std::string& secret, bool) {
  std::lock_guard<std::mutex> lock(mu_);
  items_[{service, account}] = secret;
  return true;
}

bool HVMemoryKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.erase({service, account}) > 0;
}

std::vector<std::string> HVMemoryKeychain::accounts(const std::optional<std::string>& service) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [key, secret] : items_) {
    if (!service || key.first == *service) out.push_back(key.second);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}
