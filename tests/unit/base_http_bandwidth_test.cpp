// The HTTP client under the process's bandwidth limit: bytes still arrive whole and in order
// through the limited reads and sends, and a wait on the limit ends with the request's context.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/bandwidth_limit.h"
#include "base/http.h"
#include "support/pattern.h"
#include "support/scripted_server.h"

namespace netdrift::base {
namespace {

using namespace std::chrono_literals;
using netdrift::testing::pattern;
using netdrift::testing::ScriptedAnswer;
using netdrift::testing::ScriptedServer;

// Limits for one test; none afterwards.
class ScopedBandwidth {
 public:
  explicit ScopedBandwidth(const char* text) { setBandwidthLimits(parseBandwidthLimits(text).value()); }
  ~ScopedBandwidth() { setBandwidthLimits({}); }
};

HTTPRequest request(const std::string& method, const std::string& url) {
  HTTPRequest r;
  r.method = method;
  r.url = url;
  return r;
}

// A body streamed from `data` in short reads.
void streamBody(HTTPRequest& req, const std::string& data, size_t& offset) {
  req.bodyLength = static_cast<std::int64_t>(data.size());
  req.body = [&data, &offset](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::min({size, data.size() - offset, size_t{7777}});
    std::memcpy(buf, data.data() + offset, n);
    offset += n;
    return n;
  };
}

TEST(HTTPBandwidth, LimitedTransfersCarryEveryByteInOrder) {
  // Bursts (51 KiB sent, 102 KiB received) smaller than what the caller and libcurl ask for at
  // a time, so that reads and sends are cut; the whole takes under a second.
  ScopedBandwidth limit("512k:1M");
  const std::string big = pattern(300 * 1024 + 17);
  ScriptedServer server;
  ScriptedAnswer file;
  file.body = big;
  server.script("GET", "/file", {file});
  ScriptedAnswer stored;
  stored.body = "ok";
  server.script("PUT", "/part", {stored});

  auto got = HTTPClient::shared().send(Context::background(), request("GET", server.baseURL() + "/file"));
  ASSERT_TRUE(got) << got.error().message();
  auto body = (*got)->readAll(big.size() + 1);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE(*body == big) << "the body of " << body->size() << " bytes differs";

  HTTPRequest put = request("PUT", server.baseURL() + "/part");
  size_t offset = 0;
  streamBody(put, big, offset);
  auto sent = HTTPClient::shared().send(Context::background(), put);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ((*sent)->readAll(10).value(), "ok");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].body == big) << "the sent body of " << reqs[1].body.size() << " bytes differs";
}

TEST(HTTPBandwidth, AWaitOnTheLimitEndsWithTheContext) {
  // A kilobyte a second: each transfer below would take about an hour.
  ScopedBandwidth limit("1k");
  const std::string big = pattern(4 * 1024 * 1024);
  ScriptedServer server;
  ScriptedAnswer file;
  file.body = big;
  server.script("GET", "/file", {file});
  ScriptedAnswer stored;
  server.script("PUT", "/part", {stored});

  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    auto parent = Context::background().withCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      parent.cancel();
    });
    HTTPRequest req = request(method, server.baseURL() + (method == std::string("GET") ? "/file" : "/part"));
    size_t offset = 0;
    if (method != std::string("GET")) streamBody(req, big, offset);
    std::optional<Error> err;
    auto resp = HTTPClient::shared().send(parent, req);
    if (!resp) {
      err = resp.error();
    } else {
      auto body = (*resp)->readAll(big.size() + 1);
      ASSERT_FALSE(body) << "the body cannot be complete";
      err = body.error();
    }
    canceller.join();
    EXPECT_TRUE(is(*err, errCanceled())) << err->message();
    const std::string verb = method == std::string("GET") ? "Get" : "Put";
    EXPECT_EQ(err->message(), verb + " \"" + server.baseURL() + req.url.substr(server.baseURL().size()) + "\": 已取消");
  }
}

}  // namespace
}  // namespace netdrift::base
