// `netdrift config` run as a process in a fresh HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using netdrift::testing::E2E;
using netdrift::testing::E2EOptions;
using netdrift::testing::readFile;
using netdrift::testing::writeFile;

namespace {

// Runs the config command through the ConfigCommand fixture and compares exit status, both output
// streams and the saved file, often byte for byte. Tests that need an existing configuration first
// write kValidWithTokens, which is valid but not in the form the program saves, so a rewrite
// always shows. Permission checks read the mode bits here; a path that cannot be examined gives 0,
// which matches no expected mode, so a missing file fails the check.
unsigned mode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh HOME with no configuration file at all.
class ConfigCommand : public ::testing::Test {
 protected:
  // The options come from a static function because the harness is built in the initializer list,
  // before the fixture has any usable member.
  ConfigCommand() : e2e_(noTokens()) {}
  static E2EOptions noTokens() {
    E2EOptions o;
    o.withTokens = false;
    return o;
  }
  std::string path() const { return e2e_.configPath().string(); }
  // Returns the raw text and not parsed JSON, so comparisons also catch changes in key order,
  // indentation and the final newline.
  std::string saved() const { return readFile(e2e_.configPath()); }

  E2E e2e_;
};

// Differs from the saved form on purpose: one line, an upper-case key, an unknown key, and no
// redirect_uri, root or user_agent. The tests rely on this to tell a file that was rewritten from
// one that was left alone.
const std::string kValidWithTokens =
    "{\"client_secret\":\"fake-secret-1\",\"CLIENT_ID\":\"app\",\"access_token\":\"fake-access-1\","
    "\"refresh_token\":\"fake-refresh-1\",\"expires_at\":\"2030-01-02T03:04:05.5+08:00\",\"part_size\":8388608,"
    "\"upload_parts\":5,\"unknown\":true}\n";

}  // namespace

