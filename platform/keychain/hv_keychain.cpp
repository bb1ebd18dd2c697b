#include "platform/keychain/hv_keychain.h"

// The Secret Service's object paths (create, delete, search by path) are libsecret's "unstable"
// part, unchanged since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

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

// The secret's bytes as found, the value released.
HVKeychainRead Found(SecretValue* value) {
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  HVKeychainRead out{HVKeychainRead::kFound,
                     std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0)};
  secret_value_unref(value);
  return out;
}

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;

struct ServiceFree {
  void operator()(SecretService* s) const { g_object_unref(s); }
};
using Service = std::unique_ptr<SecretService, ServiceFree>;

// One method call to the Secret Service on its own bus; none when it failed.
Variant CallSecrets(SecretService* service, const char* path, const char* interface,
                    const char* method, GVariant* args, const char* reply,
                    GCancellable* cancellable) {
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), kSecretsName, path, interface, method,
      args, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &error);
  Drop(error);
  return Variant(out);
}

// A property of a Secret Service object as the service answers it now (libsecret's cached copy
// may be older); none when it could not be read or is not of that type.
Variant GetProperty(SecretService* service, const char* path, const char* interface,
                    const char* name, const GVariantType* type, GCancellable* cancellable) {
  Variant reply = CallSecrets(service, path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", interface, name), "(v)", cancellable);
  if (!reply) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  Variant value(inner);
  if (!g_variant_is_of_type(value.get(), type)) return nullptr;
  return value;
}

// The collection's Locked property; none when it could not be read.
std::optional<bool> CollectionLocked(SecretService* service, const char* path,
                                     GCancellable* cancellable) {
  Variant value = GetProperty(service, path, kCollectionInterface, "Locked", G_VARIANT_TYPE_BOOLEAN,
                              cancellable);
  if (!value) return std::nullopt;
  return g_variant_get_boolean(value.get()) == TRUE;
}

// The default collection's path; none when there is none or the service did not say.
std::optional<std::string> DefaultCollection(SecretService* service, GCancellable* cancellable) {
  Variant reply = CallSecrets(service, kSecretsPath, kServiceInterface, "ReadAlias",
                              g_variant_new("(s)", "default"), "(o)", cancellable);
  if (!reply) return std::nullopt;
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  if (path == nullptr || strcmp(path, "/") == 0) return std::nullopt;
  return std::string(path);
}

// The collection's Items property: none when it could not be read.
std::optional<size_t> CollectionItemCount(SecretService* service, const char* path,
                                          GCancellable* cancellable) {
  Variant value = GetProperty(service, path, kCollectionInterface, "Items",
                              G_VARIANT_TYPE_OBJECT_PATH_ARRAY, cancellable);
  if (!value) return std::nullopt;
  return g_variant_n_children(value.get());
}

// Where a search that found nothing may have missed a stored item. Some services hide a locked
// collection's items from searches instead of answering them as locked; others (gnome-keyring)
// list a locked collection's items, and such a collection hides nothing. So only a locked
// collection that shows no items may hide one, and so may a default collection that is missing
// (the item's keyring may not be open) or a service that did not say.
struct Hiding {
  // Locked collections that show no items: the ones an unlock may reveal an item in.
  std::vector<std::string> locked;
  bool no_default = false;
  bool unknown = false;
  bool any() const { return !locked.empty() || no_default || unknown; }
};

Hiding HidingCollections(SecretService* service, GCancellable* cancellable) {
  Hiding out;
  const std::optional<std::string> alias = DefaultCollection(service, cancellable);
  out.no_default = !alias;
  std::vector<std::string> paths;
  if (alias) paths.push_back(*alias);
  Variant collections = GetProperty(service, kSecretsPath, kServiceInterface, "Collections",
                                    G_VARIANT_TYPE_OBJECT_PATH_ARRAY, cancellable);
  if (!collections) {
    out.unknown = true;
  } else {
    GVariantIter iter;
    g_variant_iter_init(&iter, collections.get());
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) {
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
    }
  }
  for (const std::string& path : paths) {
    const std::optional<bool> locked = CollectionLocked(service, path.c_str(), cancellable);
    if (!locked) {
      out.unknown = true;
    } else if (*locked &&
               CollectionItemCount(service, path.c_str(), cancellable).value_or(0) == 0) {
      out.locked.push_back(path);
    }
  }
  return out;
}

