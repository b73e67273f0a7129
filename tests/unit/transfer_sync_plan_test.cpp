// The sync plan under a filter: each side judged by its own listing, and nothing the filter
// leaves out on either side deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "support/fake_remote.h"
#include "support/scoped.h"
#include "transfer/filter.h"
#include "transfer/sync.h"

using netdrift::testing::FakeRemote;
using netdrift::testing::TempDir;
using netdrift::transfer::Filter;
using netdrift::transfer::FilterLimits;
using netdrift::transfer::SyncDirection;
using netdrift::transfer::SyncPlanOptions;

namespace {

TEST(SyncPlan, WhatTheFilterLeavesOutOnEitherSideIsNeverDeleted) {
  struct Case {
    const char* name;
    SyncDirection direction;
    std::vector<std::string> copies;
    std::vector<std::string> deletions;  // a directory deleted whole ends in "/"
  };
  const Case cases[] = {
      // a.txt is too large here and small there: its remote copy stays. d/ holds a file left
      // out, so only its other file goes.
      {"upload", SyncDirection::Upload, {"b.txt"}, {"d/x.txt", "gone.txt"}},
      // keep.md is not included, so the local destination keeps it.
      {"download", SyncDirection::Download, {"a.txt", "b.txt", "d/x.txt", "gone.txt"}, {}},
  };
  FilterLimits limits;
  limits.maxSize = 5;
  auto filter = Filter::make({{true, "*.txt"}}, limits);
  ASSERT_TRUE(filter) << filter.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRemote remote;
    remote.addFile("/r/a.txt", "ra");
    remote.addFile("/r/b.txt", "rb");
    remote.addFile("/r/gone.txt", "g");
    remote.addFile("/r/big.txt", "0123456789");
    remote.addFile("/r/notes.md", "n");
    remote.addFile("/r/d/x.txt", "x");
    remote.addFile("/r/d/y.bin", "y");
    TempDir local("netdrift-sync-plan-");
    local.file("a.txt", "local a, too large");
    local.file("b.txt", "b");
    local.file("keep.md", "m");

    SyncPlanOptions options;
    options.direction = c.direction;
    options.filter = *filter;
    auto plan =
        netdrift::transfer::planSync(netdrift::base::Context::background(), remote, local.path.string(), "/r", options);
    ASSERT_TRUE(plan) << plan.error().message();
    std::vector<std::string> copies, deletions;
    for (const auto& copy : plan->copies) copies.push_back(copy.relativePath);
    for (const auto& d : plan->deletions) deletions.push_back(d.relativePath + (d.directory ? "/" : ""));
    EXPECT_EQ(copies, c.copies);
    EXPECT_EQ(deletions, c.deletions);
  }
}

}  // namespace
