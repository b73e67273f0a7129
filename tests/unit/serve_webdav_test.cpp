// The read-only WebDAV answers against the service's tree in memory: which methods are
// answered how, what PROPFIND reports at each depth and for each kind of request, hrefs of
// names that need escaping, and bodies sent to hurt the server. Answers are read with Boost's
// XML reader, not serve's own, so that a fault shared by the writer and the reader shows.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "serve/server.h"
#include "serve/webdav.h"
#include "serve/xml_reader.h"
#include "support/fake_remote.h"
#include "unit/httpd_test_client.h"

namespace netdrift::serve {
namespace {

using testing::FakeRemote;
using Tree = boost::property_tree::ptree;

// The getlastmodified and creationdate strings expected below are this second written out by hand,
// so changing it means changing them too.
constexpr std::int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// One response of a multistatus: its href and, by status, the properties with their text.
struct Answered {
  std::string href;
  std::map<std::string, std::map<std::string, std::string>> props;  // status -> name -> text
  // These pointers lead into the tree of the MultiStatus that holds this response. They are good
  // only while that tree lives unchanged, and in a copied MultiStatus they would still point at
  // the source's tree.
  std::map<std::string, const Tree*> nodes;                         // "<status> name" -> element
  // The key joins status line and prefixed name with one space, as in "HTTP/1.1 200 OK
  // D:resourcetype". Null means the property was not reported under that status.
  const Tree* node(const std::string& key) const {
    auto it = nodes.find(key);
    return it == nodes.end() ? nullptr : it->second;
  }
};

struct MultiStatus {
  Tree tree;
  // Kept in document order, which the Depths test compares.
  std::vector<Answered> responses;
  const Answered* find(const std::string& href) const {
    for (const auto& r : responses)
      if (r.href == href) return &r;
    return nullptr;
  }
};

// Reads the body serve writes: the prefix D for DAV:, other namespaces on their elements.
MultiStatus readMultiStatus(const std::string& body) {
  MultiStatus ms;
  std::istringstream in(body);
  boost::property_tree::read_xml(in, ms.tree);
  // Boost's reader does not resolve namespaces, so "D:multistatus" is matched as plain text and
  // another prefix for DAV: would not be found. A missing element makes get_child throw, which
  // fails the test.
  for (const auto& [name, resp] : ms.tree.get_child("D:multistatus")) {
    // The xmlns declarations arrive as a child named "<xmlattr>" and are passed over here along
    // with anything else that is not a response.
    if (name != "D:response") continue;
    Answered a;
    a.href = resp.get<std::string>("D:href");
    for (const auto& [pname, propstat] : resp) {
      if (pname != "D:propstat") continue;
      std::string status = propstat.get<std::string>("D:status");
      // The bucket is made even for a propstat with no properties, so an empty "200 OK" group
      // shows up as an extra key and fails the whole-map comparisons. Two propstats of the same
      // status would merge here.
      auto& bucket = a.props[status];
      for (const auto& [prop, value] : propstat.get_child("D:prop")) {
        if (prop == "<xmlattr>") continue;
        // data() is the element's own text without its children, so a resourcetype holding
        // D:collection reads as "" just like an empty one; telling them apart takes the node kept
        // below. A property reported twice under one status overwrites itself and leaves one
        // entry.
        bucket[prop] = value.data();
        a.nodes[status + " " + prop] = &value;
      }
    }
    ms.responses.push_back(std::move(a));
  }
  return ms;
}

class WebDAV : public ::testing::Test {
 protected:
  // Parents such as /d and "/a b" are never added by themselves, yet the root listing in Depths
  // expects them: adding a file brings its directories. A new entry in the root or in /d changes
  // the lists expected there.
  void SetUp() override {
    remote_->addFile("/d/f.txt", "0123456789", kMtime);
    remote_->addDir("/d/sub");
    remote_->addFile("/文档/报告 一.txt", "中文内容", kMtime);
    remote_->addFile("/a b/c&d <e>.txt", "x", kMtime);
    remote_->addDir("/empty");
    start(true);
  }

