// quota --json and config --show, run as the program: the keys and values a script reads, and
// the configuration shown without its secrets and left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using netdrift::testing::E2E;
using netdrift::testing::readFile;
using netdrift::testing::statusFault;

namespace {

// Every file in the configuration's directory with its content and modification time: what a
// command that changes nothing leaves exactly as it found it.
std::set<std::string> directoryState(const fs::path& dir) {
  // One string per entry, so a file added, removed, renamed, rewritten or merely touched makes the
  // set differ.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    // The nanoseconds matter: a file rewritten with the same bytes within the same second would
    // look unchanged by seconds alone.
    out.insert(e.path().filename().string() + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + " " + readFile(e.path()));
  }
  return out;
}

}  // namespace

TEST(E2EQuotaJSON, TheRecordWithFreeSpaceAndPercent) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/a.bin", std::string(1536, 'x')));
  auto r = e2e.run({"quota", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // ordered_json keeps the keys in the order they were printed. The plain json type sorts them,
  // which would make the order check below meaningless.
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "used", "free", "percent"}));
  // 2 TiB, 2199023255552 bytes, shifted as long long because the value does not fit in 32 bits.
  // With 1536 bytes used, the share is far below one percent, so `percent` comes out as 0.
  const std::int64_t total = 2LL << 40;
  EXPECT_EQ(j["total"], total);
  EXPECT_EQ(j["used"], 1536);
  EXPECT_EQ(j["free"], total - 1536);
  EXPECT_EQ(j["percent"], 0);
  EXPECT_EQ(r.out.substr(0, 4), "{\n  ") << "indented as every --json of the program";

  // A failure is the usual error line, and no JSON.
  e2e.emu().addFault(statusFault("quota", 400));
  r = e2e.run({"quota", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // rfind from position 0 matches only at the start, so this is a prefix test; the detail after
  // the colon is left open.
  EXPECT_EQ(r.err.rfind("错误: Baidu API HTTP 400 Bad Request: ", 0), 0u) << r.err;
}

TEST(E2EConfigShow, ShowsTheValuesButNoSecretAndChangesNothing) {
  E2E e2e;
  const std::string path = e2e.configPath().string();
  const fs::path dir = e2e.configPath().parent_path();
  // Lies in a directory that is never created, so the loop can also check that no run makes the
  // file.
  const std::string missing = (e2e.home() / "none" / "config.json").string();
  // The two streams are held to different standards: `out` lists lines that must be among the
  // output, while `err` is the whole of standard error, so "" means it has to be silent.
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // lines that must be there
    std::string err;
  } cases[] = {
      {"the configured file",
       {"config", "--show"},
       0,
       {"配置文件 " + path, "client_id: demo-app", "client_secret: 已设置（长度 11）",
        "access_token: 已设置（长度 " + std::to_string(e2e.tokens.accessToken.size()) + "）",
        "refresh_token: 已设置（长度 " + std::to_string(e2e.tokens.refreshToken.size()) + "）", "expires_at: 未知",
        "root: /", "upload_parts: 3", "api_base: " + e2e.emu().baseURL()},
       ""},
      {"positional arguments are ignored as by config itself",
       {"config", "--show", "extra"},
       0,
       {"配置文件 " + path},
       ""},
      {"a change asked for with it is refused, before anything is read",
       {"config", "--show", "--root", "/elsewhere"},
       1,
       {},
       "错误: --show changes nothing: give it without --root\n"},
      {"no file",
       {"--config", missing, "config", "--show"},
       1,
       {},
       "错误: config \"" + missing + "\" does not exist; run `netdrift config` first\n"},
  };
  for (const auto& tc : cases) {
    // Taken anew before each run, so a difference afterwards belongs to this case alone.
    const auto before = directoryState(dir);
    auto r = e2e.run(tc.args);
    EXPECT_EQ(r.status, tc.status) << tc.why << ": " << r.err;
    EXPECT_EQ(r.err, tc.err) << tc.why;
    // The newline ties the match to the end of the line: "upload_parts: 3" would not be satisfied
    // by "upload_parts: 30".
    for (const auto& line : tc.out) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << tc.why << ": " << line;
    // An empty list means that nothing may be printed at all, not that the output does not matter.
    if (tc.out.empty()) {
      EXPECT_EQ(r.out, "") << tc.why;
    }
    EXPECT_EQ(directoryState(dir), before) << tc.why << ": the configuration's directory changed";
    EXPECT_FALSE(fs::exists(missing)) << tc.why;
    // Checked for every case, the refused ones too. The output may give a secret's length, as the
    // 11 for "demo-secret", but not its text.
    for (const std::string& secret : {e2e.tokens.accessToken, e2e.tokens.refreshToken, std::string("demo-secret")})
      EXPECT_EQ(r.out.find(secret), std::string::npos) << tc.why << ": a secret is shown";
  }
}
