// The tree comparison over the in-memory service, whose byte answers carry no Content-MD5: a
// file of the same size is then unchecked, never counted as the same; a directory that cannot
// be listed is a failure of its own while the rest is compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "support/fake_remote.h"
#include "support/scoped.h"
#include "transfer/check.h"

namespace fs = std::filesystem;
using netdrift::testing::FakeRemote;
using netdrift::testing::TempDir;
using netdrift::transfer::CheckOptions;
using netdrift::transfer::CheckSummary;
using netdrift::transfer::checkTrees;

namespace {

TEST(TransferCheck, NoContentMD5MeansUncheckedNotSame) {
  auto remote = std::make_shared<FakeRemote>();
  TempDir local("netdrift-check-");
  remote->addFile("/r/a", "aaa");
  remote->addFile("/r/empty", "");
  local.file("a", "aXa");
  local.file("empty", "");
  std::vector<std::string> unchecked;
  CheckOptions options;
  options.checksum = true;
  options.unchecked = [&](const std::string& rel, const std::string&) { unchecked.push_back(rel); };

  auto r = checkTrees(netdrift::base::Context::background(), remote, local.path.string(), "/r", options);
  ASSERT_TRUE(r.status) << r.status.error().message();
  CheckSummary want;
  want.compared = 2;
  want.same = 1;  // the empty file needs no MD5
  want.unchecked = 1;
  EXPECT_EQ(r.summary, want);
  EXPECT_FALSE(r.summary.allSame());
  EXPECT_EQ(unchecked, std::vector<std::string>{"a"});
  EXPECT_EQ(remote->count("open"), 1);
}

TEST(TransferCheck, AListingThatFailsIsCountedAndTheRestCompared) {
  auto remote = std::make_shared<FakeRemote>();
  TempDir local("netdrift-check-");
  remote->addFile("/r/a", "aaa");
  remote->addFile("/r/sub/b", "b");
  local.file("a", "aaa");
  fs::create_directories(local.path / "sub");
  local.file("sub/b", "b");
  std::vector<std::string> failed;
  CheckOptions options;
  options.failed = [&](const std::string& rel, const netdrift::base::Error&) { failed.push_back(rel); };
  // /r is listed first, then /r/sub.
  remote->failOn("list", 2, netdrift::base::Error::make("list refused"));

  auto r = checkTrees(netdrift::base::Context::background(), remote, local.path.string(), "/r", options);
  ASSERT_FALSE(r.status);
  EXPECT_NE(r.status.error().message().find("list refused"), std::string::npos) << r.status.error().message();
  EXPECT_EQ(r.summary.same, 1);
  EXPECT_EQ(r.summary.failed, 1);
  EXPECT_EQ(r.summary.onlyLocal, 0) << "a directory not listed hides nothing as missing";
  EXPECT_EQ(failed, std::vector<std::string>{"sub"});
}

}  // namespace