// A prompt the service asked for, closed unseen.
void DismissPrompt(SecretService* service, const char* path, GCancellable* cancellable) {
  CallSecrets(service, path, kPromptInterface, "Dismiss", nullptr, "()", cancellable);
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

HVKeychainRead HVKeychain::read(const std::string& service, const std::string& account, bool) {
  std::optional<std::string> secret = find(service, account);
  if (!secret) return {HVKeychainRead::kMissing, {}};
  return {HVKeychainRead::kFound, std::move(*secret)};
}

// ---- Secret Service ----

// One call's cancellable, cancelled by a timer once the bound has passed (or by cancelPending);
// the libsecret call then returns with G_IO_ERROR_CANCELLED.
class HVSecretKeychain::Call {
 public:
  Call(HVSecretKeychain& owner, const char* what)
      : owner_(owner), what_(what), cancellable_(g_cancellable_new()) {
    {
      std::lock_guard<std::mutex> lock(owner_.mu_);
      owner_.pending_.insert(cancellable_);
    }
    timer_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, owner_.bound_, [this] { return done_; })) {
        timed_out_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Call() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    {
      std::lock_guard<std::mutex> lock(owner_.mu_);
      owner_.pending_.erase(cancellable_);
    }
    if (owner_.log_ && (timed_out_ || g_cancellable_is_cancelled(cancellable_))) {
      owner_.log_(std::string(what_) +
                  (timed_out_ ? " got no answer in " + std::to_string(owner_.bound_.count()) +
                                    " ms and was cancelled"
                              : " was cancelled"));
    }
    g_object_unref(cancellable_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  HVSecretKeychain& owner_;
  const char* what_;
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool timed_out_ = false;
  std::thread timer_;
};

HVSecretKeychain::HVSecretKeychain(std::chrono::milliseconds bound, LogSink log)
    : bound_(bound), log_(std::move(log)) {}

void HVSecretKeychain::cancelPending() {
  std::lock_guard<std::mutex> lock(mu_);
  for (GCancellable* c : pending_) g_cancellable_cancel(c);
}

HVKeychainRead HVSecretKeychain::read(const std::string& service, const std::string& account,
                                      bool may_prompt) {
  Attributes attrs = MakeAttributes(&service, &account);
  if (may_prompt) {
    GError* error = nullptr;
    SecretValue* value = nullptr;
    {
      Call call(*this, "reading a keychain item");
      value =
          secret_password_lookupv_binary_sync(Schema(), attrs.get(), call.cancellable(), &error);
    }
    const bool failed = error != nullptr;
    Drop(error);
    if (value != nullptr) return Found(value);
    if (failed) return {HVKeychainRead::kFailed, {}};
  }
  // No value and no error is also what a locked item whose unlock prompt was dismissed (or
  // could not be shown) gives: a search that does not unlock tells the two apart.
  bool hidden = false;
  const HVKeychainRead out = readUnlocked(attrs.get(), &hidden);
  // Nothing found while a collection that may hide the item is locked: reading on the user's
  // behalf, that collection is unlocked through its prompt and the search made again (a
  // locked item that was shown had its prompt above already).
  if (!may_prompt || !hidden || !unlockHidingCollections()) return out;
  return readUnlocked(attrs.get(), &hidden);
}

bool HVSecretKeychain::unlockHidingCollections() {
  Call call(*this, "unlocking the keychain");
  GError* error = nullptr;
  Service service(secret_service_get_sync(SECRET_SERVICE_NONE, call.cancellable(), &error));
  Drop(error);
  if (service == nullptr) return false;
  // Only a collection that may hide the item: one that lists its items while locked would
  // have shown it, and its password may be one the user no longer knows.
  const Hiding hiding = HidingCollections(service.get(), call.cancellable());
  if (hiding.locked.empty()) return false;
  std::vector<const gchar*> locked;
  for (const std::string& path : hiding.locked) locked.push_back(path.c_str());
  locked.push_back(nullptr);
  gchar** unlocked = nullptr;
  const gint count = secret_service_unlock_dbus_paths_sync(service.get(), locked.data(),
                                                           call.cancellable(), &unlocked, &error);
  Drop(error);
  g_strfreev(unlocked);
  return count > 0;
}

HVKeychainRead HVSecretKeychain::readUnlocked(GHashTable* attributes, bool* hidden) {
  *hidden = false;
  GError* error = nullptr;
  GList* items = nullptr;
  HVKeychainRead out{HVKeychainRead::kMissing, {}};
  {
    Call call(*this, "reading a keychain item");
    items = secret_password_searchv_sync(Schema(), attributes, SECRET_SEARCH_NONE,
                                         call.cancellable(), &error);
    if (error != nullptr) {
      out.status = HVKeychainRead::kFailed;
    } else if (items == nullptr) {
      // "Nothing stored" only where the service could have shown the item. A collection that
      // was locked for the search and unlocked before the check shows nothing hiding: the
      // search is made again, and its nothing counts only when a second check agrees.
      Service service(secret_service_get_sync(SECRET_SERVICE_NONE, call.cancellable(), &error));
      Hiding hiding =
          service != nullptr ? HidingCollections(service.get(), call.cancellable()) : Hiding{};
      if (service != nullptr && !hiding.any()) {
        items = secret_password_searchv_sync(Schema(), attributes, SECRET_SEARCH_NONE,
                                             call.cancellable(), &error);
        if (items == nullptr && error == nullptr) {
          hiding = HidingCollections(service.get(), call.cancellable());
        }
      }
      if (items == nullptr && (service == nullptr || hiding.any())) {
        out.status = HVKeychainRead::kFailed;
        *hidden = !hiding.locked.empty();
        out.no_default_collection =
            service != nullptr && hiding.no_default && hiding.locked.empty() && !hiding.unknown;
        if (log_) {
          log_("reading a keychain item: none found while a collection is locked or missing");
        }
      } else if (error != nullptr) {
        out.status = HVKeychainRead::kFailed;
      }
    }
    if (items != nullptr) {
      GObject* item = G_OBJECT(items->data);
      if (SECRET_IS_ITEM(item) && secret_item_get_locked(SECRET_ITEM(item))) {
        out.status = HVKeychainRead::kFailed;
        if (log_) log_("reading a keychain item: it is locked and was not unlocked");
      } else {
        SecretValue* value = secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(item),
                                                                     call.cancellable(), &error);
        if (value != nullptr) {
          out = Found(value);
        } else {
          // Locked meanwhile, or the store failed: either way nothing is known.
          out.status = HVKeychainRead::kFailed;
        }
      }
    }
  }
  Drop(error);
  g_list_free_full(items, g_object_unref);
  return out;
}

std::optional<std::string> HVSecretKeychain::find(const std::string& service,
                                                  const std::string& account) {
  HVKeychainRead found = read(service, account);
  if (found.status != HVKeychainRead::kFound) return std::nullopt;
  return std::move(found.secret);
}

bool HVSecretKeychain::store(const std::string& service, const std::string& account,
                             const std::string& secret, bool text, bool may_prompt) {
  Attributes attrs = MakeAttributes(&service, &account);
  const char* type = text ? "text/plain" : "application/octet-stream";
  const std::string label = service + " (" + account + ")";
  if (!may_prompt) return storeWithoutPrompt(attrs.get(), label, type, secret);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), type);
  GError* error = nullptr;
  gboolean ok = FALSE;
  {
    Call call(*this, "storing a keychain item");
    // Storing under the same attributes replaces the item.
    ok = secret_password_storev_binary_sync(Schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value, call.cancellable(), &error);
  }
  secret_value_unref(value);
  Drop(error);
  return ok == TRUE;
}

