/*
 * Builds the main page's tree from the user's sites, groups and services, then appends the
 * bookmarks. Sites and groups become container nodes, and each visible service hangs under every
 * group that lists it, else under its site, else under the root. cleanup then prunes and orders
 * the tree recursively, adds a back-up node to each remaining container and records the types of
 * the children. hvx_update_root_node can be called again later to replace only the bookmark
 * entries. Nodes link to their children by shared_ptr and to their parent by weak_ptr, so every
 * node must be owned by a shared_ptr before children are added to it.
 */
#include "app/control/session/hvx_tree_node.h"

#include <algorithm>
#include <map>

#include "app/control/hvx_ui_port.h"
#include "client/kits/app/hv_misc_kit_app.h"
#include "client/models/hv_service_info.h"
#include "client/models/hv_user_data.h"

namespace {

// The main page shows at most this many services; the gateway can publish thousands.
constexpr size_t kMaxServiceNodes = 257;

}  // namespace

std::shared_ptr<HVXTreeNode> HVXTreeNode::nodeWithTypeData(int64_t type,
                                                           std::shared_ptr<HVServiceInfo> data) {
  auto node = std::make_shared<HVXTreeNode>();
  node->type = type;
  node->data = std::move(data);
  if (node->data) {
    const std::string name = node->data->name.value_or("");
    // Search keywords are "name;hostname" lower-cased, e.g. "mail;mx.example"; nodes without data
    // get a title only for the back-up and add-bookmark types.
    node->keywords =
        HVMiscKitApp::lowercaseString(name + ";" + node->data->hostname.value_or(""));
    node->title = name;
  } else if (type == kBackUpLevel) {
    node->title = HVXText("BACK_UP_LEVEL", "返回上一级");
  } else if (type == kAddBookmark) {
    node->title = HVXText("BM_ADD", "添加书签");
  }
  return node;
}

void HVXTreeNode::addChildNode(const std::shared_ptr<HVXTreeNode>& node) {
  // The node is not removed from an earlier parent, so one node may sit under several parents; its
  // parent points to whichever added it last.
  node->parent = weak_from_this();
  children.push_back(node);
}

std::shared_ptr<HVXTreeNode> HVXTreeNode::addChildTypeDataUnique(
    int64_t child_type, std::shared_ptr<HVServiceInfo> child_data, bool unique) {
  // The check is on type alone, whatever the data; a refusal returns nullptr, which callers here
  // ignore.
  if (unique) {
    for (const auto& child : children) {
      if (child->type == child_type) return nullptr;
    }
  }
  auto node = nodeWithTypeData(child_type, std::move(child_data));
  addChildNode(node);
  return node;
}

std::shared_ptr<HVXTreeNode> HVXTreeNode::addChildTypeData(int64_t child_type,
                                                           std::shared_ptr<HVServiceInfo> child_data) {
  return addChildTypeDataUnique(child_type, std::move(child_data), false);
}

std::shared_ptr<HVXTreeNode> HVXTreeNode::addChildUniqueType(int64_t child_type) {
  return addChildTypeDataUnique(child_type, nullptr, true);
}

int HVXTreeNode::compareType(const HVXTreeNode& other) const {
  if (type != other.type) return type < other.type ? -1 : 1;
  // Within one type, nodes without data sort after those with data, and data nodes are ordered by
  // compareId.
  if (!data && !other.data) return 0;
  if (!data) return 1;
  if (!other.data) return -1;
  return data->compareId(*other.data);
}

