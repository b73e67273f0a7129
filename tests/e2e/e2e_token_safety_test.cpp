// What the program does when its configuration or its output cannot take what it has: no
// single-use token is spent for nothing, nothing the user had is dropped unseen, and a result
// that could not be written is a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using netdrift::testing::E2E;
using netdrift::testing::E2EOptions;
using netdrift::testing::ProcessOptions;
using netdrift::testing::readFile;
using netdrift::testing::writeFile;

namespace {

void expectNoSecrets(const E2E& e2e, const std::string& text) {
  for (const std::string& secret : {e2e.tokens.accessToken, e2e.tokens.refreshToken, std::string("demo-secret")})
    EXPECT_TRUE(secret.empty() || text.find(secret) == std::string::npos) << "output carries a secret";
}

// Runs netdrift with standard output on /dev/full.
netdrift::testing::ProcessResult runToFullDevice(const E2E& e2e, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", NETDRIFT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.env = e2e.env();
  return netdrift::testing::runProcess(argv, opts);
}

}  // namespace

TEST(E2ETokenSafety, ADirectoryThatCannotTakeTheNewFileFailsBeforeTheRefresh) {
  E2EOptions opts;
  opts.expiredAccessToken = true;
  E2E e2e(opts);
  // Permissions do not stop root, so the temporary file is made impossible another way: the
  // configuration's path is just short enough to open, and a temporary name beside it is
  // longer than any path may be.
  fs::path dir = e2e.home();
  const size_t want = 4080;
  while (dir.string().size() + 201 < want) dir /= std::string(200, 'd');
  dir /= std::string(want - dir.string().size() - 1, 'e');
  ASSERT_EQ(dir.string().size(), want);
  fs::create_directories(dir);
  const fs::path config = dir / "c";
  writeFile(config, e2e.readConfig());

  auto r = e2e.run({"--config", config.string(), "quota"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("错误: create temporary config: open ", 0), 0u) << r.err.substr(0, 80);
  EXPECT_NE(r.err.find(": 文件名过长\n"), std::string::npos);
  EXPECT_EQ(e2e.emu().callCount("token"), 0);
  EXPECT_TRUE(e2e.emu().refreshTokenValid(e2e.tokens.refreshToken)) << "the refresh token is still good";
  EXPECT_EQ(readFile(config), e2e.readConfig());
  expectNoSecrets(e2e, r.out + r.err);
}

TEST(E2ETokenSafety, ConfigKeepsACopyOfAFileItCannotLoad) {
  E2E e2e;
  const fs::path path = e2e.configPath();
  // Tokens and endpoints are there, but the file as a whole does not load.
  auto broken = nlohmann::json::parse(e2e.readConfig());
  broken["upload_parts"] = 40;
  const std::string old = broken.dump();
  writeFile(path, old);

  auto r = e2e.run({"config", "--client-id", "app2", "--client-secret", "fake-secret-2"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<fs::path> backups;
  for (auto& e : fs::directory_iterator(path.parent_path()))
    if (e.path().filename().string().rfind("config.json.bak-", 0) == 0) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(readFile(backups[0]), old);
  struct stat st;
  ASSERT_EQ(::stat(backups[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.err, "警告: 配置文件 " + path.string() + " 无法加载，原文件已备份到 " + backups[0].string() + "\n");
  EXPECT_EQ(nlohmann::json::parse(readFile(path)).count("access_token"), 0u) << "the new file starts empty";

  // A file that loads is rewritten without a copy.
  r = e2e.run({"config"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  int count = 0;
  // The lock that token renewals share is not a copy.
  for (auto& e : fs::directory_iterator(path.parent_path()))
    count += e.path().filename() != "config.json" && e.path().filename() != "config.json.lock";
  EXPECT_EQ(count, 1);
  expectNoSecrets(e2e, r.out + r.err);
}

TEST(E2ETokenSafety, ConfigWritesThroughASymbolicLink) {
  E2E e2e;
  const fs::path target = e2e.home() / "dotfiles" / "netdrift.json";
  fs::create_directories(target.parent_path());
  writeFile(target, e2e.readConfig());
  fs::remove(e2e.configPath());
  fs::create_symlink(target, e2e.configPath());

  auto r = e2e.run({"config", "--root", "/apps/demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(e2e.configPath()));
  auto saved = nlohmann::json::parse(readFile(target));
  EXPECT_EQ(saved.value("root", ""), "/apps/demo");
  EXPECT_EQ(saved.value("refresh_token", ""), e2e.tokens.refreshToken);
}

TEST(E2ETokenSafety, ANonRegularConfigurationIsRefused) {
  E2E e2e;
  for (const char* path : {"/dev/zero"}) {
    auto r = e2e.run({"--config", path, "quota"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("错误: read config: ") + path + " is not a regular file\n");
  }
  const fs::path fifo = e2e.home() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = e2e.run({"--config", fifo.string(), "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: read config: " + fifo.string() + " is not a regular file\n");
}

TEST(E2ETokenSafety, OutputThatCannotBeWrittenFailsTheCommand) {
  E2E e2e;
  const std::vector<std::vector<std::string>> runs = {
      {"quota"}, {"config"}, {"--help"}, {"config", "--help"}, {"--version"}, {"help", "ls"}, {"completion", "bash"}};
  for (const auto& args : runs) {
    auto r = runToFullDevice(e2e, args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "错误: write /dev/stdout: 磁盘空间不足\n") << args[0];
  }
}
