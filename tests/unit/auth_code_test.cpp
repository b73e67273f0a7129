// The pure pieces of authorization: the state, the pasted code, the redirect URI's parsing and
// the two Client operations that build the page's address and exchange the code.
#include <gtest/gtest.h>

#include <set>

#include "auth/auth.h"
#include "auth/url.h"
#include "support/scripted_server.h"

namespace auth = netdrift::auth;
namespace baidu = netdrift::baidu;
namespace base = netdrift::base;
using netdrift::testing::ScriptedAnswer;
using netdrift::testing::ScriptedServer;

namespace {

// The ExchangeCode test spells this value out again in the query it expects, so the two must
// change together.
constexpr const char* kSecret = "fake-app-secret-0002";

std::shared_ptr<baidu::Client> newClient(const std::string& oauthBase, baidu::TokenSaver saver = nullptr) {
  netdrift::config::Config cfg;
  // The space in the ID has to come out as a plus sign, so the addresses expected below contain
  // app+id.
  cfg.clientID = "app id";
  cfg.clientSecret = kSecret;
  cfg.oauthBase = oauthBase;
  cfg.applyDefaults();
  std::vector<baidu::Option> options;
  // Without a saver the option is left out altogether, rather than passed with a null function.
  if (saver) options.push_back(baidu::withTokenSaver(std::move(saver)));
  return baidu::Client::create(cfg, options);
}

}  // namespace

