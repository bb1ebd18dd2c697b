// The portal tree the main page walks, built from small user data: what is hoisted, dropped and
// ordered, where services land, the cap, and the lower-cased search keys.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/session/hvx_tree_node.h"
#include "client/models/hv_service_info.h"
#include "client/models/hv_user_data.h"
#include "tests/support/hv_test_process.h"

namespace {

using Info = std::shared_ptr<HVServiceInfo>;

// Entry makes one HVServiceInfo that serves as a site, group or service alike. Every entry gets
// type 1. A site of 0 puts a group or service at the top level.
Info Entry(int64_t id, const std::string& name, int64_t site = 0, std::vector<int64_t> groups = {},
           bool hidden = false) {
  auto info = std::make_shared<HVServiceInfo>();
  info->svcid = id;
  info->name = name;
  info->siteid = site;
  info->groupids = std::move(groups);
  info->hidden = hidden;
  info->type = 1;
  return info;
}

// The titles of a node's children in order, back and add entries by their type.
std::vector<std::string> Titles(const HVXTreeNode& node) {
  std::vector<std::string> out;
  for (const auto& child : node.children) {
    if (child->type == HVXTreeNode::kBackUpLevel) {
      out.push_back("<back>");
    } else if (child->type == HVXTreeNode::kAddBookmark) {
      out.push_back("<add>");
    } else {
      out.push_back(child->title);
    }
  }
  return out;
}

// hvx_build_node_tree fills the root passed to it from the user data, then the bookmarks.
std::shared_ptr<HVXTreeNode> Build(const HVUserData& data, const std::vector<Info>& bookmarks = {}) {
  auto root = std::make_shared<HVXTreeNode>();
  hvx_build_node_tree(*root, data, bookmarks);
  return root;
}

TEST(TreeNode, LoneSiteIsHoistedWithoutBackEntry) {
  HVUserData data;
  data.sites = {Entry(1, "Site")};
  data.groups = {Entry(10, "Group", 1)};
  data.services = {Entry(100, "In group", 1, {10}), Entry(101, "On site", 1)};
  auto root = Build(data);
  // The site vanished: its group and service are the top level, then the add entry.
  EXPECT_EQ(Titles(*root), (std::vector<std::string>{"Group", "On site", "<add>"}));
  const auto& group = root->children[0];
  EXPECT_EQ(Titles(*group), (std::vector<std::string>{"In group", "<back>"}));
  EXPECT_EQ(group->parent.lock(), root);
  EXPECT_EQ(group->children[0]->parent.lock(), group);
  // The root's childTypes lists the container type and 1, the type Entry gives every service.
  EXPECT_EQ(root->childTypes, (std::vector<int64_t>{HVXTreeNode::kContainerChildType, 1}));
}

// "Empty site" has nothing in it, and "Hidden only" holds only a hidden service, so both go.
// "Site" then holds only "Kept" and takes its children.
TEST(TreeNode, EmptyAndAllHiddenContainersGoAndKeptOnesEndWithOneBackEntry) {
  HVUserData data;
  data.sites = {Entry(1, "Empty site"), Entry(2, "Site")};
  data.groups = {Entry(10, "Hidden only", 2), Entry(11, "Kept", 2), Entry(12, "Other", 0)};
  data.services = {Entry(100, "Hidden", 2, {10}, true), Entry(101, "A", 2, {11}),
                   Entry(102, "B", 0, {12})};
  auto root = Build(data);
  EXPECT_EQ(Titles(*root), (std::vector<std::string>{"Site", "Other", "<add>"}));
  // The site holds only "Kept", so "Kept"'s children come up into it, back entry included.
  EXPECT_EQ(Titles(*root->children[0]), (std::vector<std::string>{"A", "<back>"}));
  EXPECT_EQ(Titles(*root->children[1]), (std::vector<std::string>{"B", "<back>"}));
}

// G3 names site 99, which is not listed, so it lands at the top level. Service 101's group is
// unknown but its site is known, so it sits in S1. Service 102 knows neither, so it lands at the
// top level. "Both" is one node shared by G1 and G2.
TEST(TreeNode, ServicesLandInGroupsSiteOrRootAndAreSharedAcrossGroups) {
  HVUserData data;
  data.sites = {Entry(1, "S1"), Entry(2, "S2")};
  data.groups = {Entry(10, "G1", 1), Entry(11, "G2", 1), Entry(12, "G3", 99)};
  data.services = {Entry(100, "Both", 1, {10, 11}), Entry(101, "Unknown group on site", 1, {77}),
                   Entry(102, "Unknown group and site", 55, {77}), Entry(103, "S2 only", 2),
                   Entry(104, "Loose", 0, {12})};
  auto root = Build(data);
  EXPECT_EQ(Titles(*root), (std::vector<std::string>{"S1", "S2", "G3", "Unknown group and site",
                                                      "<add>"}));
  const auto& s1 = root->children[0];
  EXPECT_EQ(Titles(*s1), (std::vector<std::string>{"G1", "G2", "Unknown group on site", "<back>"}));
  EXPECT_EQ(s1->children[0]->children[0], s1->children[1]->children[0]);  // one shared node
  EXPECT_EQ(Titles(*root->children[1]), (std::vector<std::string>{"S2 only", "<back>"}));
}

TEST(TreeNode, AtMost257ServicesAndOrderBySvcid) {
  HVUserData data;
  // The services are pushed from 300 down to 1. With the cap of 257, the taken ones are 300 to 44
  // (300 − 257 + 1), sorted so that 44 comes first and 300 sits at index 256.
  for (int64_t i = 300; i > 0; --i) data.services.push_back(Entry(i, "s" + std::to_string(i)));
  auto root = Build(data);
  ASSERT_EQ(root->children.size(), 258u);  // 257 services and the add entry
  // The first 257 in the user data's order (300 down to 44), shown by ascending identifier.
  EXPECT_EQ(root->children.front()->data->svcid, 44);
  EXPECT_EQ(root->children[256]->data->svcid, 300);
}

TEST(TreeNode, BookmarkEntriesAreRebuiltAloneAndAddEntryStaysUnique) {
  HVUserData data;
  data.services = {Entry(1, "Svc")};
  auto root = Build(data, {HVServiceInfo::bookmarkWithIdTitleUrl(0, "Mark", "example.test")});
  EXPECT_EQ(Titles(*root), (std::vector<std::string>{"Svc", "Mark", "<add>"}));
  const auto service = root->children[0];
  // Only the bookmark entries are rebuilt. The service node is the same object afterwards, and the
  // add entry stays last.
  hvx_update_root_node(*root, {HVServiceInfo::bookmarkWithIdTitleUrl(0, "One", "a.test"),
                               HVServiceInfo::bookmarkWithIdTitleUrl(1, "Two", "b.test")});
  EXPECT_EQ(Titles(*root), (std::vector<std::string>{"Svc", "One", "Two", "<add>"}));
  EXPECT_EQ(root->children[0], service);
  // addChildUniqueType returns null when an entry of that type already exists, and adds nothing.
  EXPECT_EQ(root->addChildUniqueType(HVXTreeNode::kAddBookmark), nullptr);
  EXPECT_EQ(root->children.size(), 4u);
}

TEST(TreeNode, KeywordsAreUnicodeLowerCaseOfNameAndHost) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Mail Server", "Mail.Example.TEST"}, {"İstanbul Server", std::nullopt},
      {"ÄÖÜ Straße", "ÉCOLE"}, {"ΣΟΦΊΑ", "Host"}};
  for (const auto& [name, host] : cases) {
    auto info = Entry(1, name);
    info->hostname = host;
    auto node = HVXTreeNode::nodeWithTypeData(HVXTreeNode::kService, info);
    std::string expected;
    // The expected keys come from Python's lower() on "name;host", with an empty host when none is
    // set. The node's title keeps the original case.
    ASSERT_EQ(hvtest::Run({"python3", "-c",
                           "import sys; sys.stdout.write((sys.argv[1] + ';' + sys.argv[2]).lower())",
                           name, host.value_or("")},
                          &expected),
              0);
    EXPECT_EQ(node->keywords, expected) << name;
    EXPECT_EQ(node->title, name);
  }
  // The back and add entries carry fixed titles and need no data.
  EXPECT_EQ(HVXTreeNode::nodeWithTypeData(HVXTreeNode::kBackUpLevel, nullptr)->title, "返回上一级");
  EXPECT_EQ(HVXTreeNode::nodeWithTypeData(HVXTreeNode::kAddBookmark, nullptr)->title, "添加书签");
}

}  // namespace
