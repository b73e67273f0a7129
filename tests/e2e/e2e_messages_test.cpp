// The error lines a user reads, through the real program: the service's numbers in the
// program's words with the failing batch entry's own number, the request id in full, and the
// libraries' texts said in Chinese.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

using netdrift::testing::E2E;

namespace {
// Every call has its own request id; the lines are compared with it masked, after checking
// that it is printed as whole digits and never in exponent form.
std::string maskedID(const std::string& err) {
  static const std::regex kID("request_id=[0-9]+\\)");
  EXPECT_EQ(err.find("e+"), std::string::npos) << err;
  return std::regex_replace(err, kID, "request_id=N)");
}
}  // namespace

TEST(E2EMessages, ServiceErrorsInTheProgramsWords) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/docs/a.txt", "a"));
  ASSERT_TRUE(e2e.emu().seedFile("/docs/b.txt", "b"));
  struct Case {
    std::vector<std::string> args;
    std::string want;
    const char* why;
  } cases[] = {
      {{"mv", "/docs/a.txt", "/docs/b.txt"}, "错误: 目标已存在 (code=-8, request_id=N)\n", "a batch's target exists"},
      {{"cp", "/docs/a.txt", "/docs/b.txt"}, "错误: 目标已存在 (code=-8, request_id=N)\n", "the same for a copy"},
      {{"mv", "/docs/none.txt", "/docs/c.txt"},
       "错误: 源文件不存在 (code=-9, request_id=N)\n",
       "a batch's source is missing"},
      {{"cp", "/docs/none.txt", "/docs/c.txt"}, "错误: 源文件不存在 (code=-9, request_id=N)\n", "the same for a copy"},
      {{"ls", "/nodir"},
       "错误: 文件或目录不存在：file does not exist (code=-9, request_id=N)\n",
       "the service's own words follow the program's"},
  };
  for (const auto& tc : cases) {
    auto r = e2e.run(tc.args);
    EXPECT_EQ(r.status, 1) << tc.why;
    EXPECT_EQ(maskedID(r.err), tc.want) << tc.why;
  }
  EXPECT_EQ(e2e.emu().readFile("/docs/b.txt").value_or(""), "b") << "nothing was replaced";
}

TEST(E2EMessages, LibraryTextsInChinese) {
  E2E e2e;
  struct Case {
    std::vector<std::string> args;
    std::string want;
    const char* why;
  } cases[] = {
      {{"ls", "--bogus"}, "错误: 未知选项 --bogus；运行 netdrift ls --help 查看用法\n", "the parser's words"},
      {{"ls", "--config"}, "错误: 选项 --config 需要一个值\n", "a flag without its value"},
      {{"upload", (e2e.home() / "none.txt").string(), "/x.txt"},
       "错误: stat local source: stat " + (e2e.home() / "none.txt").string() + ": 文件或目录不存在\n",
       "an errno"},
  };
  for (const auto& tc : cases) {
    auto r = e2e.run(tc.args);
    EXPECT_EQ(r.status, 1) << tc.why;
    EXPECT_EQ(r.err, tc.want) << tc.why;
  }
  // A spent refresh token says what to do.
  e2e.emu().revokeTokens();
  e2e.emu().expireAccessTokens();
  auto spent = e2e.run({"quota"});
  EXPECT_EQ(spent.status, 1);
  EXPECT_EQ(spent.err.rfind("错误: 刷新令牌已失效：请运行 netdrift auth (", 0), 0u) << spent.err;
}