void HVXTreeNode::cleanup() {
  std::vector<std::shared_ptr<HVXTreeNode>> kept;
  kept.reserve(children.size());
  for (const auto& child : children) {
    if (child->type == kContainer) {
      child->cleanup();
      // Empty containers are dropped; addChildUniqueType keeps a second cleanup from adding
      // another back-up node.
      if (child->children.empty()) continue;
      child->addChildUniqueType(kBackUpLevel);
    }
    kept.push_back(child);
  }
  // A lone container is replaced by its children, including its back-up node, which is why
  // hvx_update_root_node removes back-up nodes from the root.
  if (kept.size() == 1 && kept.front()->type == kContainer) {
    std::vector<std::shared_ptr<HVXTreeNode>> hoisted = kept.front()->children;
    kept = std::move(hoisted);
  }
  // A stable sort keeps the insertion order among nodes that compare equal.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a->compareType(*b) < 0; });
  children = std::move(kept);
  std::vector<int64_t> types;
  types.reserve(children.size());
  for (const auto& child : children) {
    // Parents are reset here because hoisted children still pointed at the container they came
    // from.
    child->parent = weak_from_this();
    if (child->type == kContainer) {
      types.push_back(kContainerChildType);
    } else if (child->data) {
      // Data-less nodes such as back-up entries add no type to childTypes.
      types.push_back(child->data->type);
    }
  }
  childTypes = std::move(types);
}

void HVXTreeNode::enumerateChildUsingBlock(
    const std::function<void(const std::shared_ptr<HVXTreeNode>&)>& block) const {
  if (!block) return;
  for (const auto& child : children) block(child);
}

void hvx_build_node_tree(HVXTreeNode& root, const HVUserData& userdata,
                         const std::vector<std::shared_ptr<HVServiceInfo>>& bookmarks) {
  root.children.clear();
  std::map<int64_t, std::shared_ptr<HVXTreeNode>> sites;
  for (const auto& site : userdata.sites) {
    if (!site) continue;
    // A repeated svcid adds both nodes to the root, but only the later one is reachable through
    // the map.
    sites[site->svcid] = root.addChildTypeData(HVXTreeNode::kContainer, site);
  }
  std::map<int64_t, std::shared_ptr<HVXTreeNode>> groups;
  for (const auto& group : userdata.groups) {
    if (!group) continue;
    auto node = HVXTreeNode::nodeWithTypeData(HVXTreeNode::kContainer, group);
    groups[group->svcid] = node;
    // A siteid of zero or below, or one with no known site, places the group under the root.
    auto site = group->siteid > 0 ? sites.find(group->siteid) : sites.end();
    if (site != sites.end()) {
      site->second->addChildNode(node);
    } else {
      root.addChildNode(node);
    }
  }
  size_t made = 0;
  for (const auto& service : userdata.services) {
    // The limit counts only services that get a node; hidden ones are skipped and not counted.
    if (made >= kMaxServiceNodes) break;
    if (!service || service->hidden) continue;
    auto node = HVXTreeNode::nodeWithTypeData(HVXTreeNode::kService, service);
    ++made;
    bool attached = false;
    // The same node is attached to every matching group, visited in ascending group id order.
    for (const auto& [id, group] : groups) {
      if (std::find(service->groupids.begin(), service->groupids.end(), id) ==
          service->groupids.end()) {
        continue;
      }
      group->addChildNode(node);
      attached = true;
    }
    if (attached) continue;
    auto site = sites.find(service->siteid);
    if (site != sites.end()) {
      site->second->addChildNode(node);
    } else {
      root.addChildNode(node);
    }
  }
  // Bookmarks are added after cleanup, so they stay unsorted and in list order.
  root.cleanup();
  hvx_update_root_node(root, bookmarks);
}

void hvx_update_root_node(HVXTreeNode& root,
                          const std::vector<std::shared_ptr<HVServiceInfo>>& bookmarks) {
  // Removing the previous entries lets repeated calls replace the bookmarks instead of duplicating
  // them.
  std::erase_if(root.children, [](const auto& child) {
    return child->type == HVXTreeNode::kBookmark || child->type == HVXTreeNode::kAddBookmark ||
           child->type == HVXTreeNode::kBackUpLevel;
  });
  for (const auto& bookmark : bookmarks) root.addChildTypeData(HVXTreeNode::kBookmark, bookmark);
  // The add-bookmark entry always comes last.
  root.addChildUniqueType(HVXTreeNode::kAddBookmark);
}
