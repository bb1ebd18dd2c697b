// The user's bookmarks ("bookmarks.plist" in the private folder, an array of {"title", "url"})
// and the service tree built from the user data and the bookmark list.
#include "app/control/session/model/hvx_session_model.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_misc_kit.h"
#include "platform/plist/hv_plist.h"

namespace {

// The name is resolved through HVMiscKit::configPathFilename on every read and on every write.
constexpr const char* kBookmarkFile = "bookmarks.plist";

// Points at the string stored under key, or is null when the key is missing or get<std::string>
// yields none; the pointer is valid only while dict lives.
const std::string* Text(const HVPlistValue::Dict& dict, const char* key) {
  auto it = dict.find(key);
  return it != dict.end() ? it->second.get<std::string>() : nullptr;
}

// Sets each svcid to its position, so after index 1 of ids 0, 1, 2 is erased, the two that are
// left read 0 and 1.
void Renumber(HVXSessionModel::ServiceList& list) {
  for (size_t i = 0; i < list.size(); ++i) list[i]->svcid = static_cast<int64_t>(i);
}

}  // namespace

// A missing or unreadable file, or one whose top is not an array, gives an empty list. Entries
// that are not dictionaries, or that lack a non-empty title or url, are skipped. Ids count only
// the kept entries: three items whose second has no url give ids 0 and 1.
HVXSessionModel::ServiceList HVXSessionModel::loadQuickLinks() {
  ServiceList list;
  const std::optional<HVPlistValue> file =
      hv_plist_read_file(HVMiscKit::configPathFilename(kBookmarkFile));
  const HVPlistValue::Array* items = file ? file->get<HVPlistValue::Array>() : nullptr;
  if (items == nullptr) return list;
  for (const HVPlistValue& item : *items) {
    const auto* dict = item.get<HVPlistValue::Dict>();
    if (dict == nullptr) continue;
    const std::string* title = Text(*dict, "title");
    const std::string* url = Text(*dict, "url");
    if (title == nullptr || url == nullptr || title->empty() || url->empty()) continue;
    list.push_back(
        HVServiceInfo::bookmarkWithIdTitleUrl(static_cast<int64_t>(list.size()), *title, *url));
  }
  return list;
}

// A null list writes an empty array, null entries are skipped, and a failed write is only logged.
void HVXSessionModel::storeQuickLinks(const ServiceList* list) {
  HVPlistValue::Array items;
  if (list != nullptr) {
    for (const auto& mark : *list) {
      if (mark == nullptr) continue;
      items.push_back(HVPlistValue::Dict{{"title", mark->name.value_or("")},
                                         {"url", mark->url().value_or("")}});
    }
  }
  if (!hv_plist_write_file(HVMiscKit::configPathFilename(kBookmarkFile), HVPlistValue(items))) {
    HVLog(2, "[info][vpncli][HVXSessionModel storeQuickLinks] the bookmark file was not written");
  }
}

HVXSessionModel::ServiceList HVXSessionModel::bookmarks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bookmarkList_;
}

// updateRootNode locks mu_ itself, so it runs after the scope closes; called inside the scope, it
// would lock the non-recursive mutex twice.
void HVXSessionModel::addBookmarkTitleUrl(const std::string& title, const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    bookmarkList_.push_back(HVServiceInfo::bookmarkWithIdTitleUrl(
        static_cast<int64_t>(bookmarkList_.size()), title, url));
    storeQuickLinks(&bookmarkList_);
    Renumber(bookmarkList_);
  }
  updateRootNode();
}

bool HVXSessionModel::removeBookmarkAtIndex(uint64_t index) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An out-of-range index changes neither the file nor the tree.
    if (index >= bookmarkList_.size()) return false;
    bookmarkList_.erase(bookmarkList_.begin() + static_cast<std::ptrdiff_t>(index));
    storeQuickLinks(&bookmarkList_);
    Renumber(bookmarkList_);
  }
  updateRootNode();
  return true;
}

void HVXSessionModel::buildNodeTree() {
  // A new root is built and then published whole: the main page may still walk the old one.
  auto root = std::make_shared<HVXTreeNode>();
  // userdata and bookmarks each lock mu_ only briefly, so the build itself runs without the lock.
  const std::shared_ptr<HVUserData> data = userdata();
  const ServiceList marks = bookmarks();
  hvx_build_node_tree(*root, *data, marks);
  std::lock_guard<std::mutex> lock(mu_);
  treeRoot_ = std::move(root);
}

// Unlike buildNodeTree, this edits the published root in place, and holds mu_ the whole time.
void HVXSessionModel::updateRootNode() {
  std::lock_guard<std::mutex> lock(mu_);
  hvx_update_root_node(*treeRoot_, bookmarkList_);
}