TEST(RandomState, IsFortyEightLowerCaseHexDigitsAndNewEachTime) {
  std::set<std::string> seen;
  // 48 hex digits can hold 192 bits, so a repeat by chance within 50 draws is out of the question;
  // a set smaller than 50 means that the state is not random.
  for (int i = 0; i < 50; ++i) {
    auto s = auth::randomState();
    // ASSERT leaves the test at once, which has to happen before the value is dereferenced below.
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->size(), 48u);
    for (char c : *s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *s;
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Taken together, the rows fix an order: trim the text, take the first code parameter, decoded, if
// it is not empty, otherwise take the whole text, and only then look for white space. That is why
// a+b inside an address is refused although the pasted text itself has no space.
TEST(ParseAuthorizationCode, FindsTheCodeInWhatUsersPaste) {
  // Each row sets either code or error and leaves the other null; the loop below picks its branch
  // by code.
  struct Case {
    const char* text;
    const char* code;   // expected code, or null for an error
    const char* error;  // expected error text
    const char* why;
  } cases[] = {
      {"C0de-1", "C0de-1", nullptr, "the bare code"},
      {"  C0de-1 \r\n", "C0de-1", nullptr, "surrounding white space and the line feed"},
      {"http://127.0.0.1:53682/callback?code=C0de-1&state=abc", "C0de-1", nullptr, "the whole callback address"},
      {"http://127.0.0.1:53682/callback?state=abc&code=a%2Fb%3D", "a/b=", nullptr, "escapes are decoded"},
      {"http://127.0.0.1:53682/callback?code=a+b", nullptr, "authorization code contains whitespace",
       "a space decoded from the address is inner white space too"},
      {"?code=C0de-1", "C0de-1", nullptr, "only a query"},
      {"code=C0de-1", "code=C0de-1", nullptr, "without the question mark the text is the code"},
      {"http://x/cb?code=&state=s", "http://x/cb?code=&state=s", nullptr, "an empty code parameter is no code"},
      {"http://x/cb?code=first&code=second", "first", nullptr, "the first of several values"},
      {"http://x/cb?code=C#frag", "C", nullptr, "a fragment is not part of the query"},
      {"", nullptr, "authorization code is empty", "nothing pasted"},
      {" \t \n", nullptr, "authorization code is empty", "only white space"},
      {"two words", nullptr, "authorization code contains whitespace", "inner space"},
      {"a\tb", nullptr, "authorization code contains whitespace", "inner tab"},
      {"a\rb", nullptr, "authorization code contains whitespace", "inner carriage return"},
  };
  for (const auto& tc : cases) {
    auto got = auth::parseAuthorizationCode(tc.text);
    if (tc.code) {
      ASSERT_TRUE(got) << tc.why << ": " << got.error().message();
      EXPECT_EQ(*got, tc.code) << tc.why;
    } else {
      ASSERT_FALSE(got) << tc.why;
      EXPECT_EQ(got.error().message(), tc.error) << tc.why;
    }
  }
}

// The flow listens on the host part as written and serves the path as written (decoded), so
// nothing here may be normalised: another spelling of 127.0.0.1 is another host.
TEST(ParseURL, SplitsRedirectURIs) {
  // The host keeps its port and brackets but loses the user part, while hostname() drops the
  // brackets as well: [::1]:9 gives ::1 and 9. The port is compared as text, so 053682 keeps its
  // leading zero. The path is decoded but the query is not: a%2Fb?x=%2F gives the path /a/b and
  // the query x=%2F. The scheme alone is put in lower case.
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
  } cases[] = {
      {"http://127.0.0.1:53682/callback", "http", "127.0.0.1:53682", "127.0.0.1", "53682", "/callback", ""},
      {"HTTP://127.0.0.1:1/a%20b/?x=1", "http", "127.0.0.1:1", "127.0.0.1", "1", "/a b/", "x=1"},
      {"http://user@127.0.0.1:8/cb", "http", "127.0.0.1:8", "127.0.0.1", "8", "/cb", ""},
      {"http://127.0.0.1:9", "http", "127.0.0.1:9", "127.0.0.1", "9", "", ""},
      {"http://[::1]:9/cb", "http", "[::1]:9", "::1", "9", "/cb", ""},
      {"http://[::1]/cb", "http", "[::1]", "::1", "", "/cb", ""},
      {"http://127.0.0.1/cb", "http", "127.0.0.1", "127.0.0.1", "", "/cb", ""},
      {"http://127.1:5/cb", "http", "127.1:5", "127.1", "5", "/cb", ""},
      {"http://127.0.0.1:053682/cb", "http", "127.0.0.1:053682", "127.0.0.1", "053682", "/cb", ""},
      {"http://Localhost:5/a/../cb/", "http", "Localhost:5", "Localhost", "5", "/a/../cb/", ""},
      {"http://127.0.0.1:5/a%2Fb?x=%2F#f", "http", "127.0.0.1:5", "127.0.0.1", "5", "/a/b", "x=%2F"},
      {"oob", "", "", "", "", "oob", ""},
      {"?code=x", "", "", "", "", "", "code=x"},
      {"/cb?code=x#f", "", "", "", "", "/cb", "code=x"},
  };
  for (const auto& tc : cases) {
    auto u = auth::parseURL(tc.text);
    // The first address that is refused ends the whole test, so later rows are not tried; the text
    // in the message tells which row it was.
    ASSERT_TRUE(u) << tc.text << ": " << u.error().message();
    EXPECT_EQ(u->scheme, tc.scheme) << tc.text;
    EXPECT_EQ(u->host, tc.host) << tc.text;
    EXPECT_EQ(u->hostname(), tc.hostname) << tc.text;
    EXPECT_EQ(u->port(), tc.port) << tc.text;
    EXPECT_EQ(u->path, tc.path) << tc.text;
    EXPECT_EQ(u->rawQuery, tc.query) << tc.text;
  }
}

TEST(ParseURL, RefusesMalformedAddresses) {
  // Messages are compared whole, including the quoted address. In the control character row the
  // input holds a real line feed, while the expected raw string holds a backslash and an n, so the
  // message has to escape what it quotes. Port 70000 is refused because ports end at 65535, and
  // 1http:x because a scheme cannot start with a digit, which leaves a path segment with a colon
  // in it.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"http://127.0.0.1:port/cb", R"(parse "http://127.0.0.1:port/cb": invalid port ":port" after host)"},
      {"http://[::1/cb", R"(parse "http://[::1/cb": missing ']' in host)"},
      {"http://127.0.0.1:1/%zz", R"(parse "http://127.0.0.1:1/%zz": invalid URL escape "%zz")"},
      {"://127.0.0.1/cb", R"(parse "://127.0.0.1/cb": missing protocol scheme)"},
      {"http://127.0.0.1:1/c\nb", R"(parse "http://127.0.0.1:1/c\nb": net/url: invalid control character in URL)"},
      {"1http:x", R"(parse "1http:x": first path segment in URL cannot contain colon)"},
      {"http://a b/", R"(parse "http://a b/": invalid host name "a b")"},
      {"http://127.0.0.1:70000/cb", R"(parse "http://127.0.0.1:70000/cb": invalid port ":70000" after host)"},
      {"http:/127.0.0.1:5/cb", R"(parse "http:/127.0.0.1:5/cb": missing "//" after "http:")"},
      {"http:///cb", R"(parse "http:///cb": missing host)"},
  };
  for (const auto& tc : cases) {
    auto u = auth::parseURL(tc.text);
    // error() may only be read from a failed result, so this check has to stop the test first.
    ASSERT_FALSE(u) << tc.text;
    EXPECT_EQ(u.error().message(), tc.error);
  }
}

TEST(AuthorizationURL, SortsAndEscapesTheParameters) {
  // No server is started here, since the test looks only at the string that is built.
  auto client = newClient("http://127.0.0.1:9");
  // The whole string is compared, so the alphabetical order of the parameters counts as much as
  // the escaping: colon, slash and comma become %3A, %2F and %2C, and a space becomes a plus sign.
  EXPECT_EQ(client->authorizationURL("http://127.0.0.1:53682/callback", "ab12"),
            "http://127.0.0.1:9/oauth/2.0/authorize?client_id=app+id"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback&response_type=code&scope=basic%2Cnetdisk"
            "&state=ab12");
  EXPECT_EQ(client->authorizationURL("oob", ""),
            "http://127.0.0.1:9/oauth/2.0/authorize?client_id=app+id&redirect_uri=oob&response_type=code"
            "&scope=basic%2Cnetdisk")
      << "no state parameter at all when the state is empty";
}

TEST(ExchangeCode, SendsTheGrantAndHandsTheTokensToTheSaver) {
  // Declared before the client, the server is destroyed after it and so is there for the client's
  // whole life.
  ScriptedServer oauth;
  oauth.json(
      "GET", "/oauth/2.0/token",
      R"({"access_token":"fake-access-9","refresh_token":"fake-refresh-9","expires_in":3600,"scope":"basic netdisk"})");
  // The saver below holds a reference to this vector, so it too must be declared before the
  // client.
  std::vector<baidu::Token> saved;
  auto client = newClient(oauth.baseURL(), [&](const baidu::Token& t, const base::Time&) {
    saved.push_back(t);
    // A default Status means success; the failure test further down returns base::fail instead.
    return base::Status{};
  });
  auto token = client->exchangeCode(base::Context::background(), "the code", "oob");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(client->token(), "fake-access-9") << "the token is in force";
  // Exactly one save is expected, and the check must stop the test before saved[0] is read from an
  // empty vector.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].refreshToken, "fake-refresh-9");
  EXPECT_EQ(saved[0].expiresIn, 3600);

  auto reqs = oauth.requestsTo("/oauth/2.0/token");
  // A single request also shows that the code is sent once, with no second attempt.
  ASSERT_EQ(reqs.size(), 1u);
  // The grant travels in the query of a GET, sorted by name like the authorization address, and
  // the space in "the code" arrives as a plus sign.
  EXPECT_EQ(reqs[0].rawQuery,
            "client_id=app+id&client_secret=fake-app-secret-0002&code=the+code&grant_type=authorization_code"
            "&redirect_uri=oob");
}

TEST(ExchangeCode, FailuresComeBackUnchanged) {
  // The two rows fail at different stages. In the first, the endpoint answers 400 and the expected
  // message is put together from both JSON fields. In the second, the endpoint grants the tokens
  // but storing them fails, and the saver's own message must come back with nothing added.
  struct Case {
    const char* why;
    int status;
    const char* body;
    bool saverFails;
    const char* error;
  } cases[] = {
      {"the endpoint refuses the code", 400,
       R"({"error":"invalid_grant","error_description":"Invalid authorization code"})", false,
       "OAuth error invalid_grant: Invalid authorization code"},
      {"the saver cannot write the file", 200, R"({"access_token":"fake-a","refresh_token":"fake-r","expires_in":60})",
       true, "write config: disk full"},
  };
  for (const auto& tc : cases) {
    // A new server for each row keeps the answers apart: a second call on the same route would
    // only queue behind the first row's answer, which would be served once more.
    ScriptedServer oauth;
    ScriptedAnswer a;
    a.status = tc.status;
    a.body = tc.body;
    oauth.script("GET", "/oauth/2.0/token", {a});
    // The return type is written out because the two return statements, base::fail and empty
    // braces, give the compiler no common type to deduce.
    auto client = newClient(oauth.baseURL(), [&](const baidu::Token&, const base::Time&) -> base::Status {
      if (tc.saverFails) return base::fail("write config: disk full");
      return {};
    });
    auto token = client->exchangeCode(base::Context::background(), "c", "oob");
    // In the second row this means that a token which could not be saved counts as a failed
    // exchange, even though the endpoint issued it.
    ASSERT_FALSE(token) << tc.why;
    EXPECT_EQ(token.error().message(), tc.error) << tc.why;
  }
}
