// The built program run as a process: exit statuses, the one error line, help and version,
// where the configuration is looked for, and quota against a loopback server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/time.h"
#include "cli_run.h"
#include "config/config.h"
#include "support/scoped.h"
#include "support/scripted_server.h"

namespace netdrift::testing {
namespace {

namespace fs = std::filesystem;

// Fixture for the tests that run the built binary. Each test gets its own temporary directory to
// use as HOME, and env_ becomes the child's whole environment, so a configuration or XDG setting
// of the user running the tests cannot change a result. A test that needs another environment
// changes env_ before it calls run().
class Program : public ::testing::Test {
 protected:
  // GoogleTest calls this after the members are constructed, so home_ already holds the temporary
  // path. XDG_CONFIG_HOME is left out on purpose: the default configuration path then falls under
  // HOME, which the root help test relies on.
  void SetUp() override { env_ = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home_}}; }

  // Reads env_ at the moment of the call, so changes made between two runs affect only the later
  // one.
  ProcessResult run(const std::vector<std::string>& args) { return runProcess(NETDRIFT_BINARY, args, env_); }

  // Neither the file nor its directory is created by these tests. Passing this path gives a
  // command a second possible failure, and the error that comes out shows which check ran first.
  std::string missing() const { return home_ + "/nowhere/config.json"; }

  // An output stream does not create directories, so the parents are made first. The unnamed
  // stream closes at the end of its statement, which puts the text on disk before a child process
  // is started to read it.
  void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }

  // Has to stay above home_: members are initialised in declaration order, and home_ copies its
  // path from here.
  TempDir tmp_{"netdrift-cli-test-"};
  std::string home_ = tmp_.path.string();
  std::map<std::string, std::string> env_;
};

// The path goes in unescaped, so this fits only paths without quotes or other characters that the
// program escapes in its message. An empty path gives config "" in the line, which the default
// location test uses.
std::string missingConfigLine(const std::string& path) {
  return "错误: config \"" + path + "\" does not exist; run `netdrift config` first\n";
}

TEST_F(Program, NoArgumentsPrintsRootHelp) {
  auto r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // rfind with position 0 can match only at the very start, so a result of 0 means the output
  // begins with this text.
  EXPECT_EQ(r.out.rfind("百度网盘命令行和 FUSE 挂载客户端\n\nUsage:\n  netdrift [command]\n", 0), 0u) << r.out;

  // The listed commands, in the order help shows them.
  std::vector<std::string> listed;
  // The heading with its newline is 20 characters long, so reading starts at the first command's
  // line.
  std::istringstream in(r.out.substr(r.out.find("Available Commands:\n") + 20));
  // The blank line after the commands ends the loop. A command line starts with two spaces, so its
  // name runs from column 2 to the next space: for "  cp   ..." that space is at 4, and substr(2,
  // 2) gives "cp".
  for (std::string line; std::getline(in, line) && !line.empty();)
    listed.push_back(line.substr(2, line.find(' ', 2) - 2));
  // Alphabetical, with the generated-looking entries completion and help among the rest. Comparing
  // whole vectors also catches an extra command or a changed order, so a new command has to be
  // added here in its place.
  const std::vector<std::string> want = {"auth",     "cat",  "check", "completion", "config", "cp",
                                         "download", "help", "ls",    "mkdir",      "mount",  "mv",
                                         "quota",    "rm",   "serve", "stat",       "sync",   "upload"};
  EXPECT_EQ(listed, want);
  EXPECT_NE(r.out.find("      --bwlimit string   限制传输速度（字节每秒），如 512k、10M；上传:下载 分开限制，如 "
                       "1M:10M（默认不限）\n"),
            std::string::npos)
      << r.out;
  // The default shown is worked out from the child's environment, hence the temporary HOME in the
  // expected text.
  EXPECT_NE(
      r.out.find("      --config string    配置文件路径 (default \"" + home_ + "/.config/netdrift/config.json\")\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  -v, --version          version for netdrift\n"), std::string::npos) << r.out;
}

