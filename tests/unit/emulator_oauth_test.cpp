// The OAuth side: the authorization page and approval, and the token endpoint's single-use
// codes and refresh tokens.
#include "emulator_fixture.h"

namespace netdrift::emulator {
namespace {

using OAuthTest = EmulatorTest;

// Fills in the demo client's identity around the grant fields a test passes. A client_secret
// already in `extra` is kept, which is how the wrong-secret case gets its own through. client_id
// is overwritten without asking, so the unknown-client case has to spell out its whole query by
// hand.
base::Values tokenQuery(base::Values extra) {
  extra["client_id"] = {"demo-app"};
  if (!extra.count("client_secret")) extra["client_secret"] = {"demo-secret"};
  return extra;
}

// The parameter `key` of the query of `url`.
std::string queryParam(const std::string& url, const std::string& key) {
  // Everything after the first '?' is parsed. A URL without a query, a missing key and a key with
  // an empty value all come back as "", so callers can't tell these three apart.
  size_t q = url.find('?');
  if (q == std::string::npos) return "";
  auto v = base::parseQuery(url.substr(q + 1));
  // Counting first keeps front() from being called on the empty list that indexing a missing key
  // would create.
  return v.count(key) ? v[key].front() : "";
}

// The code comes straight from the emulator, without the authorization page, so this test covers
// the exchange alone.
TEST_F(OAuthTest, CodeIsSingleUse) {
  std::string code = emu->issueCode("oob");
  // The same query is sent twice below. Nothing differs between the two calls but the spent code,
  // so that alone can explain the second answer.
  auto q = tokenQuery({{"grant_type", {"authorization_code"}}, {"code", {code}}, {"redirect_uri", {"oob"}}});
  Reply first = send("GET", "/oauth/2.0/token?" + base::encodeValues(q));
  ASSERT_EQ(first.status, 200) << first.status;
  auto j = first.json();
  EXPECT_EQ(j["scope"], "basic netdisk");
  // 2592000 seconds is 30 days (30 * 86400), the same span by which APIAnswersTokenErrors moves
  // the clock to expire a token.
  EXPECT_EQ(j["expires_in"], 2592000);
  std::string access = j["access_token"].get<std::string>();
  EXPECT_TRUE(emu->accessTokenValid(access));
  EXPECT_TRUE(emu->refreshTokenValid(j["refresh_token"].get<std::string>()));

  Reply second = send("GET", "/oauth/2.0/token?" + base::encodeValues(q));
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.json()["error"], "invalid_grant");
}

TEST_F(OAuthTest, TokenEndpointRefusals) {
  struct Case {
    std::string why;
    base::Values query;
    int status;
    std::string error;
  };
  // Issued for a callback URI, so that the case redeeming it with "oob" fails on the mismatch and
  // not on an unknown code.
  std::string code = emu->issueCode("http://127.0.0.1:9/cb");
  // The first two cases carry the valid refresh token, so their 401 can come from the client check
  // alone. The later ones identify the client properly and must get as far as a 400 about the
  // grant itself.
  const std::vector<Case> cases = {
      {"wrong secret",
       tokenQuery(
           {{"grant_type", {"refresh_token"}}, {"refresh_token", {tok.refreshToken}}, {"client_secret", {"nope"}}}),
       401, "invalid_client"},
      {"unknown client",
       {{"grant_type", {"refresh_token"}},
        {"refresh_token", {tok.refreshToken}},
        {"client_id", {"x"}},
        {"client_secret", {"demo-secret"}}},
       401,
       "invalid_client"},
      {"unknown refresh token", tokenQuery({{"grant_type", {"refresh_token"}}, {"refresh_token", {"122.nope"}}}), 400,
       "invalid_grant"},
      // Spends the code, so it must come before nothing else that needs it.
      {"code with another redirect_uri",
       tokenQuery({{"grant_type", {"authorization_code"}}, {"code", {code}}, {"redirect_uri", {"oob"}}}), 400,
       "invalid_grant"},
      {"unknown grant type", tokenQuery({{"grant_type", {"password"}}}), 400, "unsupported_grant_type"},
      {"no grant type", tokenQuery({}), 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Reply r = send("GET", "/oauth/2.0/token?" + base::encodeValues(c.query));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["error"], c.error);
    EXPECT_FALSE(r.json()["error_description"].get<std::string>().empty());
  }
  // This token was presented twice above with bad client credentials. It has to survive that, or a
  // misconfigured client would lose its login.
  EXPECT_TRUE(emu->refreshTokenValid(tok.refreshToken)) << "refused calls spend nothing";
}

TEST_F(OAuthTest, RefreshIsSingleUseAndRetiresTheOldAccessToken) {
  // Built while tok still holds the first refresh token and never rebuilt, so the second send
  // below replays exactly the token that was spent.
  auto q = tokenQuery({{"grant_type", {"refresh_token"}}, {"refresh_token", {tok.refreshToken}}});
  Reply first = send("GET", "/oauth/2.0/token?" + base::encodeValues(q));
  ASSERT_EQ(first.status, 200);
  std::string newAccess = first.json()["access_token"].get<std::string>();
  EXPECT_TRUE(newAccess != tok.accessToken);  // (tokens are never printed)
  EXPECT_FALSE(emu->refreshTokenValid(tok.refreshToken));

  // tok.accessToken hasn't been replaced yet, so this call still goes out with the token from
  // before the refresh. The assignment further down switches api() to the new one.
  Reply old = api("GET", "/api/quota", {});
  EXPECT_EQ(old.errnum(), -6) << "the old access token is gone";

  Reply again = send("GET", "/oauth/2.0/token?" + base::encodeValues(q));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "invalid_grant");

