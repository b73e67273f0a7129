#include <gtest/gtest.h>

#include <string>

#include "base/url.h"

namespace netdrift::base {
namespace {

TEST(URL, ParseRefusesWhatIsNotAnAddress) {
  struct Case {
    std::string text;
    const char* error;  // null: accepted
    const char* why;
  } cases[] = {
      {"https://pan.baidu.com/rest/2.0/xpan/file?method=list", nullptr, "a service address"},
      {"http://127.0.0.1:53682", nullptr, "no path"},
      {"http://[::1]:9/a/../b?x#y", nullptr, "IPv6, dot segments, query and fragment"},
      {"x-any+scheme.1://h/p", nullptr, "any scheme"},
      {"d", R"(parse "d": missing protocol scheme)", "a word"},
      {"/dl?sign=s", R"(parse "/dl": missing protocol scheme)", "a reference"},
      {"http:/h/p", R"(parse "http:/h/p": missing "//" after "http:")", "one slash, which libcurl would take"},
      {"http:h", R"(parse "http:h": missing "//" after "http:")", "none"},
      {"http:///h/p", R"(parse "http:///h/p": missing host)", "three slashes, which libcurl would take"},
      {"http://h:99999/", R"(parse "http://h:99999/": invalid port ":99999" after host)", "port out of range"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)", "port not a number"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)", "unclosed IPv6 literal"},
      {"http://[zz]/", R"(parse "http://[zz]/": invalid IPv6 address)", "not an IPv6 address"},
      {"http://a b/", R"(parse "http://a b/": invalid host name "a b")", "a space in the host"},
      {"http://h/a b", R"(parse "http://h/a b": invalid character in path)", "a space in the path"},
      {"http://h/a\x01", R"(parse "http://h/a\x01": net/url: invalid control character in URL)", "a control byte"},
      {std::string("http://h/a\0b", 12), R"(parse "http://h/a\x00b": net/url: invalid control character in URL)",
       "a NUL byte, which must not cut the text short"},
      {"http://h:port/x?access_token=tkn#f", R"(parse "http://h:port/x": invalid port ":port" after host)",
       "no query or fragment in the text of the error"},
      {"http://u:pw@h:port/", R"(parse "http://u:***@h:port/": invalid port ":port" after host)", "no password either"},
  };
  for (const auto& c : cases) {
    auto u = URL::parse(c.text);
    if (!c.error) {
      EXPECT_TRUE(u) << c.why << ": " << u.error().message();
    } else {
      EXPECT_EQ(u ? "" : u.error().message(), c.error) << c.why;
    }
  }
}

TEST(URL, PartsAsLibcurlHoldsThem) {
  auto u = URL::parse("HTTP://u:p%40w@Host:8080/a/../b%2F?q=1+2&r=%7e#frag");
  ASSERT_TRUE(u) << u.error().message();
  struct Case {
    URL::Part part;
    const char* want;
  } cases[] = {
      {URL::Part::Scheme, "http"},       {URL::Part::User, "u"},        {URL::Part::Password, "p%40w"},
      {URL::Part::Host, "Host"},         {URL::Part::Port, "8080"},     {URL::Part::Path, "/a/../b%2F"},
      {URL::Part::Query, "q=1+2&r=%7e"}, {URL::Part::Fragment, "frag"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(u->has(c.part)) << c.want;
    EXPECT_EQ(u->get(c.part).value_or("<error>"), c.want);
  }

  auto bare = URL::parse("http://127.1");
  ASSERT_TRUE(bare);
  for (auto part : {URL::Part::User, URL::Part::Password, URL::Part::Port, URL::Part::Query, URL::Part::Fragment}) {
    EXPECT_FALSE(bare->has(part));
    EXPECT_EQ(bare->get(part).value_or("<error>"), "") << "a missing part reads as empty";
  }
  EXPECT_EQ(bare->get(URL::Part::Host).value_or(""), "127.0.0.1") << "libcurl's usual form of a numeric host";
  EXPECT_EQ(bare->get(URL::Part::Path).value_or(""), "/");
}

TEST(URL, SetReplacesAndRemovesParts) {
  auto u = URL::parse("https://h/p?old=1#f");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->set(URL::Part::Query, "a=1&b=c+d"));
  ASSERT_TRUE(u->set(URL::Part::Fragment, ""));
  EXPECT_EQ(u->text().value_or(""), "https://h/p?a=1&b=c+d");
  ASSERT_TRUE(u->set(URL::Part::Query, ""));
  EXPECT_FALSE(u->has(URL::Part::Query));
  EXPECT_EQ(u->text().value_or(""), "https://h/p");
  EXPECT_FALSE(u->set(URL::Part::Port, "port")) << "libcurl's refusal comes back as an error";
  EXPECT_FALSE(u->set(URL::Part::Host, "a b"));
  EXPECT_EQ(u->text().value_or(""), "https://h/p") << "a refused value changes nothing";
}

TEST(URL, OriginNamesTheServer) {
  struct Case {
    const char* text;
    const char* origin;
  } cases[] = {
      {"https://Pan.Baidu.com/rest?x=1", "https://pan.baidu.com:443"},
      {"HTTP://H:80/a", "http://h:80"},
      {"http://h/b", "http://h:80"},
      {"http://u:p@127.0.0.1:8/x", "http://127.0.0.1:8"},
      {"http://[::1]:9", "http://[::1]:9"},
  };
  for (const auto& c : cases) {
    auto u = URL::parse(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->origin(), c.origin) << c.text;
  }
}

TEST(SplitURL, PiecesOfTheTextAsWritten) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* userinfo;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
    const char* head;
    bool hasQuery, hasFragment;
  } cases[] = {
      {"HTTP://u:p@w@H:8/a/../b?x=1?y#f#g", "HTTP", "u:p@w", "H:8", "/a/../b", "x=1?y", "f#g",
       "HTTP://u:p@w@H:8/a/../b", true, true},
      {"http://h", "http", "", "h", "", "", "", "http://h", false, false},
      {"http://h?#", "http", "", "h", "", "", "", "http://h", true, true},
      {"http://h/a@b:c", "http", "", "h", "/a@b:c", "", "", "http://h/a@b:c", false, false},
      {"oob", "", "", "", "oob", "", "", "oob", false, false},
      {"?code=x#f", "", "", "", "", "code=x", "f", "", true, true},
      {"1http://x", "", "", "", "1http://x", "", "", "1http://x", false, false},
      {"//h/p", "", "", "h", "/p", "", "", "//h/p", false, false},
  };
  for (const auto& c : cases) {
    URLText t = splitURL(c.text);
    EXPECT_EQ(t.scheme, c.scheme) << c.text;
    EXPECT_EQ(t.userinfo, c.userinfo) << c.text;
    EXPECT_EQ(t.host, c.host) << c.text;
    EXPECT_EQ(t.path, c.path) << c.text;
    EXPECT_EQ(t.query, c.query) << c.text;
    EXPECT_EQ(t.fragment, c.fragment) << c.text;
    EXPECT_EQ(t.head, c.head) << c.text;
    EXPECT_EQ(t.hasQuery, c.hasQuery) << c.text;
    EXPECT_EQ(t.hasFragment, c.hasFragment) << c.text;
  }
}

TEST(SplitHostPort, HostAndPort) {
  struct Case {
    const char* hostPort;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:53682", "127.0.0.1", "53682"},
      {"h", "h", ""},
      {"[::1]:9", "::1", "9"},
      {"[::1]", "::1", ""},
      {"[::1", "[::1", ""},
      {"h:", "h", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [host, port] = splitHostPort(c.hostPort);
    EXPECT_EQ(host, c.host) << c.hostPort;
    EXPECT_EQ(port, c.port) << c.hostPort;
  }
}

TEST(IsLoopbackHost, OnlyThisMachine) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"[::1]", true},
      {"128.0.0.1", false},
      {"126.0.0.1", false},
      {"127.0.0.1.example.com", false},
      {"[::2]", false},
      {"::1", false},
      {"localhost.", false},
      {"", false},
      {"[::ffff:127.0.0.1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(UnescapeURL, DecodesOrNamesTheBadEscape) {
  struct Case {
    const char* in;
    bool plusAsSpace;
    const char* out;  // null: an error
    const char* error;
  } cases[] = {
      {"/a%20b%2F%c3%bc", false, "/a b/\xc3\xbc", nullptr},
      {"a+b", false, "a+b", nullptr},
      {"a+b", true, "a b", nullptr},
      {"%zz", false, nullptr, R"(invalid URL escape "%zz")"},
      {"ab%4", false, nullptr, R"(invalid URL escape "%4")"},
      {"ab%", false, nullptr, R"(invalid URL escape "%")"},
  };
  for (const auto& c : cases) {
    auto got = unescapeURL(c.in, c.plusAsSpace);
    if (c.out) {
      EXPECT_EQ(got.value_or("<error>"), c.out) << c.in;
    } else {
      EXPECT_EQ(got ? "" : got.error().message(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace netdrift::base
