// The command layer in process: parsing through the Command record, the argument rules, and
// the shared helpers formatBytes and the quota percentage.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/command.h"

namespace netdrift::cli {
namespace {

// Checks the command layer without starting a process. The first tests push tables of values
// through formatBytes, usedPercent and ArgRule::check. The CommandParse fixture then builds a
// small tree in SetUp, feeds it argument lists through run, and reads back what the parser wrote
// into the fixture's members and what the action recorded there. The last tests look at the shape
// of a tree: the help text of a hand-made one, then the commands and flags that Application
// attaches, compared with literal tables. The fixture's tree is bound to shared members, so a test
// with several cases calls SetUp between them.
TEST(FormatBytes, Table) {
  struct Case {
    std::int64_t n;
    const char* want;
    const char* why;
  };
  // The unit is the largest power of 1024 not above the count, and it is picked before rounding to
  // one decimal: 1048575 is one short of a MiB, so it stays in KiB and 1023.999 prints as 1024.0.
  // A tie goes to the even digit, so 1280 / 1024 = 1.25 prints as 1.2.
  const Case cases[] = {
      {0, "0 B", "zero"},
      {1023, "1023 B", "largest plain count"},
      {1024, "1.0 KiB", "first unit"},
      {1280, "1.2 KiB", "1.25 rounds half to even"},
      {1536, "1.5 KiB", "exact half"},
      {1048575, "1024.0 KiB", "unit chosen before rounding"},
      {1048576, "1.0 MiB", "second unit"},
      {-5, "-5 B", "negative counts stay plain"},
      {INT64_MIN, "-9223372036854775808 B", "most negative"},
      {1073741824, "1.0 GiB", "gibibyte"},
      {2199023255552, "2.0 TiB", "tebibyte"},
      {INT64_MAX, "8.0 EiB", "largest count uses the last unit"},
      {1152921504606846976, "1.0 EiB", "the last unit exactly"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.why << " (" << c.n << ")";
}

// The expected value is used * 100 / total, truncated: 2 of 3 is 200 / 3 = 66. INT64_MAX * 100
// does not fit in 64 bits, either as the intermediate product or, with a total of 1, as the
// result, hence the 128-bit type. A total of zero or less gives 0 instead of a division.
TEST(UsedPercent, ExactIntegerDivision) {
  struct Case {
    std::int64_t used, total;
    __int128 want;
    const char* why;
  };
  const Case cases[] = {
      {0, 0, 0, "no total"},
      {5, 0, 0, "no total with usage"},
      {5, -1, 0, "negative total"},
      {1, 3, 33, "truncates"},
      {2, 3, 66, "truncates, does not round"},
      {2048, 1024, 200, "over quota stays above 100"},
      {INT64_MAX, INT64_MAX, 100, "product beyond 64 bits"},
      {INT64_MAX, 1, static_cast<__int128>(INT64_MAX) * 100, "result beyond 64 bits"},
      {INT64_MAX - 1, INT64_MAX, 99, "just under the total"},
  };
  // The standard streams have no inserter for __int128, so the comparison is done inside
  // EXPECT_TRUE and the reason text tells which row failed.
  for (const auto& c : cases) EXPECT_TRUE(usedPercent(c.used, c.total) == c.want) << c.why;
}

TEST(ArgRule, Messages) {
  struct Case {
    ArgRule rule;
    int given;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {anyArgs(), 5, ""},      {exactArgs(1), 0, "accepts 1 arg(s), received 0"},
      {exactArgs(1), 1, ""},   {exactArgs(2), 3, "accepts 2 arg(s), received 3"},
      {maximumArgs(1), 0, ""}, {maximumArgs(1), 2, "accepts at most 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    // The rule gets `given` copies of the same string, so the count is the one thing about the
    // arguments that differs between rows.
    auto st = c.rule.check(std::vector<std::string>(c.given, "x"));
    // In the other branch an unexpected success is compared as an empty string. The row then fails
    // normally, and error() is not called on a status that holds no error.
    if (*c.want == '\0')
      EXPECT_TRUE(st.has_value()) << c.given;
    else
      EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
  }
}

// A small tree of its own, so that parsing is seen from the run action.
class CommandParse : public ::testing::Test {
 protected:
  // Called again by table tests for a fresh tree per case.
  void SetUp() override {
    // A new context as well as a new tree, because a cancelled one would otherwise stay cancelled
    // for the next case.
    ctx_ = base::Context::background().withCancel();
    // The flags below write straight into these members. They are reset before the tree is
    // rebuilt, so a value parsed in one case cannot satisfy the next one, and excludes_ does not
    // keep growing.
    config_ = "default.json";
    excludes_.clear();
    recursive_ = false;
    parts_ = 0;
    ran_ = ctxDone_ = excludeChanged_ = configChanged_ = false;
    got_.clear();
    root_ = std::make_unique<Command>("tool", "test tool");
    root_->version = "v9";
    root_->persistentStringFlag(config_, "config", 0, "config path");
    // The name typed on the command line is the first word, put; the placeholders after it belong
    // to the usage line. The rule of exactly two arguments is what lets the tests notice a flag
    // that swallows a positional, or a flag value that is left behind as one.
    auto sub = std::make_unique<Command>("put <a> <b>", "put", exactArgs(2));
    sub->stringArrayFlag(excludes_, "exclude", 0, "excludes");
    sub->boolFlag(recursive_, "recursive", 'r', "recursive");
    sub->intFlag(parts_, "parts", 0, "parts");
    // The action copies what it sees into the fixture, since the arguments and the command are at
    // hand only during the call. It asks the subcommand, not the root, about "config", so
    // configChanged_ also shows that a persistent flag of the root is visible from below.
    sub->run = [this](Command& self, const std::vector<std::string>& args) -> base::Status {
      ran_ = true;
      got_ = args;
      ctxDone_ = self.context().done();
      excludeChanged_ = self.changed("exclude");
      configChanged_ = self.changed("config");
      return {};
    };
    root_->addCommand(std::move(sub));
  }

  // The arguments start after the program name: the first element is already a flag or a
  // subcommand.
  base::Status run(std::vector<std::string> args) { return root_->execute(ctx_, args); }

  base::Context ctx_ = base::Context::background().withCancel();
  std::unique_ptr<Command> root_;
  std::string config_ = "default.json";
  std::vector<std::string> excludes_;
  bool recursive_ = false;
  int parts_ = 0;
  bool ran_ = false, ctxDone_ = false, excludeChanged_ = false, configChanged_ = false;
  std::vector<std::string> got_;
};

TEST_F(CommandParse, PersistentFlagBeforeOrAfterTheSubcommand) {
  const std::vector<std::vector<std::string>> lines = {
      {"--config", "c.json", "put", "a", "b"},
      {"put", "a", "--config", "c.json", "b"},
      {"put", "a", "b", "--config=c.json"},
  };
  for (const auto& line : lines) {
    // Without a fresh tree, the "c.json" left by the first line would make the later lines pass
    // even if their flag were ignored.
    SetUp();
    ASSERT_TRUE(run(line).has_value());
    EXPECT_TRUE(ran_);
    EXPECT_EQ(config_, "c.json");
    EXPECT_TRUE(configChanged_);
    // The flag and its value are gone from the positionals even when they stood between them, as
    // in the second line.
    EXPECT_EQ(got_, (std::vector<std::string>{"a", "b"}));
  }
}

// The defaults are the values the bound variables held before parsing. changed() tells such a
// default apart from a flag that was given, which the value alone cannot do.
TEST_F(CommandParse, DefaultsStayWhenNoFlagIsGiven) {
  ASSERT_TRUE(run({"put", "a", "b"}).has_value());
  EXPECT_EQ(config_, "default.json");
  EXPECT_FALSE(configChanged_);
  EXPECT_FALSE(excludeChanged_);
  EXPECT_FALSE(recursive_);
}

TEST_F(CommandParse, RepeatableFlagTakesOneUnsplitValuePerUse) {
  // Both spellings are used, a separate value and one attached with =, and they are mixed with the
  // positionals. A split at the comma would give three patterns instead of the two expected below.
  ASSERT_TRUE(run({"put", "--exclude", "*.tmp,*.log", "a", "--exclude=**/x", "b"}).has_value());
  EXPECT_EQ(excludes_, (std::vector<std::string>{"*.tmp,*.log", "**/x"}));
  EXPECT_EQ(got_, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(excludeChanged_);
}

TEST_F(CommandParse, BooleanAndShorthandForms) {
  // A boolean takes no separate value. If -r consumed "a", one positional would be left and the
  // rule of exactly two would turn the call into an error.
  ASSERT_TRUE(run({"put", "-r", "a", "b"}).has_value());
  EXPECT_TRUE(recursive_);
  SetUp();
  // An explicit value for a boolean has to be attached with =, and "a" and "b" again remain as the
  // two positionals.
  ASSERT_TRUE(run({"put", "--recursive=false", "a", "b"}).has_value());
  EXPECT_FALSE(recursive_);
}

TEST_F(CommandParse, DoubleDashEndsFlags) {
  // The words after -- reach the action as they are, and the -- itself is dropped. --x is not
  // declared at all, so reading it as a flag would end in an unknown option error.
  ASSERT_TRUE(run({"put", "--", "-r", "--x"}).has_value());
  EXPECT_EQ(got_, (std::vector<std::string>{"-r", "--x"}));
  EXPECT_FALSE(recursive_);
}

TEST_F(CommandParse, RunGetsTheRootContext) {
  // Cancelled before execute is called: the action still runs and the call succeeds, so reacting
  // to a cancelled context is left to the action.
  ctx_.cancel();
  ASSERT_TRUE(run({"put", "a", "b"}).has_value());
  EXPECT_TRUE(ctxDone_);
}

TEST_F(CommandParse, ErrorsComeBackAsOneValueAndNothingRuns) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // The hint at the end names the command where parsing stopped: "tool" for --nope before a
  // subcommand, "tool put" after it. An unknown option is quoted without its value, so --nope=1 is
  // reported as --nope. The root has a version set, yet -v is still unknown below put.
  const Case cases[] = {
      {{"put", "a"}, "accepts 2 arg(s), received 1"},
      {{"put", "a", "b", "c"}, "accepts 2 arg(s), received 3"},
      {{"nope"}, "tool 没有命令 \"nope\"；运行 tool --help 查看用法"},
      {{"--nope"}, "未知选项 --nope；运行 tool --help 查看用法"},
      {{"put", "a", "b", "--nope=1"}, "未知选项 --nope；运行 tool put --help 查看用法"},
      {{"put", "a", "b", "-x"}, "未知短选项 'x'（在 -x 中）；运行 tool put --help 查看用法"},
      {{"put", "a", "b", "-v"}, "未知短选项 'v'（在 -v 中）；运行 tool put --help 查看用法"},
      {{"put", "a", "b", "--config"}, "选项 --config 需要一个值"},
      {{"put", "a", "b", "--parts", "many"}, "选项 --parts 的值 \"many\" 无效"},
  };
  for (const auto& c : cases) {
    SetUp();
    auto st = run(c.args);
    // This has to stop the test, because error() on the next line needs a status that holds an
    // error.
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // Counts, unknown names and bad values are found before the action is called, so a refused
    // command line has had no effect through it.
    EXPECT_FALSE(ran_) << c.want;
  }
}

TEST(CommandTree, HelpListsFlagsWithTypesAndDefaults) {
  Command root("tool", "test tool");
  // The initial contents of the bound variables are what the help shows as defaults. A string is
  // shown in quotes, while the int that starts at 0 gets no default text.
  std::string config = "/x/config.json";
  root.persistentStringFlag(config, "config", 0, "config path");
  auto sub = std::make_unique<Command>("serve", "serve it");
  std::string addr = "127.0.0.1:8080";
  int parts = 0;
  sub->stringFlag(addr, "addr", 0, "listen address");
  sub->intFlag(parts, "parts", 'p', "parts");
  sub->run = [](Command&, const std::vector<std::string>&) -> base::Status { return {}; };
  // addCommand takes over the pointer, so from here the subcommand is reached through the returned
  // reference. It must be attached before help() is called for the path "tool serve" and the
  // Global Flags section to appear.
  Command& s = root.addCommand(std::move(sub));
  std::string help = s.help();
  EXPECT_NE(help.find("Usage:\n  tool serve [flags]\n"), std::string::npos) << help;
  // Help texts line up within a section: "--addr string" has 13 characters and 3 spaces, "--parts
  // int" has 11 and 5, "--help" has 6 and 10, each making 16. A flag without a shorthand is
  // indented by six spaces to leave room for one.
  EXPECT_NE(help.find("      --addr string   listen address (default \"127.0.0.1:8080\")\n"), std::string::npos)
      << help;
  EXPECT_NE(help.find("  -p, --parts int     parts\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  -h, --help          help for serve\n"), std::string::npos) << help;
  EXPECT_NE(help.find("Global Flags:\n      --config string   config path (default \"/x/config.json\")\n"),
            std::string::npos)
      << help;
}

// The table of commands: attachment order, usage lines, descriptions and argument rules.
TEST(CommandTree, ApplicationCommands) {
  Application app;
  auto root = app.command();
  EXPECT_EQ(root->use, "netdrift");
  EXPECT_EQ(root->description, "百度网盘命令行和 FUSE 挂载客户端");
  EXPECT_EQ(root->version, "v1.0.1");
  struct Row {
    const char* use;
    const char* description;
    ArgRule::Kind kind;
    int n;
  };
  using K = ArgRule::Kind;
  // Rows are in attachment order and are matched by position. The placeholders agree with the
  // rule: square brackets go with AtMost, and each pair of angle brackets counts as one argument
  // of Exactly.
  const Row rows[] = {
      {"config", "创建或更新百度开放平台配置", K::Any, 0},
      {"auth", "通过 OAuth 授权百度网盘", K::Any, 0},
      {"ls [远端目录]", "列出远端目录", K::AtMost, 1},
      {"stat <远端路径>", "查看远端文件元数据", K::Exactly, 1},
      {"cat <远端文件>", "输出远端文件", K::Exactly, 1},
      {"mkdir <远端目录>", "创建远端目录", K::Exactly, 1},
      {"rm <远端路径>", "删除远端文件或目录", K::Exactly, 1},
      {"mv <源路径> <目标路径>", "移动或重命名远端路径", K::Exactly, 2},
      {"cp <源路径> <目标路径>", "复制远端路径", K::Exactly, 2},
      {"upload <本地路径> <远端路径>", "上传文件或递归上传目录", K::Exactly, 2},
      {"download <远端文件> <本地文件>", "下载远端文件", K::Exactly, 2},
      {"quota", "查看网盘容量", K::Any, 0},
      {"mount <挂载点>", "通过 FUSE 挂载百度网盘", K::Exactly, 1},
      {"serve", "启动只读 HTTP 文件服务", K::Any, 0},
  };
  // The sizes must agree before indexing, or the loop could read past the end of commands(). A
  // newly attached command therefore needs a row at its own position.
  ASSERT_EQ(root->commands().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Command& c = *root->commands()[i];
    EXPECT_EQ(c.use, rows[i].use);
    EXPECT_EQ(c.description, rows[i].description) << c.use;
    EXPECT_EQ(c.args.kind, rows[i].kind) << c.use;
    // With Any there is no count to compare; the 0 in those rows is a filler.
    if (rows[i].kind != K::Any) {
      EXPECT_EQ(c.args.n, rows[i].n) << c.use;
    }
    EXPECT_TRUE(c.run) << c.use;
  }
}

TEST(CommandTree, ApplicationFlags) {
  Application app;
  auto root = app.command();
  struct Row {
    const char* command;
    const char* flag;
    char shorthand;
    const char* type;
    const char* defaultText;
    const char* help;
  };
  // An empty type marks a boolean flag. The default is the text as displayed, so a string default
  // includes its quotes and an int default does not; it is empty where no default is shown.
  const Row rows[] = {
      {"config", "client-id", 0, "string", "", "百度开放平台 AppKey"},
      {"config", "client-secret", 0, "string", "", "百度开放平台 SecretKey"},
      {"config", "redirect-uri", 0, "string", "", "OAuth 回调地址"},
      {"config", "root", 0, "string", "", "挂载的网盘根路径"},
      {"config", "user-agent", 0, "string", "", "下载 User-Agent"},
      {"config", "upload-parts", 0, "int", "", "并发上传分片数 (1-32)"},
      {"config", "part-size", 0, "int64", "", "上传分片字节数，0 表示按会员等级自动"},
      {"auth", "no-open", 0, "", "", "不自动打开浏览器"},
      {"auth", "oob", 0, "", "", "使用百度页面显示授权码，不启动本机回调服务"},
      {"ls", "json", 0, "", "", "输出 JSON"},
      {"cat", "connections", 0, "int", "1", "同时使用的连接数 (1-16)，大于 1 时分段并行下载"},
      {"cat", "progress", 'P', "", "", "在标准错误上显示进度"},
      {"download", "connections", 0, "int", "1", "同时使用的连接数 (1-16)，大于 1 时分段并行下载"},
      {"download", "progress", 'P', "", "", "在标准错误上显示进度"},
      {"download", "recursive", 'r', "", "", "递归下载远端目录到本地目录"},
      {"download", "transfers", 0, "int", "1", "同时下载的文件数 (1-16)，需要 -r"},
      {"download", "skip-unchanged", 0, "", "", "跳过本地大小与修改时间都相同的文件，需要 -r"},
      {"download", "verbose", 0, "", "", "为每个未改动的文件显示一行，需要 -r"},
      {"download", "exclude", 0, "stringArray", "", "排除远端目录中的 glob（可重复，支持 **），需要 -r"},
      {"rm", "recursive", 'r', "", "", "递归删除目录"},
      {"upload", "exclude", 0, "stringArray", "", "排除源目录中的 glob（可重复，支持 **）"},
      {"upload", "transfers", 0, "int", "1", "同时上传的文件数 (1-16)"},
      {"upload", "skip-unchanged", 0, "", "", "跳过远端大小与修改时间都相同的文件"},
      {"upload", "verbose", 0, "", "", "为每个未改动的文件显示一行"},
      {"mount", "read-only", 0, "", "", "只读挂载"},
      {"serve", "addr", 0, "string", "\"127.0.0.1:8080\"", "监听地址"},
      {"serve", "allow-host", 0, "stringArray", "", "另外接受的 Host 名（可重复，可带 :端口）"},
      {"serve", "webdav", 0, "", "", "同时以只读 WebDAV 应答（PROPFIND、OPTIONS）"},
      {"serve", "verbose", 0, "", "", "在标准错误上逐行报告失败的操作、重试和令牌更新"},
      {"mount", "verbose", 0, "", "", "在标准错误上逐行报告失败的操作、重试和令牌更新"},
      {"quota", "json", 0, "", "", "输出 JSON"},
      {"config", "show", 0, "", "", "显示配置（密钥和令牌只显示是否设置），不做修改"},
  };
  for (const auto& r : rows) {
    // find takes the bare command name, without the placeholders of the usage line.
    Command* c = root->find(r.command);
    ASSERT_NE(c, nullptr) << r.command;
    const FlagInfo* found = nullptr;
    // The search goes from a row to a flag, so the order of the rows is free and a new flag is
    // covered only once it has a row. `found` is used after the loop, which relies on localFlags()
    // referring to storage that the command keeps.
    for (const auto& f : c->localFlags())
      if (f.name == r.flag) found = &f;
    ASSERT_NE(found, nullptr) << r.command << " --" << r.flag;
    EXPECT_EQ(found->shorthand, r.shorthand) << r.flag;
    EXPECT_EQ(found->type, r.type) << r.flag;
    EXPECT_EQ(found->defaultText, r.defaultText) << r.flag;
    EXPECT_EQ(found->help, r.help) << r.flag;
  }
  // Commands without flags of their own.
  for (const char* name : {"stat", "mkdir", "mv", "cp"}) EXPECT_TRUE(root->find(name)->localFlags().empty()) << name;
  // Exactly two flags, checked first because the lines below index into the list.
  ASSERT_EQ(root->localFlags().size(), 2u);
  EXPECT_EQ(root->localFlags()[0].name, "config");
  EXPECT_EQ(root->localFlags()[0].help, "配置文件路径");
  EXPECT_TRUE(root->localFlags()[0].persistent);
  // Every command that moves bytes takes the limit from the root.
  EXPECT_EQ(root->localFlags()[1].name, "bwlimit");
  EXPECT_EQ(root->localFlags()[1].type, "string");
  EXPECT_EQ(root->localFlags()[1].defaultText, "");
  EXPECT_TRUE(root->localFlags()[1].persistent);
}

}  // namespace
}  // namespace netdrift::cli
