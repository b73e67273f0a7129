// Listings as the service may send them when something is wrong with the answer: a success
// without a list is never an empty directory, and one entry that cannot be shown costs only
// itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/harness.h"

using netdrift::emulator::FaultKind;
using netdrift::testing::E2E;
using netdrift::testing::fault;

TEST(E2EListing, ASuccessWithoutAListIsAnError) {
  for (const char* body : {R"({"errno":0})", R"({"errno":0,"list":null})"}) {
    SCOPED_TRACE(body);
    E2E e2e;
    ASSERT_TRUE(e2e.emu().seedFile("/photos/a.jpg", "a"));
    auto f = fault("list", FaultKind::Status);
    f.status = 200;
    f.body = body;
    e2e.emu().addFault(f);
    auto r = e2e.run({"ls", "/photos"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("list answer holds no list"), std::string::npos) << r.err;
  }
}

TEST(E2EListing, EntriesThatCannotBeShownAreSkippedWithAWarning) {
  E2E e2e;
  auto f = fault("list", FaultKind::Status);
  f.status = 200;
  f.body = R"({"errno":0,"list":[
    {"fs_id":1,"path":"/x/good","server_filename":"good","size":5,"isdir":0},
    {"fs_id":2,"path":"/x/a","server_filename":"a/b","size":1,"isdir":0},
    {"fs_id":3,"path":"/x/big","server_filename":"big","size":99999999999999999999,"isdir":0},
    {"fs_id":4,"path":"/x/..","server_filename":"..","isdir":1}]})";
  e2e.emu().addFault(f);
  auto r = e2e.run({"ls", "/x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" good\n"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.err,
            "警告: 跳过无法显示的条目 \"a/b\": name contains '/'\n"
            "警告: 跳过无法显示的条目 \"big\": size beyond 64 bits\n"
            "警告: 跳过无法显示的条目 \"..\": name is ..\n");
}