bool HVSecretKeychain::storeWithoutPrompt(GHashTable* attributes, const std::string& label,
                                          const char* type, const std::string& secret) {
  Call call(*this, "storing a keychain item");
  GError* error = nullptr;
  Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), &error));
  Drop(error);
  if (service == nullptr) return false;
  const std::optional<std::string> collection =
      DefaultCollection(service.get(), call.cancellable());
  if (!collection ||
      CollectionLocked(service.get(), collection->c_str(), call.cancellable()).value_or(true)) {
    if (log_) log_("storing a keychain item without a prompt: the collection is locked or missing");
    return false;
  }
  // As libsecret's store writes it: the schema's name among the attributes, so that a listing
  // of our items finds it.
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, attributes);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    g_variant_builder_add(&attrs, "{ss}", static_cast<const gchar*>(key),
                          static_cast<const gchar*>(value));
  }
  g_variant_builder_add(&attrs, "{ss}", "xdg:schema", Schema()->name);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(label.c_str()));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        g_variant_builder_end(&attrs));
  SecretValue* plain = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), type);
  GVariant* encoded = secret_service_encode_dbus_secret(service.get(), plain);
  secret_value_unref(plain);
  if (encoded == nullptr) {
    g_variant_builder_clear(&props);
    return false;
  }
  Variant reply =
      CallSecrets(service.get(), collection->c_str(), kCollectionInterface, "CreateItem",
                  g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&props), encoded, TRUE),
                  "(oo)", call.cancellable());
  if (!reply) return false;
  const gchar* item = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o&o)", &item, &prompt);
  if (strcmp(prompt, "/") != 0) {
    DismissPrompt(service.get(), prompt, call.cancellable());
    if (log_) log_("storing a keychain item without a prompt: the service asked for one");
    return false;
  }
  return strcmp(item, "/") != 0;
}

