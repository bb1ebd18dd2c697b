#pragma once
// What the client remembers between runs about the user's logins: the gateway and server of
// the last login, the user names and saved credentials per factor (passwords encrypted by the
// core) and a history of gateways. It lives in one keychain item as JSON text; the property
// list older versions kept in the private folder is moved into it once.
//
// Threads: the login model changes the record from worker threads while windows read it on the
// main thread; every member goes through one recursive mutex, which is never held across a
// keychain call. The shared record reads and writes its item on the keychain lane
// (HVXKeychainLane): a keyring that waits on a prompt holds up no caller, and what readers see
// comes from memory.
//
// Until its stored copy has been read, the shared record keeps every change of this run and
// makes them again on top of that copy when it comes: what the run removed stays removed, what
// it set stays set, and only the rest is taken from storage. A read that could not say (failed,
// timed out, a locked item not unlocked, nothing found where a locked collection may hide it or
// no default collection) is never taken for "nothing stored": the record is not written over
// until a read succeeds, and a write held back so is retried without a prompt (only the user's
// own action may bring one up). A keyring without a default collection gets the user's save
// through its prompt, so that it can make or choose one. What the user removed (the history,
// the saved login) is also taken out of an old record file still waiting for its move; from the
// moment it is made until it is in the keychain, a small file in the settings folder keeps the
// removal for the next start, which makes it again on the record it reads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "app/control/login/hvx_auth_track_item.h"
#include "core/runtime/hv_json.h"

// Setting (HVSettings): the keychain service the record's item is filed under.
inline constexpr const char* kHVXSettingKeychainService = "keychain_service";
inline constexpr const char* kHVXKeychainServiceDefault = "halvaron";

class HVXAuthRecord : public std::enable_shared_from_this<HVXAuthRecord> {
 public:
  using ItemMap = std::map<std::string, std::shared_ptr<HVXAuthTrackItem>>;
  using TrackList = std::vector<std::shared_ptr<HVXAuthTrackItem>>;

  // ---- storage ----

  // The process's record. Its stored content is read on the keychain lane, and is taken in when
  // it comes; the call does not wait for it. Any thread.
  static std::shared_ptr<HVXAuthRecord> sharedRecord();
  // Until the shared record's first read has ended, whatever it found (a missing Secret Service
  // ends it at once); false when timeout passed first. Callers hold no lock across it.
  static bool waitForFirstRead(std::chrono::milliseconds timeout);
  static constexpr std::chrono::milliseconds kFirstLoadWait{1000};
  // A write held back because the keychain could not say is tried again, without a prompt,
  // after kRetryFirst, doubling up to kRetryLongest; after kRetries tries, every kRetryLongest
  // until it is written. A save meanwhile tries at once.
  static constexpr std::chrono::milliseconds kRetryFirst{2000};
  static constexpr std::chrono::milliseconds kRetryLongest{60000};
  static constexpr int kRetries = 10;
  // The removals of this run not yet in the keychain, kept for the next start (0600).
  static constexpr const char* kRemovalsFile = "auth_record_removals.json";
  // A record read from storage on the calling thread (it waits on the keychain).
  static std::shared_ptr<HVXAuthRecord> recordFromStorage();
  // Until the keychain lane has nothing left; false when timeout passed first.
  static bool waitForStorage(std::chrono::milliseconds timeout);
  // At exit: a write held back is tried once more without a prompt (HVXKeychainLane::finish
  // bounds it by grace); what is still not written is named in the log, and a removal among it
  // is kept for the next start.
  static void finishStorage(std::chrono::milliseconds grace);
  // The stored dictionary, or none; the first call of the process moves the legacy file first.
  static std::optional<HVJSON> loadAuthInfo();
  // Moves "auth.plist" into the keychain item, which is read first: without an item the file's
  // dictionary is written there; an item there is kept and the file's history entries it lacks
  // are added behind its own. The file is deleted once that is written (an unreadable file is
  // deleted too), and kept while the keychain cannot say or refuses the write. True when a
  // record was moved.
  static bool migrateLegacyRecord();
  // The keychain item's dictionary; none when there is no item or it is not a JSON object.
  static std::optional<HVJSON> getKCAuthInfo();
  // Writes a non-empty dictionary to the item; none or an empty one deletes it. True when the
  // keychain took it. may_prompt false: fails at once while the keyring is locked.
  static bool saveKCAuthInfo(const std::optional<HVJSON>& info, bool may_prompt = true);
  static void saveAuthInfo(const std::optional<HVJSON>& info);
  static void removeAuthInfo();
  // The item's account name.
  static std::string getAuthRecordKey();
  // The item's service (the setting keychain_service).
  static std::string keychainService();

  // ---- the record ----

  // A clean record filled from the stored dictionary (none: clean).
  explicit HVXAuthRecord(const std::optional<HVJSON>& data = std::nullopt);

  void cleanup();
  // Writes the record to the keychain item, the saved items only when with_items is set: queued
  // on the keychain lane, built from the record as it is when the write runs. A record whose
  // stored item could not be read is not written over (the read is tried again first).
  void store(bool with_items);
  // The stored copy has been read (or this record was made from given data, or reset whole).
  bool storageRead() const;
  // Replaces the user names (and, with auto_login, the items) from a login's tracks.
  void updateTrackItemsAutoLogin(const TrackList* tracks, bool auto_login);
  // Enters the gateway at the front of the history (a known one swaps with the first); no host
  // or a port below 1 empties the history.
  void pushHistoryHostPortTitle(const std::optional<std::string>& host, int64_t port,
                                const std::optional<std::string>& title);
  void clearHistory();
  // with_storage: the item is deleted and the whole record cleaned; else only the server, the
  // items and the user names are forgotten. Both store with items afterwards.
  void resetStorage(bool with_storage);
  // The remembered user name of the sub id; none when missing or empty.
  std::optional<std::string> usernameOfAuthSubID(int64_t sub_id) const;
  bool checkBuiltinHost(const std::optional<std::string>&) const { return false; }
  void reloadHistory() {}