  // Can be called again within a test to replace the pair made in SetUp with one using other
  // options; the tree in remote_ stays as it was.
  void start(bool webdav) {
    Options options;
    options.webdav = webdav;
    srv_ = createServer(remote_, "127.0.0.1:0", options);
    // Listening is done by front_, which hands each request straight to srv_->serveHTTP. The
    // lambda captures this and looks srv_ up per request, so it reaches whichever server start
    // made last. Port 0 lets the system choose a free port, read back through port().
    front_ =
        std::make_unique<httpd::Server>([this](httpd::Request& r, httpd::ResponseWriter& w) { srv_->serveHTTP(w, r); });
    ASSERT_TRUE(front_->start("127.0.0.1:0"));
  }

  // Sends one request on a connection of its own. Method and target go out exactly as given, so
  // the caller escapes the target, and each line in headers must end in CRLF.
  httpd::testclient::Response ask(const std::string& method, const std::string& target, const std::string& headers = "",
                                  const std::string& body = "") {
    httpd::testclient::RawClient c(front_->port());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    // An empty body sends no Content-Length at all, which is how the tests ask PROPFIND without a
    // body.
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The flag marks HEAD, whose answer can give a Content-Length with no body after it to read.
    auto r = c.roundTrip(req + "\r\n" + body, method == "HEAD");
    EXPECT_TRUE(r) << "no answer to " << method << " " << target;
    // A lost answer has already been recorded as a failure; the blank response lets the caller's
    // checks run on instead of dereferencing an empty result.
    return r ? *r : httpd::testclient::Response{};
  }

  // An empty depth leaves the header out, which is not the same as sending "0": the Depths test
  // expects a missing header to be taken as infinity.
  httpd::testclient::Response propfind(const std::string& target, const std::string& depth,
                                       const std::string& body = "") {
    return ask("PROPFIND", target, depth.empty() ? "" : "Depth: " + depth + "\r\n", body);
  }

  std::shared_ptr<FakeRemote> remote_ = std::make_shared<FakeRemote>();
  std::unique_ptr<Server> srv_;
  // Declared last so that it is destroyed first: its handler goes through srv_, which must outlive
  // it.
  std::unique_ptr<httpd::Server> front_;
};

// Binds the prefix D, so inner must write DAV: names as D:name. Cases about other roots, default
// namespaces or unbound prefixes spell out their whole body instead.
std::string propBody(const std::string& inner) {
  return "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\">" + inner + "</D:propfind>";
}

TEST_F(WebDAV, MethodsAnsweredReadOnly) {
  auto options = ask("OPTIONS", "/");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.header("DAV"), "1");
  EXPECT_EQ(options.header("Allow"), "OPTIONS, GET, HEAD, PROPFIND");
  EXPECT_EQ(options.header("MS-Author-Via"), "DAV");
  EXPECT_EQ(options.body, "");

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"PUT", "/d/new.txt", 403, "read-only share\n"},  {"PUT", "/d/f.txt", 403, "read-only share\n"},
      {"DELETE", "/d/f.txt", 403, "read-only share\n"}, {"MKCOL", "/d/newdir", 403, "read-only share\n"},
      {"COPY", "/d/f.txt", 403, "read-only share\n"},   {"MOVE", "/d/f.txt", 403, "read-only share\n"},
      {"PROPPATCH", "/d", 403, "read-only share\n"},    {"LOCK", "/d/f.txt", 403, "read-only share\n"},
      {"UNLOCK", "/d/f.txt", 403, "read-only share\n"}, {"POST", "/d", 403, "read-only share\n"},
      {"TRACE", "/", 405, "method not allowed\n"},      {"propfind", "/", 405, "method not allowed\n"},
      {"get", "/", 405, "method not allowed\n"},
  };
  // Taken after OPTIONS and before the refused methods, so the equal count afterwards shows that
  // none of them called the remote, whether answered 403 or 405.
  auto before = remote_->calls().size();
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    // Every method gets a Destination and a body, needed or not, so COPY and MOVE are refused as
    // complete requests and not for lacking a header.
    auto r = ask(tc.method, tc.target, "Destination: http://127.0.0.1/d/g.txt\r\n", "body");
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    if (tc.status == 405) {
      EXPECT_EQ(r.header("Allow"), "OPTIONS, GET, HEAD, PROPFIND");
    }
  }
  EXPECT_EQ(remote_->calls().size(), before) << "nothing reaches the service";
  EXPECT_EQ(remote_->content("/d/f.txt"), "0123456789");

  // GET and HEAD stay serve's own.
  EXPECT_EQ(ask("GET", "/d/f.txt").body, "0123456789");
  auto head = ask("HEAD", "/d/f.txt");
  EXPECT_EQ(head.status, 200);
  // Ten is the length of "0123456789"; HEAD must report the size GET would send.
  EXPECT_EQ(head.header("Content-Length"), "10");
  // A directory asked for with GET still answers serve's JSON listing, not a multistatus.
  EXPECT_EQ(ask("GET", "/d").header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(WebDAV, WithoutTheOptionEveryOtherMethodIsNotAllowed) {
  // Replaces the WebDAV server that SetUp started with one that has the option off.
  start(false);
  for (const char* method : {"OPTIONS", "PROPFIND", "PUT", "DELETE", "LOCK"}) {
    SCOPED_TRACE(method);
    auto r = ask(method, "/", "Depth: 1\r\n");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), "GET, HEAD");
    EXPECT_EQ(r.body, "method not allowed\n");
    // The DAV header is how a client recognises a WebDAV server, so it must be absent even from
    // the refusal.
    EXPECT_FALSE(r.hasHeader("DAV"));
  }
}

