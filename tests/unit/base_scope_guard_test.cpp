/*
 * Counts runs of a guard's action to show that it happens once as the scope ends, by early or
 * normal return, and not after dismiss().
 */
#include <gtest/gtest.h>

#include "base/scope_guard.h"

namespace netdrift::base {
namespace {

TEST(ScopeGuard, RunsOnEveryWayOutUnlessDismissed) {
  int runs = 0;
  auto leaveEarly = [&](bool early) {
    ScopeGuard g([&] { ++runs; });
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(leaveEarly(true), 1);
  EXPECT_EQ(leaveEarly(false), 2);
  EXPECT_EQ(runs, 2) << "once on each return";

  {
    ScopeGuard g([&] { ++runs; });
    g.dismiss();
  }
  EXPECT_EQ(runs, 2) << "a dismissed guard does nothing";
}

}  // namespace
}  // namespace netdrift::base
