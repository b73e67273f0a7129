// The names a tree download refuses to make locally, whatever the listing let through.
#include <gtest/gtest.h>

#include <string>

#include "transfer/tree_download.h"

namespace {

using netdrift::transfer::unsafeDownloadName;

TEST(TreeDownloadNames, OnlyNamesOfOneEntryBelowTheTargetPass) {
  const struct {
    std::string name;
    bool refused;
    const char* why;
  } rows[] = {
      {"", true, "no entry to make"},
      {".", true, "the directory itself"},
      {"..", true, "its parent: outside the target at the top"},
      {"a/b", true, "two entries, and '/../' could climb"},
      {"/", true, "a separator alone"},
      {std::string("a\0b", 3), true, "the system would cut the name at NUL"},
      {"...", false, "an ordinary name"},
      {"..a", false, "an ordinary name"},
      {".hidden", false, "an ordinary name"},
      {"文件.txt", false, "non-ASCII is fine"},
      {"a\\b", false, "a backslash is no separator here"},
  };
  for (const auto& row : rows) EXPECT_EQ(!unsafeDownloadName(row.name).empty(), row.refused) << row.why;
}

}  // namespace