TEST_F(Program, Version) {
  for (const char* flag : {"--version", "-v"}) {
    auto r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "netdrift version v1.0.1\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST_F(Program, HelpOfASubcommandBeatsItsArgumentRule) {
  // stat takes exactly one argument and gets none here, which without -h ends in an error and
  // status 1. The help flag has to be acted on before the arguments are counted.
  auto flag = run({"stat", "-h"});
  auto command = run({"help", "stat"});
  EXPECT_EQ(flag.status, 0);
  EXPECT_EQ(command.status, 0);
  // With both outputs equal, the text checks below on the flag form hold for the help command too.
  EXPECT_EQ(flag.out, command.out);
  EXPECT_NE(flag.out.find("查看远端文件元数据\n\nUsage:\n  netdrift stat <远端路径> [flags]\n"), std::string::npos)
      << flag.out;
  EXPECT_NE(flag.out.find("  -h, --help   help for stat\n"), std::string::npos) << flag.out;
  EXPECT_NE(flag.out.find("Global Flags:\n      --bwlimit string   "), std::string::npos) << flag.out;
  EXPECT_NE(flag.out.find("\n      --config string    "), std::string::npos) << flag.out;
}

// Every failure is one line on standard error and status 1, with nothing on standard output.
TEST_F(Program, ErrorsEndWithOneLineAndStatusOne) {
  // One command line with the exact standard error it must give; why is printed when a check
  // fails.
  struct Case {
    std::vector<std::string> args;
    std::string want;
    const char* why;
  };
  // Most rows could fail in two ways, since the configuration is missing too. For "ls a b" the
  // argument count is reported, so that rule runs first; "quota extra args" reports the
  // configuration, so quota has no such rule.
  const Case cases[] = {
      {{"ls", "a", "b", "--config", missing()},
       "错误: accepts at most 1 arg(s), received 2\n",
       "the rule is checked before the configuration is read"},
      {{"stat", "--config", missing()}, "错误: accepts 1 arg(s), received 0\n", "exactly one"},
      {{"mv", "a", "--config", missing()}, "错误: accepts 2 arg(s), received 1\n", "exactly two"},
      {{"quota", "extra", "args", "--config", missing()},
       missingConfigLine(missing()),
       "quota ignores positionals and goes on to the configuration"},
      {{"--config", missing(), "quota"}, missingConfigLine(missing()), "--config before the subcommand"},
      {{"quota", "--config", missing()}, missingConfigLine(missing()), "--config after the subcommand"},
      {{"quota", "--config=" + missing()}, missingConfigLine(missing()), "--config= form"},
      {{"bogus"}, "错误: netdrift 没有命令 \"bogus\"；运行 netdrift --help 查看用法\n", "unknown subcommand"},
      {{"ls", "--bogus"}, "错误: 未知选项 --bogus；运行 netdrift ls --help 查看用法\n", "unknown flag"},
      {{"ls", "-v"},
       "错误: 未知短选项 'v'（在 -v 中）；运行 netdrift ls --help 查看用法\n",
       "--version is the root's only"},
      {{"ls", "--config"}, "错误: 选项 --config 需要一个值\n", "missing flag value"},
      {{"completion", "tcsh"},
       "错误: netdrift completion 没有命令 \"tcsh\"；运行 netdrift completion --help 查看用法\n",
       "unknown shell"},
      {{"serve", "--allow-host", "http://nas.lan", "--config", missing()},
       "错误: --allow-host \"http://nas.lan\": not a host name or host:port\n",
       "a URL never matches a Host, checked before the configuration is read"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.why;
    // Compares the whole stream, so a second line, a usage text or a missing newline fails as
    // well.
    EXPECT_EQ(r.err, c.want) << c.why;
    EXPECT_EQ(r.out, "") << c.why;
  }
}

// The default path is read back from the error message: no row has a configuration file at its
// location, so quota without --config names the path it looked for and stops.
TEST_F(Program, DefaultConfigLocation) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string path;
    const char* why;
  };
  const Case cases[] = {
      {{{"HOME", home_}}, home_ + "/.config/netdrift/config.json", "under HOME"},
      {{{"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/xdg"}}, home_ + "/xdg/netdrift/config.json", "XDG wins"},
      {{}, "", "no configuration directory: empty default, no other message"},
      {{{"XDG_CONFIG_HOME", "relative"}}, "", "a relative XDG directory is no directory"},
  };
  for (const auto& c : cases) {
    // Replaces the environment instead of adding to it; otherwise the HOME from SetUp would remain
    // in the rows that must run without one. PATH is then put back.
    env_ = c.env;
    env_["PATH"] = "/usr/bin:/bin";
    auto r = run({"quota"});
    EXPECT_EQ(r.status, 1) << c.why;
    EXPECT_EQ(r.err, missingConfigLine(c.path)) << c.why;
  }
}

