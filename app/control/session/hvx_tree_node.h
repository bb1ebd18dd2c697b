#pragma once
// The tree of the user's portal that the main page walks: sites hold groups and services,
// groups hold services, and the top level also lists the bookmarks and the add-bookmark entry.
// A service listed in several groups is one shared node; parents are back references only.
// Made and read on the main queue.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HVServiceInfo;
class HVUserData;

class HVXTreeNode : public std::enable_shared_from_this<HVXTreeNode> {
 public:
  enum : int64_t {
    kRoot = 0,
    kContainer = 1,
    kService = 2,
    kBookmark = 4,
    kAddBookmark = 5,
    kBackUpLevel = 6,
  };
  // What childTypes lists for a container child.
  static constexpr int64_t kContainerChildType = 4096;

  // A root: type 0, no data, empty title and keywords.
  HVXTreeNode() = default;
  // A node of type for data: title and keywords from the data's name and host name; without
  // data types 6 and 5 get their entry titles.
  static std::shared_ptr<HVXTreeNode> nodeWithTypeData(int64_t type,
                                                       std::shared_ptr<HVServiceInfo> data);

  // Appends node and makes this node its parent.
  void addChildNode(const std::shared_ptr<HVXTreeNode>& node);
  // A new child of type; none (and the children unchanged) when unique and one of that type
  // exists.
  std::shared_ptr<HVXTreeNode> addChildTypeDataUnique(int64_t type,
                                                      std::shared_ptr<HVServiceInfo> data,
                                                      bool unique);
  std::shared_ptr<HVXTreeNode> addChildTypeData(int64_t type,
                                                std::shared_ptr<HVServiceInfo> data);
  std::shared_ptr<HVXTreeNode> addChildUniqueType(int64_t type);
  // -1, 0 or 1: lower type first; then a node with data before one without; then by the
  // data's service identifier.
  int compareType(const HVXTreeNode& other) const;
  // Drops empty containers, gives each kept one a back entry, hoists a lone container's
  // children, orders the children and rebuilds childTypes; recursive.
  void cleanup();
  void enumerateChildUsingBlock(const std::function<void(const std::shared_ptr<HVXTreeNode>&)>&
                                    block) const;

  int64_t type = kRoot;
  std::shared_ptr<HVServiceInfo> data;
  std::string title;
  // The icon the main page gave the node the first time it showed it (a picture of the
  // interface's own type); empty until then.
  std::any image;
  std::weak_ptr<HVXTreeNode> parent;
  std::vector<std::shared_ptr<HVXTreeNode>> children;
  std::optional<std::vector<int64_t>> childTypes;
  std::string keywords;
};

// At login: the root's children become the user data's sites, groups and the first 257
// visible services, cleaned up, followed by the bookmark entries.
void hvx_build_node_tree(HVXTreeNode& root, const HVUserData& userdata,
                         const std::vector<std::shared_ptr<HVServiceInfo>>& bookmarks);
// When the bookmarks change: the root's bookmark, add and back entries are made again; the
// services stay as built.
void hvx_update_root_node(HVXTreeNode& root,
                          const std::vector<std::shared_ptr<HVServiceInfo>>& bookmarks);