bool HVSecretKeychain::removeWithoutPrompt(GHashTable* attributes) {
  Call call(*this, "deleting a keychain item");
  GError* error = nullptr;
  Service service(secret_service_get_sync(SECRET_SERVICE_NONE, call.cancellable(), &error));
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  const bool searched = service != nullptr && secret_service_search_for_dbus_paths_sync(
                                                  service.get(), Schema(), attributes,
                                                  call.cancellable(), &unlocked, &locked, &error);
  Drop(error);
  bool removed = false;
  if (searched && (locked == nullptr || locked[0] == nullptr)) {
    for (gchar** path = unlocked; path != nullptr && *path != nullptr; ++path) {
      Variant reply = CallSecrets(service.get(), *path, kItemInterface, "Delete", nullptr, "(o)",
                                  call.cancellable());
      if (!reply) continue;
      const gchar* prompt = nullptr;
      g_variant_get(reply.get(), "(&o)", &prompt);
      if (strcmp(prompt, "/") == 0) {
        removed = true;
      } else {
        DismissPrompt(service.get(), prompt, call.cancellable());
      }
    }
  } else if (searched && log_) {
    log_("deleting a keychain item without a prompt: it is locked");
  }
  g_strfreev(unlocked);
  g_strfreev(locked);
  return removed;
}

bool HVSecretKeychain::remove(const std::string& service, const std::string& account,
                              bool may_prompt) {
  Attributes attrs = MakeAttributes(&service, &account);
  if (!may_prompt) return removeWithoutPrompt(attrs.get());
  GError* error = nullptr;
  gboolean ok = FALSE;
  {
    Call call(*this, "deleting a keychain item");
    ok = secret_password_clearv_sync(Schema(), attrs.get(), call.cancellable(), &error);
  }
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
  GList* items = nullptr;
  {
    Call call(*this, "listing keychain items");
    items = secret_password_searchv_sync(service ? Schema() : nullptr, attrs.get(),
                                         SECRET_SEARCH_ALL, call.cancellable(), &error);
  }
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
                             const std::string& secret, bool, bool) {
  std::lock_guard<std::mutex> lock(mu_);
  items_[{service, account}] = secret;
  return true;
}

bool HVMemoryKeychain::remove(const std::string& service, const std::string& account, bool) {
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