TEST_F(Program, ConfigWithoutTokenNeedsAuth) {
  std::string path = home_ + "/c.json";
  // The two client values are present so that the rule requiring them passes and the token rule is
  // the one reached.
  writeFile(path, R"({"client_id": "fake-id", "client_secret": "fake-secret"})");
  auto r = run({"quota", "--config", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: no OAuth token; run `netdrift auth` first\n");
}

// Adds a scripted HTTP server living in the test process. The child finds it through the
// configuration file that writeConfig saves, so the real quota and token requests arrive here, and
// server_.requests() shows afterwards what was sent.
class Quota : public Program {
 protected:
  // A configuration whose endpoints are the scripted server.
  std::string writeConfig(base::Time expiresAt) {
    config::Config c;
    c.clientID = "fake-client-id";
    c.clientSecret = "fake-client-secret";
    c.accessToken = "fake-access-1";
    c.refreshToken = "fake-refresh-1";
    c.expiresAt = expiresAt;
    // Both bases are set, since the token refresh and the quota call use different ones.
    // Validation takes plain http only for a loopback host, which is what lets a local server
    // stand here.
    c.apiBase = server_.baseURL();
    c.oauthBase = server_.baseURL();
    std::string path = home_ + "/netdrift/config.json";
    // Saving through the config module also creates the netdrift directory and gives the child a
    // file in the program's own format.
    auto st = config::save(path, c);
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    return path;
  }

  ScriptedServer server_;
};

TEST_F(Quota, RefreshesAnExpiredTokenAndSavesTheNewPair) {
  // One hour in the past, so the stored access token cannot be used and the run has to refresh it
  // first.
  std::string path = writeConfig(base::Time::now().add(-std::chrono::hours(1)));
  server_.json(
      "GET", "/oauth/2.0/token",
      R"({"access_token":"fake-access-2","refresh_token":"fake-refresh-2","expires_in":2592000,"scope":"basic netdisk"})");
  server_.json("GET", "/api/quota", R"({"errno":0,"total":2199023255552,"used":1073741824,"request_id":1})");

  auto r = run({"quota", "--config", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // 1 GiB of 2 TiB is 1/2048, about 0.05%, which is cut to 0.
  EXPECT_EQ(r.out, "已用 1.0 GiB / 总计 2.0 TiB (0%)\n");
  EXPECT_EQ(r.err, "");

  auto requests = server_.requests();
  // Stops the test here if the count differs, as the lines below index both requests. Their order
  // matters: the refresh has to come before the quota call that uses its result.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/oauth/2.0/token");
  EXPECT_EQ(requests[1].path, "/api/quota");
  // Compared without printing: token values stay out of test output.
  EXPECT_TRUE(requests[0].query["grant_type"] == std::vector<std::string>{"refresh_token"});
  // The refresh must send the stored refresh token, and the quota call below must carry the access
  // token just received rather than the expired one.
  EXPECT_TRUE(requests[0].query["refresh_token"] == std::vector<std::string>{"fake-refresh-1"});
  EXPECT_TRUE(requests[1].query["access_token"] == std::vector<std::string>{"fake-access-2"});

  // Loads the file again from disk, since the child's memory is gone and only what it saved
  // counts.
  auto saved = config::load(path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->accessToken == "fake-access-2");
  EXPECT_TRUE(saved->refreshToken == "fake-refresh-2");
  // expires_in is 2592000 seconds, or 30 days. Asking for more than 29 leaves a day of room for
  // the time the run takes.
  EXPECT_TRUE(saved->expiresAt.after(base::Time::now().add(std::chrono::hours(24 * 29))));
  EXPECT_EQ(saved->clientID, "fake-client-id") << "the rest of the file is written back as loaded";
  EXPECT_EQ(saved->apiBase, server_.baseURL());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the rewritten file, because it holds the tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Quota, PercentageLine) {
  struct Case {
    const char* answer;
    const char* want;
    const char* why;
  };
  // The percentage is used * 100 / total in whole numbers: 2 of 3 gives 200 / 3 = 66. In the last
  // row the product 922337203685477580700 no longer fits in 64 bits, so it needs wider arithmetic;
  // a total of 0 must not be divided by.
  const Case cases[] = {
      {R"({"errno":0,"total":0,"used":0})", "已用 0 B / 总计 0 B (0%)\n", "no total gives 0"},
      {R"({"errno":0,"total":1024,"used":2048})", "已用 2.0 KiB / 总计 1.0 KiB (200%)\n", "over quota"},
      {R"({"errno":0,"total":3,"used":2})", "已用 2 B / 总计 3 B (66%)\n", "truncates"},
      {R"({"errno":0,"total":1,"used":9223372036854775807})", "已用 8.0 EiB / 总计 1 B (922337203685477580700%)\n",
       "no overflow"},
  };
  // A day ahead, so no run refreshes and the quota answers are the only ones the server needs.
  std::string path = writeConfig(base::Time::now().add(std::chrono::hours(24)));
  // One answer per run, in order.
  std::vector<ScriptedAnswer> answers;
  for (const auto& c : cases) {
    ScriptedAnswer a;
    a.body = c.answer;
    answers.push_back(a);
  }
  // Answers are handed out by request, not by case, so the loop below must keep the table's order
  // and a run must ask for the quota just once. An extra request would shift the later answers.
  server_.script("GET", "/api/quota", answers);
  for (const auto& c : cases) {
    auto r = run({"quota", "--config", path});
    EXPECT_EQ(r.status, 0) << c.why << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.why;
  }
  for (const auto& req : server_.requests()) EXPECT_NE(req.path, "/oauth/2.0/token") << "token still valid";
}

TEST_F(Quota, ServiceErrorIsTheOneErrorLine) {
  std::string path = writeConfig(base::Time::now().add(std::chrono::hours(24)));
  // The failure is in the errno field of the body, so the command has to look at it and not only
  // at the HTTP exchange.
  server_.json("GET", "/api/quota", R"({"errno":2,"errmsg":"fake failure","request_id":7})");
  auto r = run({"quota", "--config", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the prefix and the single newline are fixed here; the wording of the service error may
  // change without breaking this test.
  EXPECT_EQ(r.err.rfind("错误: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
}  // namespace netdrift::testing
