// A directory's kept listing: the service's order and the mount's own changes, as readdir and
// lookups see them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mount/dir_node.h"

namespace baidu = netdrift::baidu;
namespace mount = netdrift::mount;

namespace {

// An entry of directory /d. Tests give one name different fs_ids, so that the number tells which
// record of the name is seen.
baidu::File entry(const std::string& name, std::int64_t fsID) {
  baidu::File f;
  f.path = "/d/" + name;
  f.serverFilename = name;
  f.fsID = fsID;
  return f;
}

// "name:fs_id" of each entry, in order.
std::vector<std::string> shown(const std::vector<baidu::File>& entries) {
  // Order and record go into one list of strings, so a single comparison checks both.
  std::vector<std::string> out;
  for (const auto& f : entries) out.push_back(f.name() + ":" + std::to_string(f.fsID));
  return out;
}

// One step of a case: put the entry, or drop the name when `put` is false; a drop leaves fsID at
// 0, unread.
struct Change {
  bool put;
  std::string name;
  std::int64_t fsID = 0;
};

TEST(MountKeptListing, ChangesKeepTheServicesOrderAndAddNewNamesAtTheEnd) {
  const std::vector<baidu::File> listed = {entry("c", 1), entry("a", 2), entry("b", 3)};
  struct Case {
    const char* why;
    std::vector<Change> changes;
    std::vector<std::string> want;
  };
  // A put on a name still present keeps its position, while a drop gives the position up: putting
  // x, y, x again yields x:6, y:5, but dropping c and putting it back moves it behind b.
  const std::vector<Case> cases = {
      {"unchanged", {}, {"c:1", "a:2", "b:3"}},
      {"a new record stays in its place", {{true, "a", 9}}, {"c:1", "a:9", "b:3"}},
      {"a new name comes after the listed ones", {{true, "z", 7}, {true, "d", 8}}, {"c:1", "a:2", "b:3", "z:7", "d:8"}},
      {"a dropped name is gone", {{false, "c"}}, {"a:2", "b:3"}},
      {"a name dropped and put again comes at the end", {{false, "c"}, {true, "c", 5}}, {"a:2", "b:3", "c:5"}},
      {"an added name changed stays where it was added",
       {{true, "x", 4}, {true, "y", 5}, {true, "x", 6}},
       {"c:1", "a:2", "b:3", "x:6", "y:5"}},
      {"an added name dropped is gone", {{true, "x", 4}, {false, "x"}}, {"c:1", "a:2", "b:3"}},
      {"dropping a name not there changes nothing", {{false, "q"}}, {"c:1", "a:2", "b:3"}},
  };
  for (const auto& tc : cases) {
    // Each case starts from its own copy of the listed entries, so no change carries over to the
    // next.
    mount::KeptListing kept(std::make_shared<const std::vector<baidu::File>>(listed));
    for (const auto& c : tc.changes) {
      if (c.put)
        kept.put(entry(c.name, c.fsID));
      else
        kept.drop(c.name);
    }
    EXPECT_EQ(shown(*kept.entries()), tc.want) << tc.why;
    EXPECT_EQ(kept.size(), tc.want.size()) << tc.why;
    // Lookups agree with what readdir shows, before and after the entries were put together.
    for (const auto& f : *kept.entries()) {
      auto found = kept.find(f.name());
      ASSERT_TRUE(found) << tc.why << ": " << f.name();
      EXPECT_EQ(found->fsID, f.fsID) << tc.why << ": " << f.name();
    }
  }
}

// No call to entries() comes before these lookups, so find() has to answer from the changes
// themselves: a replaced record, an added name and a dropped one.
TEST(MountKeptListing, LookupsSeeChangesAtOnce) {
  mount::KeptListing kept(
      std::make_shared<const std::vector<baidu::File>>(std::vector<baidu::File>{entry("a", 1), entry("b", 2)}));
  kept.put(entry("a", 9));
  kept.put(entry("n", 3));
  kept.drop("b");
  EXPECT_EQ(kept.find("a")->fsID, 9);
  EXPECT_EQ(kept.find("n")->fsID, 3);
  EXPECT_FALSE(kept.find("b"));
  EXPECT_FALSE(kept.find("missing"));
}

TEST(MountKeptListing, EntriesHandedOutNeverChangeAfterwards) {
  mount::KeptListing kept(
      std::make_shared<const std::vector<baidu::File>>(std::vector<baidu::File>{entry("a", 1), entry("b", 2)}));
  // A list once handed out is a snapshot that its reader may still be walking. Later changes must
  // go into another list: `before` keeps a:1 and b:2 although a is replaced and b dropped after
  // it.
  auto before = kept.entries();
  kept.put(entry("a", 9));
  kept.drop("b");
  auto middle = kept.entries();
  kept.put(entry("c", 3));
  EXPECT_EQ(shown(*before), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(shown(*middle), (std::vector<std::string>{"a:9"}));
  EXPECT_EQ(shown(*kept.entries()), (std::vector<std::string>{"a:9", "c:3"}));
}

// With a:1, b:2, a:3 a lookup gives 3, yet both entries count towards the size. The put folds them
// into one a:9 at the first one's place, so the size falls from 3 to 2; the drop then leaves only
// b.
TEST(MountKeptListing, ANameListedTwiceIsFoundAsItsLastEntryUntilChanged) {
  mount::KeptListing kept(std::make_shared<const std::vector<baidu::File>>(
      std::vector<baidu::File>{entry("a", 1), entry("b", 2), entry("a", 3)}));
  EXPECT_EQ(kept.find("a")->fsID, 3);
  EXPECT_EQ(kept.size(), 3u);
  kept.put(entry("a", 9));
  EXPECT_EQ(shown(*kept.entries()), (std::vector<std::string>{"a:9", "b:2"}));
  EXPECT_EQ(kept.size(), 2u);
  kept.drop("a");
  EXPECT_EQ(shown(*kept.entries()), (std::vector<std::string>{"b:2"}));
  EXPECT_EQ(kept.size(), 1u);
}

}  // namespace
