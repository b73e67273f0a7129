// Large answers fetched ahead over several connections, against the service's tree in memory:
// the bytes arrive in order whatever order the blocks complete in, memory stays within the
// window, a Range starts its own fetch at its own first byte, a failure ends the answer short
// rather than with other bytes, and a server whose budget is spent answers over one connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baidu/content_check.h"
#include "serve/fetch_ahead.h"
#include "serve/server.h"
#include "support/fake_remote.h"
#include "unit/httpd_test_client.h"

namespace netdrift::serve {
namespace {

using testing::FakeRemote;

constexpr std::int64_t kSize = 6 * kAheadBlock + 12345;  // past the threshold, a short last block

std::string pattern(std::int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  return s;
}

// Answers every block but the first at once and the first late, so that later blocks are
// complete while the first is still under way; the order of the answer must not follow them.
class FirstBlockLate : public FakeRemote {
 public:
  base::Result<std::unique_ptr<base::HTTPResponse>> open(const base::Context& ctx, const baidu::File& file,
                                                         std::int64_t offset, std::int64_t length,
                                                         baidu::ContentVersion* version) override {
    if (late && offset == 0 && length < kSize) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return FakeRemote::open(ctx, file, offset, length, version);
  }
  bool late = true;
};

struct Answer {
  int status = 0;
  std::string body;
};

// The whole exchange up to the server's close, so that an answer cut short shows as such.
Answer fetch(std::uint16_t port, const std::string& headers) {
  httpd::testclient::RawClient c(port);
  EXPECT_TRUE(c.send(httpd::testclient::get("/d/big.bin", headers + "Connection: close\r\n")));
  std::string raw = c.readToEnd(std::chrono::seconds(20));
  Answer a;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.body = raw.substr(end + 4);
  return a;
}

std::vector<std::string> opens(const FakeRemote& remote) {
  std::vector<std::string> out;
  for (const auto& c : remote.calls())
    if (c.rfind("open ", 0) == 0) out.push_back(c.substr(5));
  return out;
}

std::string openOf(std::int64_t offset, std::int64_t length) {
  return "/d/big.bin " + std::to_string(offset) + "+" + std::to_string(length);
}

TEST(FetchAhead, AnswersInOrderWithinTheWindowFromTheirOwnFirstByte) {
  const std::string content = pattern(kSize);
  const base::Error refused = base::Error::make("service unavailable");
  const std::int64_t seek = kAheadBlock - 1000;  // still past the threshold
  struct Case {
    const char* why;
    int connections;
    std::int64_t budget;
    std::string headers;
    std::function<void(FirstBlockLate&)> arrange;
    int status;
    std::string body;
    std::vector<std::string> opened;  // empty: not checked
  } cases[] = {
      {"the whole file in blocks over four connections, in order though the first comes last",
       4,
       kAheadBudget,
       "",
       [](FirstBlockLate&) {},
       200,
       content,
       {}},
      {"a seek is a fetch of its own from its first byte", 4, kAheadBudget,
       "Range: bytes=" + std::to_string(seek) + "-\r\n", [](FirstBlockLate& r) { r.late = false; }, 206,
       content.substr(static_cast<size_t>(seek)),
       [&] {
         std::vector<std::string> v;
         for (const auto& b : aheadBlocks(seek, kSize - seek, AheadLimits{.connections = 4}))
           v.push_back(openOf(b.offset, b.length));
         return v;
       }()},
      {"a short range goes over one connection",
       4,
       kAheadBudget,
       "Range: bytes=100-199\r\n",
       [](FirstBlockLate&) {},
       206,
       content.substr(100, 100),
       {openOf(100, 100)}},
      {"with one connection nothing is fetched ahead",
       1,
       kAheadBudget,
       "",
       [](FirstBlockLate&) {},
       200,
       content,
       {openOf(0, kSize)}},
      {"a spent budget answers over one connection",
       4,
       AheadLimits{.connections = 4}.perRequest() - 1,
       "",
       [](FirstBlockLate&) {},
       200,
       content,
       {openOf(0, kSize)}},
      {"a passing failure of one block is tried again",
       4,
       kAheadBudget,
       "",
       [&](FirstBlockLate& r) { r.failOn("open", 3, refused); },
       200,
       content,
       {}},
      {"a block that cannot be fetched ends the answer short",
       4,
       kAheadBudget,
       "",
       [](FirstBlockLate& r) {
         r.late = false;
         // Past the window of the first blocks: those are out before it fails.
         r.failOn("open", 9, baidu::errVersionGone());
       },
       200,
       "",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto remote = std::make_shared<FirstBlockLate>();
    remote->addFile("/d/big.bin", content, 1700000000);
    tc.arrange(*remote);
    Options options;
    options.connections = tc.connections;
    options.aheadBudget = tc.budget;
    auto srv = createServer(remote, "127.0.0.1:0", options);
    httpd::Server front([&](httpd::Request& r, httpd::ResponseWriter& w) { srv->serveHTTP(w, r); });
    ASSERT_TRUE(front.start("127.0.0.1:0"));
    const Answer a = fetch(front.port(), tc.headers);
    EXPECT_EQ(a.status, tc.status);
    if (tc.body.empty()) {
      // Cut short at a block's end, never with bytes of another place.
      EXPECT_LT(a.body.size(), content.size());
      bool atABlockEnd = false;
      for (const auto& b : aheadBlocks(0, kSize, AheadLimits{.connections = tc.connections}))
        atABlockEnd = atABlockEnd || static_cast<std::int64_t>(a.body.size()) == b.offset + b.length;
      EXPECT_TRUE(atABlockEnd) << a.body.size();
      EXPECT_TRUE(a.body == content.substr(0, a.body.size())) << "the bytes differ";
    } else {
      EXPECT_TRUE(a.body == tc.body) << "body of " << a.body.size() << " bytes differs";
    }
    if (!tc.opened.empty()) {
      // The connections start their blocks in order, but log their calls as they get to them.
      auto got = opens(*remote), want = tc.opened;
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
    if (tc.connections > 1) EXPECT_LE(srv->peakAheadBlocks(), AheadLimits{.connections = tc.connections}.window());
  }
}

TEST(FetchAhead, BlocksStartSmallAndGrowToTheirSize) {
  const AheadLimits limits{.connections = 2, .firstBlock = 100, .block = 400};
  const std::vector<transfer::ByteRange> want = {{5, 100},   {105, 100},  {205, 200}, {405, 200},
                                                 {605, 400}, {1005, 400}, {1405, 100}};
  EXPECT_EQ(aheadBlocks(5, 1500, limits), want);
  EXPECT_TRUE(aheadBlocks(5, 0, limits).empty());
  // A first size above the block size is the block size.
  EXPECT_EQ(aheadBlocks(0, 500, AheadLimits{.connections = 1, .firstBlock = 1000, .block = 400}),
            (std::vector<transfer::ByteRange>{{0, 400}, {400, 100}}));
}

TEST(FetchAhead, AFirstBlockThatCannotBeFetchedIsABadGateway) {
  auto remote = std::make_shared<FakeRemote>();
  remote->addFile("/d/big.bin", pattern(kSize), 1700000000);
  remote->failOn("open", 1, baidu::errVersionGone());
  Options options;
  options.connections = 4;
  auto srv = createServer(remote, "127.0.0.1:0", options);
  httpd::Server front([&](httpd::Request& r, httpd::ResponseWriter& w) { srv->serveHTTP(w, r); });
  ASSERT_TRUE(front.start("127.0.0.1:0"));
  EXPECT_EQ(fetch(front.port(), "").status, 502);
}

TEST(AheadBudget, AShareIsTakenWholeOrNotAtAll) {
  AheadBudget budget(10);
  EXPECT_TRUE(budget.take(6));
  EXPECT_FALSE(budget.take(6));  // 4 left: no part of a share is granted
  EXPECT_TRUE(budget.take(4));
  EXPECT_FALSE(budget.take(1));
  budget.give(6);
  EXPECT_TRUE(budget.take(6));
  EXPECT_EQ(budget.inUse(), 10);
  EXPECT_FALSE(budget.take(0));
}

}  // namespace
}  // namespace netdrift::serve