TEST_F(WebDAV, Depths) {
  // Its message is what the last check of this test expects back as the body, with a newline
  // added.
  const base::Error refused = base::Error::make("service unavailable");
  struct Case {
    const char* why;
    const char* target;
    const char* depth;  // "": none sent
    int status;
    std::vector<std::string> hrefs;  // in order, for a 207
  } cases[] = {
      {"a directory alone", "/d", "0", 207, {"/d/"}},
      {"a directory and its entries", "/d", "1", 207, {"/d/", "/d/f.txt", "/d/sub/"}},
      {"the same with the href's slash", "/d/", "1", 207, {"/d/", "/d/f.txt", "/d/sub/"}},
      {"a file at depth 1 is itself alone", "/d/f.txt", "1", 207, {"/d/f.txt"}},
      {"an empty directory", "/empty", "1", 207, {"/empty/"}},
      {"the root", "/", "1", 207, {"/", "/a%20b/", "/d/", "/empty/", "/%E6%96%87%E6%A1%A3/"}},
      {"a climbing path is the root", "/../..", "0", 207, {"/"}},
      {"no Depth means infinity", "/d", "", 403, {}},
      {"infinity refused", "/d", "infinity", 403, {}},
      {"infinity in any case", "/d", "Infinity", 403, {}},
      {"an unknown depth", "/d", "2", 400, {}},
      {"a missing entry", "/d/none", "0", 404, {}},
  };
  // Compared as vectors, so order counts: the entry asked for comes first, then its children by
  // the bytes of their names. For the root that is "a b", "d", "empty", then 文档, whose first byte
  // is 0xE6. Directories end in a slash even when the target had none.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto r = propfind(tc.target, tc.depth);
    ASSERT_EQ(r.status, tc.status) << r.body;
    // The refusal of infinity must name its reason in XML: a D:error element, with D bound to
    // DAV:, holding exactly one D:propfind-finite-depth.
    if (tc.status == 403) {
      EXPECT_EQ(r.header("Content-Type"), "application/xml; charset=utf-8");
      Tree t;
      std::istringstream in(r.body);
      boost::property_tree::read_xml(in, t);
      EXPECT_EQ(t.get<std::string>("D:error.<xmlattr>.xmlns:D"), "DAV:");
      EXPECT_EQ(t.get_child("D:error").count("D:propfind-finite-depth"), 1u) << r.body;
    }
    // For 400 and 404 the status alone is checked.
    if (tc.status != 207) continue;
    EXPECT_EQ(r.header("Content-Type"), "application/xml; charset=utf-8");
    auto ms = readMultiStatus(r.body);
    std::vector<std::string> hrefs;
    for (const auto& a : ms.responses) hrefs.push_back(a.href);
    EXPECT_EQ(hrefs, tc.hrefs);
  }

  // The service's failures are answered as GET answers them.
  remote_->failOn("list", remote_->count("list") + 1, refused);
  // The failure was set for the list call right after those counted so far, which is the one this
  // request makes. Counting from the present lets cases be added above without moving it.
  auto failed = propfind("/d", "1");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "service unavailable\n");
}