  tok.accessToken = newAccess;
  EXPECT_EQ(api("GET", "/api/quota", {}).errnum(), 0);
}

// A token the emulator knows but whose time is over answers 111; one it never issued or has
// revoked answers -6. A client can tell from this whether refreshing makes sense.
TEST_F(OAuthTest, APIAnswersTokenErrors) {
  struct Case {
    std::string why;
    // Gets the fixture itself, since some cases swap the token in tok and others change the
    // emulator's state.
    std::function<void(OAuthTest&)> setup;
    int errnum;
  };
  const std::vector<Case> cases = {
      {"expired", [](OAuthTest& t) { t.tok = t.emu->issueTokens(true); }, 111},
      {"expired by the clock", [](OAuthTest& t) { t.emu->advanceClock(std::chrono::seconds(2592000)); }, 111},
      {"unknown", [](OAuthTest& t) { t.tok.accessToken = "121.unknown"; }, -6},
      {"revoked", [](OAuthTest& t) { t.emu->revokeTokens(); }, -6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Revoked tokens and a moved clock belong to the running emulator, so every case starts from a
    // new one and can't inherit the state of the case before.
    restart({});
    c.setup(*this);
    for (std::string endpoint : {"/api/quota", "/rest/2.0/xpan/nas?method=uinfo", "/rest/2.0/xpan/file?method=list"}) {
      // api() takes path and query apart. With no '?' find gives npos, and substr(0, npos) is the
      // whole endpoint.
      std::string path = endpoint.substr(0, endpoint.find('?'));
      base::Values q = endpoint.find('?') == std::string::npos
                           ? base::Values{}
                           : base::parseQuery(endpoint.substr(endpoint.find('?') + 1));
      Reply r = api("GET", path, q);
      // API errors travel in the body's errnum under HTTP 200, unlike the token endpoint, which
      // answers 400 or 401.
      EXPECT_EQ(r.status, 200) << endpoint;
      EXPECT_EQ(r.errnum(), c.errnum) << endpoint << ": " << r.body;
    }
  }
}

TEST_F(OAuthTest, AuthorizePageAsksForApproval) {
  std::string redirect = base + "/cb";
  base::Values q{{"response_type", {"code"}},  {"client_id", {"demo-app"}}, {"redirect_uri", {redirect}},
                 {"scope", {"basic,netdisk"}}, {"state", {"s1"}},           {"display", {"page"}}};
  Reply page = send("GET", "/oauth/2.0/authorize?" + base::encodeValues(q));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<form"), std::string::npos);
  EXPECT_NE(page.body.find("/oauth/2.0/authorize/approve"), std::string::npos);

  // The approval form's submission; the redirect lands on the emulator itself, so the final URL
  // shows what the browser was sent to.
  base::Values form = q;
  // The form repeats all the fields of the page's query and adds the decision, so the approval can
  // be answered from the submission itself.
  form["decision"] = {"approve"};
  Reply approved = send("POST", "/oauth/2.0/authorize/approve", form);
  // rfind with position 0 tests for a prefix: it can match at the very start or not at all.
  EXPECT_EQ(approved.effectiveURL.rfind(redirect + "?", 0), 0u);
  EXPECT_EQ(queryParam(approved.effectiveURL, "state"), "s1");
  std::string code = queryParam(approved.effectiveURL, "code");
  ASSERT_FALSE(code.empty());
  // The exchange must name the redirect URI the code was issued for; another one is refused, as
  // TokenEndpointRefusals shows.
  Reply t = send("GET", "/oauth/2.0/token?" + base::encodeValues(tokenQuery({{"grant_type", {"authorization_code"}},
                                                                             {"code", {code}},
                                                                             {"redirect_uri", {redirect}}})));
  EXPECT_EQ(t.status, 200) << t.body;

  // Only the decision changes, so the missing code and the error are the work of the denial.
  form["decision"] = {"deny"};
  Reply denied = send("POST", "/oauth/2.0/authorize/approve", form);
  EXPECT_EQ(queryParam(denied.effectiveURL, "error"), "access_denied");
  EXPECT_TRUE(queryParam(denied.effectiveURL, "code").empty());
}

TEST_F(OAuthTest, AuthorizeVariants) {
  Options o;
  o.autoApprove = true;
  restart(o);
  // encodeValues escapes the redirect URI, so one with a query of its own, such as "/cb?keep=1",
  // stays a single parameter here.
  auto url = [&](const std::string& client, const std::string& redirect) {
    return "/oauth/2.0/authorize?" + base::encodeValues({{"response_type", {"code"}},
                                                         {"client_id", {client}},
                                                         {"redirect_uri", {redirect}},
                                                         {"scope", {"basic,netdisk"}},
                                                         {"state", {"xyz"}}});
  };
  // The redirect URI already has a '?', so the code has to be joined with '&'. A second '?' would
  // leave it inside the value of keep, and both checks below would fail.
  Reply direct = send("GET", url("demo-app", base + "/cb?keep=1"));
  EXPECT_EQ(queryParam(direct.effectiveURL, "keep"), "1") << "the redirect URI's own query stays";
  EXPECT_FALSE(queryParam(direct.effectiveURL, "code").empty()) << "auto-approve redirects at once";

  Reply oob = send("GET", url("demo-app", "oob"));
  EXPECT_EQ(oob.status, 200);
  size_t at = oob.body.find("<code id=code>");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of "<code id=code>": the text starts at `at + 14` and runs up to the closing
  // tag. With "oob" there is no redirect, so the page is the one place to read the code from.
  std::string code = oob.body.substr(at + 14, oob.body.find("</code>", at) - at - 14);
  Reply t = send("GET", "/oauth/2.0/token?" + base::encodeValues(tokenQuery({{"grant_type", {"authorization_code"}},
                                                                             {"code", {code}},
                                                                             {"redirect_uri", {"oob"}}})));
  EXPECT_EQ(t.status, 200) << t.body;

  // Even with auto-approve on, an unknown client gets an error page with status 400 and no code.
  Reply unknown = send("GET", url("someone-else", "oob"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find("invalid_client"), std::string::npos);
}

}  // namespace
}  // namespace netdrift::emulator