  HVJSONArray history() const;
  ItemMap authItems() const;
  std::string vpn_host() const;
  void setVpn_host(const std::string& host);
  int64_t vpn_port() const;
  void setVpn_port(int64_t port);
  int64_t auth_id() const;
  void setAuth_id(int64_t id);
  std::string auth_name() const;
  void setAuth_name(const std::string& name);
  HVJSONArray histories() const { return history(); }
  void setHistories(const HVJSONArray& histories);
  HVJSONObject usernames() const;
  void setUsernames(const HVJSONObject& usernames);
  ItemMap auth_items() const { return authItems(); }
  void setAuth_items(const ItemMap& items);

  // The time text of a new history entry (tests fix it).
  static void setClockForTesting(std::string (*now)());
  // The retries' first and longest delay (tests shorten or lengthen them); zero: the defaults.
  static void setRetryDelaysForTesting(std::chrono::milliseconds first,
                                       std::chrono::milliseconds longest);
  // The core's sealing of saved passwords (HVXHalvar::aesCrypt; tests make it silent).
  using Sealer = std::optional<std::string> (*)(bool encrypt, const std::string& input);
  static void setSealerForTesting(Sealer sealer);

 private:
  // Item key -> the clear password and the ciphertext that sealed it last.
  using SealedMap = std::map<std::string, std::pair<std::string, std::string>>;

  // A change of this run: made at once, and kept until the stored copy is read.
  using Change = std::function<void(HVXAuthRecord&)>;
  // What a change removed.
  enum Removed : int {
    kRemovedHistory = 1,
    kRemovedGateway = 2,
    kRemovedServer = 4,
    kRemovedNames = 8,
    kRemovedItems = 16,
    kRemovedAll = 31,
  };

  HVJSON recordJson(bool with_items);
  // On the keychain lane: reads the stored item (joining the legacy file to it) and takes it
  // in under this run's changes; false when the keychain could not say (nothing is changed),
  // *no_collection then when only because it has no default collection.
  bool readStorage(bool may_prompt, bool* no_collection = nullptr);
  // On the keychain lane: the write that store asked for, when one is due.
  void writeStorage(bool may_prompt);
  void retryLater();
  // Makes op; removed names what it takes away (kept out of the old file and, while unwritten,
  // for the next start).
  void change(const Change& op, int removed = 0);
  void clearFields();
  void clearRemoved(int removed);
  void fill(const HVJSON& data);
  // The shared record's removals file made to match its unwritten removals.
  void keepRemovals();
  // At exit: what is still not written, in the log.
  void reportUnwritten();
  // The removals a start before this one could not write, from their file.
  static int readRemovals();
  static std::string removedText(int removed);
  // removed taken out of a record's dictionary.
  static void clearRemovedJson(HVJSON& record, int removed);
  // removed taken out of the old record file, if one waits for its move.
  static void clearLegacyRecord(int removed);
  // The record the item holds once the legacy file has joined stored (none: no item); the
  // keychain is written without a prompt unless may_prompt.
  static std::optional<HVJSON> joinLegacyRecord(const std::optional<HVJSON>& stored, bool* moved,
                                                bool may_prompt);
  // Adds the file's history entries that item lacks behind its own; false when it lacked none.
  static bool addLegacyHistory(HVJSON& item, const HVJSON& file);
  // The stored text as a record; none (logged) when it is not a JSON object.
  static std::optional<HVJSON> parseRecord(std::string_view text);
  // Two history entries name the same gateway.
  static bool sameGateway(const HVJSON& a, const HVJSON& b);

  mutable std::recursive_mutex mu_;
  std::condition_variable_any loaded_cv_;
  // The stored item has been read (or this record was made from given data).
  bool loaded_ = true;
  // The first read has ended, whatever it found.
  bool first_read_ended_ = true;
  // This run's changes since the record was made, while the stored copy is unread.
  std::vector<Change> journal_;
  // A store is due, and whether with the items (the latest store's flag).
  bool write_due_ = false;
  bool write_with_items_ = false;
  // A write was held back (logged), a retry is waiting, and how many ran so far.
  bool held_back_ = false;
  bool retry_waiting_ = false;
  int retries_ = 0;
  // Removed in this run (or a start before it) and not yet written, and a count of removals
  // that tells whether a write carried all of them.
  int unwritten_removals_ = 0;
  uint64_t removal_seq_ = 0;
  // The shared record keeps its unwritten removals in the removals file (what it holds now,
  // under removals_mu_).
  bool keeps_removals_ = false;
  std::mutex removals_mu_;
  int removals_on_disk_ = 0;
  SealedMap sealed_;
  std::string vpn_host_;
  int64_t vpn_port_ = 443;
  int64_t auth_id_ = 0;
  std::string auth_name_;
  HVJSONArray histories_;
  HVJSONObject usernames_;
  ItemMap auth_items_;
};