TEST_F(WebDAV, PropertiesAsAsked) {
  // Type and ETag are expected through davContentType and davETag on this same record, so the test
  // shows that the right values land in the answer, not how those two build them.
  const auto file = *remote_->record("/d/f.txt");
  const std::map<std::string, std::string> fileProps = {
      {"D:displayname", "f.txt"},
      {"D:resourcetype", ""},
      {"D:getcontentlength", "10"},
      {"D:getlastmodified", "Tue, 14 Nov 2023 22:13:20 GMT"},
      {"D:getcontenttype", davContentType(file)},
      {"D:getetag", davETag(file)},
      {"D:creationdate", "2023-11-14T22:13:20Z"},
  };
  // A directory has no length, type or ETag. SetUp gives /d/sub no time, and second zero of the
  // Unix clock is what both dates then show.
  const std::map<std::string, std::string> dirProps = {
      {"D:displayname", "sub"},
      {"D:resourcetype", ""},
      {"D:getlastmodified", base::Time::fromUnix(0, 0, 0).formatHTTP()},
      {"D:creationdate", "1970-01-01T00:00:00Z"},
  };
  // Takes its map by value, so clearing the texts leaves the expected properties themselves
  // untouched: the same names, each with an empty value, are what propname should answer.
  auto names = [](std::map<std::string, std::string> props) {
    for (auto& [k, v] : props) v.clear();
    return props;
  };
  using Props = std::map<std::string, std::map<std::string, std::string>>;
  struct Case {
    const char* why;
    std::string body;
    // Expected for /d/f.txt and /d/sub/, by status. Names from other namespaces are looked up
    // under X:, the prefix serve writes for them. The include case expects no trace of
    // supportedlock, not even in a 404 group, while a property lacking from a D:prop request does
    // get one.
    Props file, dir;
  } cases[] = {
      {"an empty body is allprop", "", {{"HTTP/1.1 200 OK", fileProps}}, {{"HTTP/1.1 200 OK", dirProps}}},
      {"allprop", propBody("<D:allprop/>"), {{"HTTP/1.1 200 OK", fileProps}}, {{"HTTP/1.1 200 OK", dirProps}}},
      {"allprop with include",
       propBody("<D:allprop/><D:include><D:supportedlock/></D:include>"),
       {{"HTTP/1.1 200 OK", fileProps}},
       {{"HTTP/1.1 200 OK", dirProps}}},
      {"propname",
       propBody("<D:propname/>"),
       {{"HTTP/1.1 200 OK", names(fileProps)}},
       {{"HTTP/1.1 200 OK", names(dirProps)}}},
      {"prop: what is lacking goes in a 404 propstat",
       propBody("<D:prop><D:getcontentlength/><D:getetag/><D:quota-used-bytes/><D:getetag/></D:prop>"),
       {{"HTTP/1.1 200 OK", {{"D:getcontentlength", "10"}, {"D:getetag", davETag(file)}}},
        {"HTTP/1.1 404 Not Found", {{"D:quota-used-bytes", ""}}}},
       {{"HTTP/1.1 404 Not Found", {{"D:getcontentlength", ""}, {"D:getetag", ""}, {"D:quota-used-bytes", ""}}}}},
      {"prop: a DAV name in another namespace is not the DAV property",
       "<propfind xmlns=\"DAV:\"><prop><resourcetype/><getcontentlength xmlns=\"urn:x\"/></prop></propfind>",
       {{"HTTP/1.1 200 OK", {{"D:resourcetype", ""}}}, {"HTTP/1.1 404 Not Found", {{"X:getcontentlength", ""}}}},
       {{"HTTP/1.1 200 OK", {{"D:resourcetype", ""}}}, {"HTTP/1.1 404 Not Found", {{"X:getcontentlength", ""}}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    // One request at depth 1 on /d answers for the file and the directory together.
    auto r = propfind("/d", "1", tc.body);
    ASSERT_EQ(r.status, 207) << r.body;
    auto ms = readMultiStatus(r.body);
    ASSERT_NE(ms.find("/d/f.txt"), nullptr) << r.body;
    ASSERT_NE(ms.find("/d/sub/"), nullptr) << r.body;
    // Whole maps are compared, so an extra property or status group fails as well as a missing
    // one. For the directory asked for length, ETag and quota this means a 404 group with no empty
    // 200 group beside it.
    EXPECT_EQ(ms.find("/d/f.txt")->props, tc.file) << r.body;
    EXPECT_EQ(ms.find("/d/sub/")->props, tc.dir) << r.body;
  }

  // A collection says so; a file's resourcetype is empty, and propname gives no values.
  for (const auto& [body, collections] : std::vector<std::pair<std::string, std::size_t>>{
           {"", 1}, {propBody("<D:prop><D:resourcetype/></D:prop>"), 1}, {propBody("<D:propname/>"), 0}}) {
    SCOPED_TRACE(body);
    // The result needs a name here: the nodes looked up below point into its tree and would dangle
    // if it were a temporary.
    auto ms = readMultiStatus(propfind("/d", "1", body).body);
    for (const char* href : {"/d/", "/d/sub/"}) {
      const Tree* rt = ms.find(href)->node("HTTP/1.1 200 OK D:resourcetype");
      ASSERT_NE(rt, nullptr) << href;
      // The child is counted because the text of resourcetype is empty either way: one
      // D:collection when values are asked for, none under propname.
      EXPECT_EQ(rt->count("D:collection"), collections) << href;
    }
    const Tree* rt = ms.find("/d/f.txt")->node("HTTP/1.1 200 OK D:resourcetype");
    ASSERT_NE(rt, nullptr);
    // For a property tree, empty() means no children, so this rules out a D:collection on a file.
    EXPECT_TRUE(rt->empty());
  }

  // A property of another namespace is named back in its own.
  auto r = propfind("/d/f.txt", "0", propBody("<Z:executable xmlns:Z=\"http://apache.org/dav/props/\"/>"));
  EXPECT_EQ(r.status, 400) << "prop elements belong inside D:prop: " << r.body;
  r = propfind(
      "/d/f.txt", "0",
      propBody("<D:prop><Z:executable xmlns:Z=\"http://apache.org/dav/props/\"/><plain xmlns=\"\"/></D:prop>"));
  ASSERT_EQ(r.status, 207) << r.body;
  auto ms = readMultiStatus(r.body);
  ASSERT_EQ(ms.responses.size(), 1u);
  const Answered& missing = ms.responses[0];
  // The request wrote Z and the answer writes X. The prefix is free to differ as long as it is
  // bound to the same namespace, which the next check reads from the element itself.
  ASSERT_TRUE(missing.node("HTTP/1.1 404 Not Found X:executable")) << r.body;
  EXPECT_EQ(missing.node("HTTP/1.1 404 Not Found X:executable")->get<std::string>("<xmlattr>.xmlns:X"),
            "http://apache.org/dav/props/");
  ASSERT_TRUE(missing.node("HTTP/1.1 404 Not Found plain")) << r.body;
  // A property in no namespace comes back without a prefix and with an explicit xmlns="", so it
  // cannot take on a default namespace from around it.
  EXPECT_EQ(missing.node("HTTP/1.1 404 Not Found plain")->get<std::string>("<xmlattr>.xmlns"), "");
}

TEST_F(WebDAV, HrefsAreEncodedPathsAndNamesShowAsTheyAre) {
  struct Case {
    const char* target;
    std::string href;
    std::string displayname;
  } cases[] = {
      {"/%E6%96%87%E6%A1%A3/%E6%8A%A5%E5%91%8A%20%E4%B8%80.txt",
       "/%E6%96%87%E6%A1%A3/%E6%8A%A5%E5%91%8A%20%E4%B8%80.txt", "报告 一.txt"},
      {"/%E6%96%87%E6%A1%A3", "/%E6%96%87%E6%A1%A3/", "文档"},
      {"/a%20b/c%26d%20%3Ce%3E.txt", "/a%20b/c%26d%20%3Ce%3E.txt", "c&d <e>.txt"},
      {"/a%20b", "/a%20b/", "a b"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = propfind(tc.target, "0");
    ASSERT_EQ(r.status, 207) << r.body;
    auto ms = readMultiStatus(r.body);
    ASSERT_EQ(ms.responses.size(), 1u) << r.body;
    EXPECT_EQ(ms.responses[0].href, tc.href);
    // Boost has already undone the XML escapes, so "c&d <e>.txt" matches only if the writer
    // escaped & and < properly. The href uses percent-encoding for the same characters.
    EXPECT_EQ(ms.responses[0].props["HTTP/1.1 200 OK"]["D:displayname"], tc.displayname);
    // The href leads back to the same entry.
    auto back = propfind(ms.responses[0].href, "0");
    // Whole bodies are compared. For /a%20b the second request has the trailing slash the first
    // lacked, so this also shows that both forms give the same answer.
    EXPECT_EQ(back.body, r.body);
  }
  // A directory's entries carry its path.
  auto ms = readMultiStatus(propfind("/%E6%96%87%E6%A1%A3/", "1").body);
  // The directory itself and its single file.
  ASSERT_EQ(ms.responses.size(), 2u);
  EXPECT_EQ(ms.responses[1].href, "/%E6%96%87%E6%A1%A3/%E6%8A%A5%E5%91%8A%20%E4%B8%80.txt");

  // The root is already a slash and must not gain a second one.
  EXPECT_EQ(davHref("/", true), "/");
  // Slashes stay as separators while the reserved characters are encoded; the % itself becomes
  // %25, so a name containing "%" is not decoded into something else on the way back.
  EXPECT_EQ(davHref("/x/100%?#;:+", false), "/x/100%25%3F%23%3B%3A%2B");
}

TEST_F(WebDAV, HostileBodiesAreRefusedWithoutHarm) {
  // Each level repeats the one before ten times, so lol9 would expand to 10^8 copies of "lol",
  // about 300 MB, from a body of roughly a kilobyte. The refusal has to come before any expansion.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">]>"
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:displayname>&lol9;</D:displayname></D:prop></D:propfind>";
  std::string deep;
  // 2000 opening tags of 8 bytes make 16,000 bytes, none of them closed. The case expects 400, not
  // 413, so this must stay below kMaxPropfindBody.
  for (int i = 0; i < 2000; ++i) deep += "<D:prop>";
  struct Case {
    const char* why;
    // For the two size cases the wrapper and <D:allprop/> add 73 bytes to the spaces: one body is
    // 73 over the limit, the other 27 under it. Spaces between elements are valid XML, so size
    // alone decides between 413 and 207.
    std::string body;
    int status;
  } cases[] = {
      {"entities declared to grow", laughs, 400},
      {"an external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
           propBody("<D:prop><D:displayname>&x;</D:displayname></D:prop>"),
       400},
      {"an entity never declared", propBody("<D:prop><D:displayname>&x;</D:displayname></D:prop>"), 400},
      {"nesting without end", "<D:propfind xmlns:D=\"DAV:\">" + deep, 400},
      {"unclosed", propBody("<D:prop>"), 400},
      {"not XML", "{\"propfind\": true}", 400},
      {"another root", "<D:propertyupdate xmlns:D=\"DAV:\"><D:set/></D:propertyupdate>", 400},
      {"the root in no namespace", "<propfind><allprop/></propfind>", 400},
      {"both allprop and prop", propBody("<D:allprop/><D:prop><D:getetag/></D:prop>"), 400},
      {"an unbound prefix", "<D:propfind><D:allprop/></D:propfind>", 400},
      {"over the limit", propBody(std::string(kMaxPropfindBody, ' ') + "<D:allprop/>"), 413},
      {"just under the limit", propBody(std::string(kMaxPropfindBody - 100, ' ') + "<D:allprop/>"), 207},
      {"references that are allowed",
       propBody("<!-- &bogus; --><D:prop><D:getetag>&amp;&#x41;&#66;</D:getetag></D:prop>"), 207},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto r = propfind("/d/f.txt", "0", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    // The bound holds for the 207 answers too, which is why the target is a single file at depth
    // 0.
    EXPECT_LT(r.body.size(), 4096u);
    // "root:" is how /etc/passwd usually begins, so finding it would mean the external entity had
    // been read.
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    // The body never has two "lol" side by side, as & and ; stand between them, so this text can
    // appear only through expansion.
    EXPECT_EQ(r.body.find("lollol"), std::string::npos);
  }
}

TEST(XMLReader, NamespacesAndWhatIsSkipped) {
  struct Case {
    const char* why;
    std::string text;
    // Attributes and text have no place in the shape, so the cases with CDATA, comments or
    // references show that these are accepted and leave no element behind: <b/> inside CDATA is
    // not a child.
    std::string shape;  // "{space}name(children,...)", or "error: ..." for a refusal
  } cases[] = {
      {"prefixed", "<D:a xmlns:D=\"DAV:\"><D:b/><D:c></D:c></D:a>", "{DAV:}a({DAV:}b,{DAV:}c)"},
      {"the default namespace and its undoing", "<a xmlns=\"DAV:\"><b xmlns=\"\"/><c/></a>", "{DAV:}a({}b,{DAV:}c)"},
      {"a prefix bound again below", "<x:a xmlns:x=\"u1\"><x:b xmlns:x='u2'/><x:c/></x:a>", "{u1}a({u2}b,{u1}c)"},
      {"declaration, BOM, comments, PIs, CDATA and text",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- c --><a><?pi "
       "x?>t&lt;<![CDATA[<b/>]]><c/></a>\n<!-- "
       "end -->",
       "{}a({}c)"},
      {"attributes with references", "<a x=\"&quot;&#233;&gt;\" y = 'z'/>", "{}a"},
      {"a doctype", "<!DOCTYPE a><a/>", "error: xml: declarations are not accepted"},
      {"an unbound prefix", "<p:a/>", "error: xml: unbound prefix \"p\""},
      {"mismatched end", "<a><b></a></b>", "error: xml: unexpected end tag \"a\""},
      {"two roots", "<a/><b/>", "error: xml: content after the root element"},
      {"text outside", "x<a/>", "error: xml: text outside the root element"},
      {"an unknown entity", "<a>&nbsp;</a>", "error: xml: unknown entity \"nbsp\""},
      {"a reference to nothing", "<a>&#0;</a>", "error: xml: invalid character reference"},
      {"a surrogate reference", "<a>&#xD800;</a>", "error: xml: invalid character reference"},
      {"an unquoted attribute", "<a x=1/>", "error: xml: unquoted attribute"},
      {"a repeated attribute", "<a x='1' x='2'/>", "error: xml: repeated attribute"},
      {"empty", "", "error: xml: no root element"},
      {"a control character in a name", std::string("<a\x01b/>"),
       "error: xml: attributes must be separated by white space"},
      {"a prefix undone", "<a xmlns:p=\"\"/>", "error: xml: a prefix bound to no namespace"},
  };
  // A std::function, since the lambda calls itself through the captured reference. A leaf is
  // written without parentheses. With prefix x bound to u1 on a and to u2 on its child b, the
  // result is "{u1}a({u2}b,{u1}c)": the inner binding ends with b and c sees the outer one again.
  std::function<std::string(const XMLElement&)> shape = [&](const XMLElement& e) {
    std::string s = "{" + e.space + "}" + e.name;
    if (e.children.empty()) return s;
    s += "(";
    for (std::size_t i = 0; i < e.children.size(); ++i) s += (i ? "," : "") + shape(e.children[i]);
    return s + ")";
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto doc = readXML(tc.text);
    // A refusal is compared by its full message, so rewording an error in the reader means
    // changing the table.
    EXPECT_EQ(doc ? shape(*doc) : "error: " + doc.error().message(), tc.shape);
  }
  std::string deep;
  // The root counts as a level: exactly kMaxXMLDepth nested elements must parse, and the one
  // wrapped around them below must tip it over. Both texts are well formed, so depth is the only
  // thing that can fail.
  for (std::size_t i = 0; i < kMaxXMLDepth; ++i) deep += "<a>";
  for (std::size_t i = 0; i < kMaxXMLDepth; ++i) deep += "</a>";
  EXPECT_TRUE(readXML(deep)) << "as deep as allowed";
  EXPECT_FALSE(readXML("<a>" + deep + "</a>")) << "one deeper";
}

}  // namespace
}  // namespace netdrift::serve
