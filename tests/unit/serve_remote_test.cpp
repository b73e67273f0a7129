// The handler against the service's tree in memory, for what only a fake forces at will: a
// call that fails on its Nth time, and a tree that changes between the lookup of a request and
// the call that serves it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baidu/types.h"
#include "serve/server.h"
#include "support/fake_remote.h"
#include "unit/httpd_test_client.h"

namespace netdrift::serve {
namespace {

using testing::FakeRemote;

struct Request {
  std::string target;
  std::string headers;  // extra header lines
  int status;
  std::string body;  // empty: the directory /d as the tree holds it after the request
};

TEST(ServeRemote, WhatTheServiceDoesBetweenAndOnItsNthCall) {
  const base::Error refused = base::Error::make("service unavailable");
  struct Case {
    const char* why;
    std::function<void(FakeRemote&)> arrange;
    std::vector<Request> requests;  // in order
  } cases[] = {
      {"a file whole and as a range",
       [](FakeRemote&) {},
       {{"/d/f.txt", "", 200, "0123456789"}, {"/d/f.txt", "Range: bytes=2-4\r\n", 206, "234"}}},
      {"a failed lookup fails its request only: nothing of it is kept",
       [&](FakeRemote& r) { r.failOn("list", 1, refused); },
       {{"/d/f.txt", "", 502, "service unavailable\n"}, {"/d/f.txt", "", 200, "0123456789"}}},
      {"a failed open answers before any byte, and the next request opens afresh",
       [&](FakeRemote& r) { r.failOn("open", 1, refused); },
       {{"/d/f.txt", "Range: bytes=2-4\r\n", 502, "service unavailable\n"},
        {"/d/f.txt", "Range: bytes=2-4\r\n", 206, "234"}}},
      {"a file removed after its lookup is a failed open, not a file cut short",
       [](FakeRemote& r) { r.changeAfter("list", 1, [](FakeRemote& t) { t.erase("/d/f.txt"); }); },
       {{"/d/f.txt", "", 502, "remote path not found: /d/f.txt\n"}, {"/d/f.txt", "", 404, "404 page not found\n"}}},
      {"a directory's entries are those of its own listing, after its lookup",
       [](FakeRemote& r) { r.changeAfter("list", 1, [](FakeRemote& t) { t.addFile("/d/new.txt", "new"); }); },
       {{"/d", "", 200, ""}}},
      {"each request lists afresh: a change between two is seen by the second",
       [](FakeRemote& r) { r.changeAfter("list", 1, [](FakeRemote& t) { t.addFile("/d/g.txt", "later"); }); },
       {{"/d/g.txt", "", 404, "404 page not found\n"}, {"/d/g.txt", "", 200, "later"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto remote = std::make_shared<FakeRemote>();
    remote->addFile("/d/f.txt", "0123456789", 1700000000);
    tc.arrange(*remote);
    auto srv = createServer(remote, "127.0.0.1:0");
    httpd::Server front([&](httpd::Request& r, httpd::ResponseWriter& w) { srv->serveHTTP(w, r); });
    ASSERT_TRUE(front.start("127.0.0.1:0"));
    for (const auto& rq : tc.requests) {
      SCOPED_TRACE(rq.target + " " + rq.headers);
      httpd::testclient::RawClient c(front.port());
      auto r = c.roundTrip(httpd::testclient::get(rq.target, rq.headers));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, rq.status);
      if (!rq.body.empty()) {
        EXPECT_EQ(r->body, rq.body);
      } else {
        auto now = remote->list(base::Context::background(), "/d");
        ASSERT_TRUE(now);
        EXPECT_EQ(r->body, baidu::encodeFiles(*now, -1) + "\n");
      }
    }
  }
}

}  // namespace
}  // namespace netdrift::serve
