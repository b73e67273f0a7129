// `netdrift auth` run as a process against the emulator: the callback flow driven the way a
// browser drives it (by our HTTP client, by a stand-in opener and by a real headless Chromium),
// the pasted-code flow, and the ways both fail without touching the configuration file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http.h"
#include "e2e/harness.h"
#include "support/eventually.h"
#include "support/ports.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace base = netdrift::base;
using netdrift::testing::E2E;
using netdrift::testing::E2EOptions;
using netdrift::testing::Process;
using netdrift::testing::ProcessOptions;
using netdrift::testing::ProcessResult;
using netdrift::testing::readFile;
using netdrift::testing::writeFile;

namespace {

// The callback and opener tests compare the whole page with this text, markup included. The
// Chromium test looks for the sentence alone, because --dump-dom prints the browser's own
// rendering of the document.
const std::string kSuccessPage =
    "<!doctype html><meta charset=utf-8><title>netdrift</title><p>授权成功，可以关闭此页面。</p>";
const std::string kPrompt = "请在浏览器中授权：";

// A status of 0 means that no response came at all. AnInterruptEndsTheWait relies on it to see
// that the callback port is closed.
struct Answer {
  int status = 0;
  std::string body;
};

// Redirects are followed inside the client, so a GET of the authorize address can come back as the
// callback server's page. A failed send yields a default Answer instead of failing the test. A
// body that cannot be read stays empty while the status is kept.
Answer request(const std::string& method, const std::string& url, const std::string& form = "") {
  base::HTTPRequest req;
  req.method = method;
  req.url = url;
  if (!form.empty()) {
    req.bodyData = form;
    req.bodyLength = static_cast<std::int64_t>(form.size());
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  auto resp = base::HTTPClient::shared().send(base::Context::background(), req);
  Answer a;
  if (!resp) return a;
  a.status = (*resp)->status();
  auto body = (*resp)->readAll(1 << 20);
  if (body) a.body = *body;
  return a;
}

std::string queryValue(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  auto values = base::parseQuery(url.substr(q + 1));
  return values.count(key) && !values[key].empty() ? values[key][0] : "";
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: a regular file's
// 0100600 becomes 0600. A file that cannot be examined gives 0, which fails the comparison with
// 0600.
unsigned mode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// With `autoApprove` a GET of the authorize address leads straight to the callback; without it the
// emulator answers with the approval form and waits for a decision to be posted.
E2EOptions freshHome(bool autoApprove = true) {
  E2EOptions o;
  o.withTokens = false;
  o.emulator.autoApprove = autoApprove;
  return o;
}

// A fresh HOME configured the way a new user does it: `config` with the key, the secret, the
// emulator's endpoints and a redirect URI on a free port.
class AuthCommand : public ::testing::Test {
 protected:
  // The emulator's options go in with the construction of `e2e_`, so a derived fixture chooses the
  // approval mode through this argument.
  explicit AuthCommand(bool autoApprove = true) : e2e_(freshHome(autoApprove)) {}

  // May be called again within a test: each call replaces `redirect_` and `configured_` together,
  // so later checks refer to the latest configuration. A failed ASSERT leaves this function but
  // not the calling test.
  void configure(const std::string& redirect = "", const std::vector<std::string>& extra = {}) {
    redirect_ = redirect.empty() ? fmt::format("http://127.0.0.1:{}/callback", netdrift::testing::freeLoopbackPort())
                                 : redirect;
    const std::string base = e2e_.emu().baseURL();
    std::vector<std::string> args{
        "config", "--client-id",   "demo-app", "--client-secret", "demo-secret", "--api-base", base, "--oauth-base",
        base,     "--upload-base", base,       "--redirect-uri",  redirect_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = e2e_.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The baseline for expectFileUntouched, read back after `config` has written it;
    // PastedCodeFlow also restores the file from it.
    configured_ = e2e_.readConfig();
  }

  // Starts `auth` and returns the printed address.
  std::string startAuth(std::vector<std::string> extra = {"--no-open"}) {
    std::vector<std::string> args{"auth"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = e2e_.start(args);
    // Both lines read here are taken out of the process's output, so a later wait() returns what
    // was printed after them. The first line gets the longer limit because it includes the start
    // of the process.
    std::string first = proc_->readLine(60s);
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void.
    EXPECT_EQ(first, kPrompt);
    return proc_->readLine(10s);
  }

  // The emulator judges the saved tokens, so a well-formed string it did not issue would fail
  // here. The client secret and redirect URI are checked too, because `auth` rewrites a file that
  // `config` filled. The output checked for leaks lacks the two lines startAuth has already read.
  void expectTokensSaved(const ProcessResult& r) {
    ASSERT_EQ(r.status, 0) << r.err;
    auto saved = nlohmann::json::parse(e2e_.readConfig());
    std::string access = saved.value("access_token", ""), refresh = saved.value("refresh_token", "");
    EXPECT_TRUE(e2e_.emu().accessTokenValid(access)) << "a valid access token was saved";
    EXPECT_TRUE(e2e_.emu().refreshTokenValid(refresh)) << "a valid refresh token was saved";
    EXPECT_NE(saved.value("expires_at", ""), "0001-01-01T00:00:00Z");
    EXPECT_EQ(saved.value("client_secret", ""), "demo-secret") << "the rest of the file is kept";
    EXPECT_EQ(saved.value("redirect_uri", ""), redirect_);
    EXPECT_EQ(mode(e2e_.configPath()), 0600u);
    expectNoSecrets(r.out + r.err, {access, refresh});
  }

  void expectFileUntouched() { EXPECT_EQ(e2e_.readConfig(), configured_) << "a failed flow leaves the file as it was"; }

  // Empty secrets pass, because find("") succeeds at position 0 of every string and would look
  // like a leak. The application secret is looked for even when the list is empty, as in the
  // Chromium test.
  static void expectNoSecrets(const std::string& text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets)
      EXPECT_TRUE(s.empty() || text.find(s) == std::string::npos) << "output carries a secret";
    EXPECT_EQ(text.find("demo-secret"), std::string::npos) << "output carries the application secret";
  }

  E2E e2e_;
  std::string redirect_;
  std::string configured_;
  // Declared after `e2e_` and so destroyed before it: the process object is gone before the
  // emulator and the home directory it uses.
  std::unique_ptr<Process> proc_;
};

class AuthWithApprovalForm : public AuthCommand {
 protected:
  AuthWithApprovalForm() : AuthCommand(false) {}
};

}  // namespace

TEST_F(AuthCommand, CallbackFlowFromAFreshHomeToAWorkingQuota) {
  configure();
  std::string address = startAuth();
  // rfind with position 0 can match at the very start alone, which makes it a prefix test.
  EXPECT_EQ(address.rfind(e2e_.emu().baseURL() + "/oauth/2.0/authorize?", 0), 0u) << address;
  EXPECT_EQ(queryValue(address, "redirect_uri"), redirect_);
  EXPECT_EQ(queryValue(address, "state").size(), 48u);

  // The emulator's page approves and redirects; the client follows to the callback.
  Answer page = request("GET", address);
  // This 200 is the answer of netdrift's own callback server at the end of the redirects. The
  // request has to come before wait(), since the process does not end until a callback decides the
  // flow.
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kSuccessPage);

  auto r = proc_->wait(60s);
  expectTokensSaved(r);
  EXPECT_EQ(r.out, "授权成功\n") << "after the two lines read above";
  EXPECT_EQ(r.err, "");

  // A second process, so the tokens it uses come from the file the first one wrote.
  auto quota = e2e_.run({"quota"});
  EXPECT_EQ(quota.status, 0) << quota.err;
  EXPECT_EQ(quota.out, "已用 0 B / 总计 2.0 TiB (0%)\n");
}

TEST_F(AuthCommand, TheDesktopOpenerIsGivenTheAddress) {
  configure();
  // A stand-in for xdg-open that behaves like a browser: it follows the address.
  fs::path bin = e2e_.home() / "bin";
  fs::create_directories(bin);
  // printf writes the address without a line feed, so the file can be compared with it directly.
  // curl needs -L to get from the authorize page to the callback, and --noproxy keeps the loopback
  // requests away from a proxy set in the environment.
  writeFile(bin / "xdg-open",
            "#!/bin/sh\nprintf '%s' \"$1\" > \"$HOME/opened\"\n"
            "exec curl -sS -L --noproxy '*' -o \"$HOME/page\" \"$1\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  e2e_.extraEnv["PATH"] = bin.string() + ":/usr/bin:/bin";

  // No --no-open here, so `auth` runs the opener itself and the test sends no request of its own.
  std::string address = startAuth({});
  auto r = proc_->wait(60s);
  expectTokensSaved(r);
  EXPECT_EQ(readFile(e2e_.home() / "opened"), address);
  // The "browser" may still be writing the page it got when netdrift has already ended.
  EXPECT_TRUE(netdrift::testing::eventually([&] { return readFile(e2e_.home() / "page") == kSuccessPage; }))
      << readFile(e2e_.home() / "page");
}

TEST_F(AuthCommand, AMissingOpenerLeavesThePrintedAddress) {
  configure();
  // This directory is not created, so the search for an opener finds nothing. The flow must still
  // be listening, and the test completes it by hand with the printed address.
  e2e_.extraEnv["PATH"] = (e2e_.home() / "empty").string();
  std::string address = startAuth({});
  EXPECT_EQ(request("GET", address).status, 200);
  expectTokensSaved(proc_->wait(60s));
}

TEST_F(AuthCommand, HeadlessChromiumCompletesTheFlow) {
  const char* chromium = "/usr/bin/chromium";
  if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  configure();
  std::string address = startAuth();

  // A profile of its own inside the test's home keeps the browser apart from the user's settings.
  fs::path profile = e2e_.home() / "chromium-profile";
  fs::create_directories(profile);
  ProcessOptions opts;
  opts.env = e2e_.env();
  opts.timeout = 180s;
  auto browser =
      netdrift::testing::runProcess({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile.string(), "--dump-dom", address},
                                    opts);
  EXPECT_EQ(browser.status, 0);
  EXPECT_NE(browser.out.find("授权成功，可以关闭此页面。"), std::string::npos) << "the page shows the success text";

  // The browser also asks for /favicon.ico; that request must not have decided the flow.
  auto r = proc_->wait(60s);
  expectTokensSaved(r);
  EXPECT_EQ(r.out, "授权成功\n") << "after the two lines read above";
  expectNoSecrets(browser.out, {});
}

TEST_F(AuthWithApprovalForm, TheUserDenyingAccessEndsTheFlowWithTheServicesMessage) {
  configure();
  std::string address = startAuth();
  Answer form = request("GET", address);
  ASSERT_EQ(form.status, 200);
  ASSERT_NE(form.body.find("/oauth/2.0/authorize/approve"), std::string::npos);

  // The form's fields as a browser would post them. The state has to be this flow's: with another
  // one the callback would report a mismatch instead of the denial.
  base::Values decision{{"client_id", {"demo-app"}},
                        {"redirect_uri", {redirect_}},
                        {"response_type", {"code"}},
                        {"scope", {"basic,netdisk"}},
                        {"state", {queryValue(address, "state")}},
                        {"decision", {"deny"}}};
  // The POST is redirected to the callback, so status and page are netdrift's. The same message
  // must then appear on standard error behind the error prefix.
  Answer page = request("POST", e2e_.emu().baseURL() + "/oauth/2.0/authorize/approve", base::encodeValues(decision));
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.body, "the user denied access\n");

  auto r = proc_->wait(60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: the user denied access\n");
  EXPECT_EQ(r.out, "") << "nothing after the two lines read above";
  expectFileUntouched();
}

TEST_F(AuthCommand, BadCallbacksFailTheFlowAndLeaveTheFile) {
  struct Case {
    const char* why;
    std::string query;  // "{state}" stands for the flow's state
    // 400 where the callback itself is unusable, 502 where the callback was well formed but the
    // service refused to exchange its code.
    int status;
    std::string page;
    std::string error;
  } cases[] = {
      {"a stray request with another state", "code=x&state=0000", 400, "OAuth state mismatch\n",
       "OAuth state mismatch"},
      {"an error from the service", "state={state}&error=access_denied", 400, "access_denied\n", "access_denied"},
      {"no code", "state={state}", 400, "Authorization code is missing\n", "authorization code is missing"},
      {"a code the service never issued", "state={state}&code=forged", 502,
       "OAuth error invalid_grant: Invalid authorization code\n",
       "OAuth error invalid_grant: Invalid authorization code"},
  };
  configure();
  for (const auto& tc : cases) {
    // A callback ends the flow even when it is bad, so each case needs a process and a state of
    // its own.
    std::string address = startAuth();
    std::string query = tc.query;
    // 7 is the length of "{state}". In "state={state}&code=forged" it is found at 6 and replaced,
    // leaving "&code=forged" in place. The first case has no placeholder and is sent as written.
    if (auto at = query.find("{state}"); at != std::string::npos) query.replace(at, 7, queryValue(address, "state"));
    Answer page = request("GET", redirect_ + "?" + query);
    EXPECT_EQ(page.status, tc.status) << tc.why;
    EXPECT_EQ(page.body, tc.page) << tc.why;
    auto r = proc_->wait(60s);
    EXPECT_EQ(r.status, 1) << tc.why;
    EXPECT_EQ(r.err, "错误: " + tc.error + "\n") << tc.why;
    expectFileUntouched();
  }
}

TEST_F(AuthCommand, AnInterruptEndsTheWait) {
  configure();
  std::string address = startAuth();
  EXPECT_EQ(
      request("GET", fmt::format("http://{}/favicon.ico", redirect_.substr(7, redirect_.find('/', 7) - 7))).status, 404)
      << "a browser's other requests do not end the flow";
  proc_->signal(SIGINT);
  auto r = proc_->wait(30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 已取消\n");
  expectFileUntouched();
  // The state is the right one, so a server still listening would answer with some status; 0 means
  // that no response came.
  EXPECT_EQ(request("GET", redirect_ + "?code=x&state=" + queryValue(address, "state")).status, 0)
      << "nothing listens any more";
}

TEST_F(AuthCommand, RedirectURIsTheCallbackCannotServe) {
  int busyPort = netdrift::testing::freeLoopbackPort();
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(busyPort));
  // The test holds the port itself, bound and listening, for as long as the cases run, so that
  // `auth` meets an address in use.
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);

  struct Case {
    std::string redirect;
    std::string error;
  } cases[] = {
      {"http://localhost:53682/callback", "automatic auth requires an http://127.0.0.1 redirect_uri"},
      {"https://127.0.0.1:53682/callback", "automatic auth requires an http://127.0.0.1 redirect_uri"},
      {fmt::format("http://127.0.0.1:{}/callback", busyPort),
       fmt::format("listen for OAuth callback on 127.0.0.1:{0}: listen tcp 127.0.0.1:{0}: bind: 地址已被占用",
                   busyPort)},
  };
  for (const auto& tc : cases) {
    // `config` accepts all three addresses, as its status is checked in configure(); the refusal
    // comes from `auth`.
    configure(tc.redirect);
    auto r = e2e_.run({"auth", "--no-open"});
    EXPECT_EQ(r.status, 1) << tc.redirect;
    EXPECT_EQ(r.err, "错误: " + tc.error + "\n") << tc.redirect;
    EXPECT_EQ(r.out, "") << "nothing is printed before the server listens";
    expectFileUntouched();
  }
  ::close(busy);

  // The pasted-code flow does not care about the redirect URI.
  configure("http://localhost:53682/callback");
  // The same localhost address that was refused above. The code arrives on standard input, so no
  // callback server is needed.
  auto r = e2e_.run({"auth", "--oob", "--no-open"}, e2e_.emu().issueCode("oob") + "\n");
  expectTokensSaved(r);
}

TEST_F(AuthCommand, PastedCodeFlow) {
  struct Case {
    const char* why;
    // A function, because the code is not known until the loop has the emulator issue it.
    std::function<std::string(const std::string& code)> input;
    std::string error;  // empty: success
  } cases[] = {
      {"the code on its own line", [](const std::string& c) { return c + "\n"; }, ""},
      {"the code at the end of the input, no line feed", [](const std::string& c) { return c; }, ""},
      {"the whole callback address",
       [](const std::string& c) { return "http://127.0.0.1:53682/callback?code=" + c + "&state=x\n"; }, ""},
      {"standard input at its end", [](const std::string&) { return std::string(); }, "authorization code is empty"},
      {"two words", [](const std::string& c) { return c + " " + c + "\n"; }, "authorization code contains whitespace"},
      {"a code the service never issued", [](const std::string&) { return std::string("forged\n"); },
       "OAuth error invalid_grant: Invalid authorization code"},
  };
  configure();
  for (const auto& tc : cases) {
    std::string code = e2e_.emu().issueCode("oob");
    auto r = e2e_.run({"auth", "--oob", "--no-open"}, tc.input(code));
    // run() returns the whole output, so the prompt and the address are still in it, unlike after
    // startAuth.
    EXPECT_EQ(r.out.rfind(kPrompt + "\n" + e2e_.emu().baseURL() + "/oauth/2.0/authorize?", 0), 0u) << tc.why;
    EXPECT_NE(r.out.find("redirect_uri=oob&"), std::string::npos) << tc.why;
    expectNoSecrets(r.out + r.err, {code});
    if (tc.error.empty()) {
      expectTokensSaved(r);
      // The first empty line follows the address, so the comparison starts there. The request for
      // the code ends without a line feed, and as piped input is not echoed, the success text
      // follows on the same line.
      EXPECT_EQ(r.out.substr(r.out.find("\n\n")), "\n\n授权后，将页面显示的授权码粘贴到这里：授权成功\n") << tc.why;
      // The next case starts from the configured file again.
      writeFile(e2e_.configPath(), configured_);
    } else {
      EXPECT_EQ(r.status, 1) << tc.why;
      EXPECT_EQ(r.err, "错误: " + tc.error + "\n") << tc.why;
      expectFileUntouched();
    }
  }
}

// A root configured before it exists is made once the tokens are stored; one that exists is
// left as it is, and a refused creation says that the tokens are stored and what to run.
TEST_F(AuthCommand, AConfiguredRootIsMadeOnceTheTokensAreStored) {
  struct Case {
    const char* why;
    std::string root;
    bool exists;
    bool refuseCreate;
  } cases[] = {
      {"a root that is not there yet", "/apps/fresh", false, false},
      {"a root deeper than one missing directory", "/apps/deep/er", false, false},
      {"a root that exists", "/apps/kept", true, false},
      {"a root the service refuses to make", "/apps/refused", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    configure("", {"--root", tc.root});
    // Seeding a file below the root makes the root exist; the file also shows later that `auth`
    // left the content alone.
    if (tc.exists) ASSERT_TRUE(e2e_.emu().seedFile(tc.root + "/kept.txt", "kept"));
    // The refusal travels in the body of an HTTP 200, so the client has to read errno to notice
    // it.
    if (tc.refuseCreate)
      e2e_.emu().addFault(
          netdrift::testing::statusFault("create", 200, R"({"errno":-7,"errmsg":"no access","request_id":"7"})"));
    // Cleared after configuring and seeding, so that the count of "create" below covers `auth`
    // alone.
    e2e_.emu().clearLog();
    auto r = e2e_.run({"auth", "--oob", "--no-open"}, e2e_.emu().issueCode("oob") + "\n");
    auto saved = nlohmann::json::parse(e2e_.readConfig());
    // Checked before the cases part: a refused root must not cost the tokens, or the advice to run
    // mkdir would not work.
    EXPECT_TRUE(e2e_.emu().refreshTokenValid(saved.value("refresh_token", ""))) << "the tokens are stored either way";
    if (tc.refuseCreate) {
      EXPECT_EQ(r.status, 1);
      const std::string prefix = "错误: create remote root " + tc.root + ": ";
      const std::string suffix = "; the tokens are stored: run `netdrift mkdir /` to create it\n";
      EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
      // Guards the subtraction below, which would wrap around for a message shorter than the
      // suffix.
      ASSERT_GE(r.err.size(), suffix.size());
      EXPECT_EQ(r.err.substr(r.err.size() - suffix.size()), suffix) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line";
      EXPECT_EQ(r.out.find("授权成功"), std::string::npos);
      EXPECT_FALSE(e2e_.emu().stat(tc.root).has_value());
      // Faults stay with the emulator, which all cases share, so this one is removed before moving
      // on.
      e2e_.emu().clearFaults();
      continue;
    }
    expectTokensSaved(r);
    EXPECT_EQ(r.out.substr(r.out.size() - std::string("授权成功\n").size()), "授权成功\n");
    const auto root = e2e_.emu().stat(tc.root);
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->isDir);
    // One call is enough even for "/apps/deep/er", where the parent is missing too; for an
    // existing root there must be none.
    EXPECT_EQ(e2e_.emu().callCount("create"), tc.exists ? 0 : 1);
    if (tc.exists) EXPECT_EQ(e2e_.emu().readFile(tc.root + "/kept.txt").value_or(""), "kept");
    // "/" means the configured root here, so the listing succeeds because that directory now
    // exists.
    auto ls = e2e_.run({"ls", "/"});
    EXPECT_EQ(ls.status, 0) << "the first command finds the root: " << ls.err;
  }
}

TEST_F(AuthCommand, WithoutAConfigurationFileNothingListens) {
  // configure() is deliberately not called. Elsewhere the prompt appears once the server listens,
  // so empty output shows that the flow stopped earlier.
  auto r = e2e_.run({"auth", "--no-open"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: config " + base::quote(e2e_.configPath().string()) +
                       " does not exist; run `netdrift config` first\n");
  EXPECT_EQ(r.out, "");
}