TEST_F(ConfigCommand, WithoutFlagsOrFileFailsAndCreatesNothing) {
  auto r = e2e_.run({"config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: client_id and client_secret are required\n");
  EXPECT_EQ(r.out, "");
  // Checks the directory and not just the file, so a failed first run must not leave an empty
  // configuration directory either.
  EXPECT_FALSE(fs::exists(e2e_.configPath().parent_path()));
}

TEST_F(ConfigCommand, CreatesTheFileFromTheKeyAndSecret) {
  // The two trailing words are surplus arguments, which the command accepts and ignores.
  auto r = e2e_.run({"config", "--client-id", "app", "--client-secret", "fake-secret-1", "ignored", "args"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "配置已保存到 " + path() + "\n");
  EXPECT_EQ(r.err, "");
  // Two flags are enough, and the other keys get defaults. Tokens and part_size are left out while
  // unset, but expires_at is written even without a token, as the zero time of year 1.
  EXPECT_EQ(saved(),
            "{\n"
            "  \"client_id\": \"app\",\n"
            "  \"client_secret\": \"fake-secret-1\",\n"
            "  \"redirect_uri\": \"http://127.0.0.1:53682/callback\",\n"
            "  \"expires_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"root\": \"/\",\n"
            "  \"user_agent\": \"pan.baidu.com\",\n"
            "  \"upload_parts\": 3\n"
            "}\n");
  // The file holds the secret, so it and its directory must be accessible to the owner only.
  EXPECT_EQ(mode(e2e_.configPath()), 0600u);
  EXPECT_EQ(mode(e2e_.configPath().parent_path()), 0700u);
  EXPECT_EQ(r.out.find("fake-secret-1"), std::string::npos);
}

TEST_F(ConfigCommand, FlagsChangeTheirKeysAndKeepTheRest) {
  // Written once, before the loop: the steps build on each other, so their order matters. The step
  // without flags expects the 16777216 set just before it, and the empty --api-base expects the
  // address of an earlier step.
  writeFile(e2e_.configPath(), kValidWithTokens);
  struct Step {
    std::vector<std::string> args;
    const char* key;
    // Zero means different things by flag: --upload-parts 0 counts as not given and keeps 5, while
    // --part-size 0 is a real value that removes the key. The command must therefore tell a given
    // zero from a missing flag.
    nlohmann::json want;  // null: the key is absent
    const char* why;
  } steps[] = {
      {{"--root", "apps/demo/"}, "root", "/apps/demo", "a root is rooted and loses one trailing slash"},
      {{"--upload-parts", "0"}, "upload_parts", 5, "0 leaves upload_parts as it was"},
      {{"--upload-parts", "7"}, "upload_parts", 7, "another value replaces it"},
      {{"--part-size", "16777216"}, "part_size", 16777216, "a part size"},
      {{}, "part_size", 16777216, "without the flag the part size stays"},
      {{"--part-size", "0"}, "part_size", nullptr, "0 given on the command line switches back to automatic"},
      {{"--user-agent", ""}, "user_agent", "pan.baidu.com", "an empty string leaves the field unchanged"},
      {{"--user-agent", "agent/2"}, "user_agent", "agent/2", "a user agent"},
      {{"--redirect-uri", "http://127.0.0.1:9999/cb"}, "redirect_uri", "http://127.0.0.1:9999/cb", "a redirect URI"},
      {{"--api-base", "http://127.0.0.1:1"}, "api_base", "http://127.0.0.1:1", "the API endpoint"},
      {{"--oauth-base", "http://127.0.0.1:2/"}, "oauth_base", "http://127.0.0.1:2", "the OAuth endpoint"},
      {{"--upload-base", "https://upload.example"}, "upload_base", "https://upload.example", "the upload endpoint"},
      {{"--api-base", ""}, "api_base", "http://127.0.0.1:1", "an empty endpoint leaves the key unchanged"},
      {{"--client-secret", "fake-secret-2"}, "client_secret", "fake-secret-2", "a new secret"},
  };
  for (const auto& step : steps) {
    std::vector<std::string> args{"config"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    auto r = e2e_.run(args);
    // Stops the test on failure, since each later step starts from the file that this one saved.
    ASSERT_EQ(r.status, 0) << step.why << ": " << r.err;
    auto j = nlohmann::json::parse(saved());
    if (step.want.is_null()) {
      EXPECT_FALSE(j.contains(step.key)) << step.why;
    } else {
      // The null default turns a missing key into an ordinary mismatch that names the step, where
      // a lookup without a default could throw.
      EXPECT_EQ(j.value(step.key, nlohmann::json()), step.want) << step.why;
    }
    // Checked after every step, because losing the tokens while changing an unrelated setting
    // would force the user to log in again.
    EXPECT_EQ(j.value("access_token", ""), "fake-access-1") << step.why << ": the tokens are kept";
    EXPECT_EQ(j.value("refresh_token", ""), "fake-refresh-1") << step.why;
    EXPECT_EQ(j.value("expires_at", ""), "2030-01-02T03:04:05.5+08:00") << step.why;
  }
}

TEST_F(ConfigCommand, NoFlagsRewriteAValidFileInStandardForm) {
  writeFile(e2e_.configPath(), kValidWithTokens);
  auto r = e2e_.run({"config"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Shows the normalising: CLIENT_ID is matched regardless of case and saved in lower case, the
  // unknown key is dropped, missing keys get defaults and the order is fixed. The expiry keeps its
  // fraction and its +08:00 offset and is not converted to UTC.
  EXPECT_EQ(saved(),
            "{\n"
            "  \"client_id\": \"app\",\n"
            "  \"client_secret\": \"fake-secret-1\",\n"
            "  \"redirect_uri\": \"http://127.0.0.1:53682/callback\",\n"
            "  \"access_token\": \"fake-access-1\",\n"
            "  \"refresh_token\": \"fake-refresh-1\",\n"
            "  \"expires_at\": \"2030-01-02T03:04:05.5+08:00\",\n"
            "  \"root\": \"/\",\n"
            "  \"user_agent\": \"pan.baidu.com\",\n"
            "  \"upload_parts\": 5,\n"
            "  \"part_size\": 8388608\n"
            "}\n");
  EXPECT_EQ(mode(e2e_.configPath()), 0600u);
  EXPECT_EQ(r.out.find("fake-"), std::string::npos) << "nothing secret is printed";
}

TEST_F(ConfigCommand, AFailedSaveLeavesTheFileAsItWas) {
  // The limits are tested from outside: 40 is above 32, and 4194303 is one byte short of 4 MiB
  // (4194304). In the two cases with a broken file only --client-id is given, so the error about a
  // missing secret proves that nothing was taken over from the file.
  struct Case {
    std::string file;
    std::vector<std::string> args;
    const char* error;
    const char* why;
  } cases[] = {
      {kValidWithTokens, {"--upload-parts", "40"}, "upload_parts must be between 1 and 32", "out of range"},
      {kValidWithTokens, {"--part-size", "4194303"}, "part_size must be 0 or at least 4 MiB", "too small a part"},
      {R"({"client_id":"app","client_secret":"fake-secret-1","upload_parts":40})",
       {"--client-id", "other"},
       "client_id and client_secret are required",
       "a file that fails validation is not a starting point, so its secret is not carried over"},
      {"{not json", {"--client-id", "other"}, "client_id and client_secret are required", "an unreadable file"},
      {kValidWithTokens,
       {"--api-base", "http://example.com"},
       "api_base must be an https URL or an http URL on a loopback host",
       "a plain-text endpoint off this machine"},
  };
  for (const auto& tc : cases) {
    // Written anew for each case, so that no case depends on what an earlier one left.
    writeFile(e2e_.configPath(), tc.file);
    std::vector<std::string> args{"config"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto r = e2e_.run(args);
    EXPECT_EQ(r.status, 1) << tc.why;
    EXPECT_EQ(r.err, std::string("错误: ") + tc.error + "\n") << tc.why;
    EXPECT_EQ(r.out, "") << tc.why;
    // Compares the whole text. Even a save that changed no value would show, because the saved
    // form is indented and these inputs are not.
    EXPECT_EQ(saved(), tc.file) << tc.why;
  }
}

TEST_F(ConfigCommand, AGivenPathIsUsedAndPrintedAsWritten) {
  fs::path dir = e2e_.home() / "elsewhere" / "deeper";
  // The doubled slash is deliberate: a command that tidied the path before printing it would fail
  // the comparison of the message. Neither directory exists yet, so the command also has to create
  // both levels.
  std::string given = (e2e_.home() / "elsewhere//deeper" / "c.json").string();
  auto r = e2e_.run({"config", "--config", given, "--client-id", "app", "--client-secret", "fake-secret-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "配置已保存到 " + given + "\n");
  EXPECT_TRUE(fs::exists(dir / "c.json"));
  // With --config the default location must stay untouched; otherwise the secret would be stored
  // in two places.
  EXPECT_FALSE(fs::exists(e2e_.configPath()));
}

TEST_F(ConfigCommand, HelpNamesTheEndpointFlags) {
  auto r = e2e_.run({"config", "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Looks for each text separately, so the layout and order of the help may change freely while
  // the flags and their descriptions may not.
  for (const char* text :
       {"--api-base", "API 服务地址（仅用于兼容服务或测试）", "--oauth-base", "OAuth 服务地址（仅用于兼容服务或测试）",
        "--upload-base", "上传服务地址（仅用于兼容服务或测试）"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
}
