// Where cp, mv, upload and download put their one source, run as a process against the
// emulator: into an existing directory under the source's own name, to a new name, over an
// existing file as each command would, and never anywhere when a target written with a trailing
// "/" is not a directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using netdrift::testing::downloadLeftovers;
using netdrift::testing::E2E;
using netdrift::testing::readFile;
using netdrift::testing::writeFile;

namespace {

enum class Command { Cp, Mv, Upload, Download };

const char* commandName(Command c) {
  switch (c) {
    case Command::Cp:
      return "cp";
    case Command::Mv:
      return "mv";
    case Command::Upload:
      return "upload";
    case Command::Download:
      return "download";
  }
  return "";
}

// The same places on both sides: the source's content "alpha" is called a.txt, the target side
// holds a directory inbox and a file other.txt holding "other".
const std::string kSource = "alpha";
const std::string kOther = "other";

// One command over one side: seeds the world, runs, and reads back what a path on the target
// side holds (nothing when it is absent).
class Side {
 public:
  Side(E2E& e2e, Command command) : e2e_(e2e), command_(command) {
    local_ = e2e.home() / "here";
    fs::create_directories(local_);
    if (remoteTarget()) {
      EXPECT_TRUE(e2e.emu().mkdir("/inbox"));
      EXPECT_TRUE(e2e.emu().seedFile("/other.txt", kOther));
    } else {
      fs::create_directories(local_ / "inbox");
      writeFile(local_ / "other.txt", kOther);
    }
    if (command == Command::Upload)
      writeFile(local_ / "a.txt", kSource);
    else
      EXPECT_TRUE(e2e.emu().seedFile("/docs/a.txt", kSource));
  }

  bool remoteTarget() const { return command_ != Command::Download; }

  std::string source() const { return command_ == Command::Upload ? (local_ / "a.txt").string() : "/docs/a.txt"; }
  // The target as typed: remote paths as they are, local ones under the test's directory.
  std::string target(const std::string& path) const { return remoteTarget() ? path : local_.string() + path; }

  std::optional<std::string> holds(const std::string& path) const {
    if (remoteTarget()) {
      auto content = e2e_.emu().readFile(path);
      if (!content) return std::nullopt;
      return *content;
    }
    if (!fs::exists(local_.string() + path)) return std::nullopt;
    return readFile(local_.string() + path);
  }

  bool exists(const std::string& path) const {
    if (remoteTarget()) return e2e_.emu().stat(path).has_value();
    return fs::exists(fs::symlink_status(local_.string() + path));
  }

  bool sourceKept() const {
    if (command_ == Command::Upload) return fs::exists(local_ / "a.txt");
    return e2e_.emu().stat("/docs/a.txt").has_value();
  }

  // Calls that would have changed something, or begun a transfer.
  std::int64_t transferCalls() const {
    std::int64_t n = 0;
    for (const char* endpoint : {"filemanager", "precreate", "superfile2", "create", "filemetas", "download", "bytes"})
      n += e2e_.emu().callCount(endpoint);
    return n;
  }

  bool leftovers() const {
    if (remoteTarget()) return false;
    return !downloadLeftovers(local_).empty() || !downloadLeftovers(local_ / "inbox").empty();
  }

 private:
  E2E& e2e_;
  Command command_;
  fs::path local_;
};

}  // namespace

TEST(E2ETargets, OneSourceIntoDirectoriesNewNamesAndExistingFiles) {
  struct Row {
    const char* why;
    std::string target;
    // Per command, where "alpha" is afterwards; absent: the command fails.
    std::map<Command, std::string> landsAt;
  };
  auto each = [](const std::string& path) {
    return std::map<Command, std::string>{
        {Command::Cp, path}, {Command::Mv, path}, {Command::Upload, path}, {Command::Download, path}};
  };
  const Row rows[] = {
      {"an existing directory receives the source under its own name", "/inbox", each("/inbox/a.txt")},
      {"a trailing slash on an existing directory is the same", "/inbox/", each("/inbox/a.txt")},
      {"a trailing slash on a missing path is refused before anything is sent", "/newdir/", {}},
      {"a trailing slash on a file is refused before anything is sent", "/other.txt/", {}},
      {"a plain new name is the source's new path", "/new.txt", each("/new.txt")},
      // mv and cp keep the service's refusal of an existing target; upload and download replace.
      {"an existing file", "/other.txt", {{Command::Upload, "/other.txt"}, {Command::Download, "/other.txt"}}},
  };
  for (const Row& row : rows) {
    for (Command command : {Command::Cp, Command::Mv, Command::Upload, Command::Download}) {
      SCOPED_TRACE(std::string(commandName(command)) + " to " + row.target + ": " + row.why);
      E2E e2e;
      Side side(e2e, command);
      e2e.emu().clearLog();
      const std::string target = side.target(row.target);
      auto r = e2e.run({commandName(command), side.source(), target});
      const auto lands = row.landsAt.find(command);
      const bool slashRefused = row.target.back() == '/' && lands == row.landsAt.end();

      if (lands != row.landsAt.end()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(side.holds(lands->second), kSource);
        EXPECT_EQ(side.sourceKept(), command != Command::Mv) << "mv alone takes the source away";
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(side.sourceKept(), true);
      }
      if (slashRefused) {
        EXPECT_EQ(r.err, "错误: " + std::string(commandName(command)) + " " + side.source() + " to " + target +
                             ": not a directory\n");
        EXPECT_EQ(side.transferCalls(), 0) << "nothing was sent";
      }
      // What the row does not name stays as it was; nothing else appears.
      if (lands == row.landsAt.end() || lands->second != "/other.txt") EXPECT_EQ(side.holds("/other.txt"), kOther);
      if (lands == row.landsAt.end() || lands->second != "/new.txt") EXPECT_EQ(side.holds("/new.txt"), std::nullopt);
      if (lands == row.landsAt.end() || lands->second != "/inbox/a.txt")
        EXPECT_EQ(side.holds("/inbox/a.txt"), std::nullopt);
      EXPECT_FALSE(side.exists("/newdir"));
      EXPECT_FALSE(side.exists("/a.txt")) << "the target side has no a.txt at its top";
      EXPECT_FALSE(side.leftovers()) << "no temporary file is left";
    }
  }
}

TEST(E2ETargets, DirectoriesAndTheRootAsTargets) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/docs/a.txt", kSource));
  ASSERT_TRUE(e2e.emu().mkdir("/inbox"));
  ASSERT_TRUE(e2e.emu().mkdir("/archive"));

  // The root ends in "/" and is a directory.
  auto cp = e2e.run({"cp", "/docs/a.txt", "/"});
  ASSERT_EQ(cp.status, 0) << cp.err;
  EXPECT_EQ(e2e.emu().readFile("/a.txt").value_or(""), kSource);

  // A directory goes into a directory as mv(1) moves it, with what it holds.
  auto mv = e2e.run({"mv", "/docs", "/inbox"});
  ASSERT_EQ(mv.status, 0) << mv.err;
  EXPECT_EQ(e2e.emu().readFile("/inbox/docs/a.txt").value_or(""), kSource);
  EXPECT_FALSE(e2e.emu().stat("/docs").has_value());

  // A second copy into the same directory meets the first and is refused, replacing nothing.
  ASSERT_TRUE(e2e.emu().seedFile("/b/a.txt", "beta"));
  auto again = e2e.run({"cp", "/b/a.txt", "/"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(e2e.emu().readFile("/a.txt").value_or(""), kSource);

  // A target under a missing directory is a new name; the service makes the directory.
  auto deeper = e2e.run({"cp", "/a.txt", "/archive/2026/a.txt"});
  ASSERT_EQ(deeper.status, 0) << deeper.err;
  EXPECT_EQ(e2e.emu().readFile("/archive/2026/a.txt").value_or(""), kSource);

  // Local: a symbolic link to a directory is that directory, as for cp(1).
  const fs::path dir = e2e.home() / "real";
  fs::create_directories(dir);
  fs::create_symlink("real", e2e.home() / "link");
  auto dl = e2e.run({"download", "/a.txt", (e2e.home() / "link").string()});
  ASSERT_EQ(dl.status, 0) << dl.err;
  EXPECT_EQ(readFile(dir / "a.txt"), kSource);
  EXPECT_TRUE(fs::is_symlink(e2e.home() / "link"));
}

TEST(E2ETargets, LsOfAFileListsThatOneEntry) {
  E2E e2e;
  e2e.extraEnv["TZ"] = "UTC";
  ASSERT_TRUE(e2e.emu().seedFile("/d/b.txt", "hello", 86400));
  ASSERT_TRUE(e2e.emu().mkdir("/d/sub"));

  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"ls", "/d/b.txt"}, "-            5 1970-01-02 00:00:00 b.txt\n"},
      {{"ls", "/d/b.txt/"}, "-            5 1970-01-02 00:00:00 b.txt\n"},
      {{"ls", "/d/sub"}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args.back());
    auto r = e2e.run(tc.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, tc.out);
  }

  auto json = e2e.run({"ls", "--json", "/d/b.txt"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto listed = nlohmann::json::parse(json.out);
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], "/d/b.txt");
  EXPECT_EQ(listed[0]["size"], 5);

  // A path that is not there still fails as a listing does.
  auto missing = e2e.run({"ls", "/d/missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("-9"), std::string::npos) << missing.err;
}

TEST(E2ETargets, LsOfARootNeverMadeSaysHowToMakeIt) {
  netdrift::testing::E2EOptions options;
  options.root = "/apps/demo";
  E2E e2e(options);

  auto r = e2e.run({"ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "错误: ls /: remote root /apps/demo does not exist; run `netdrift mkdir /` or `netdrift auth` to create "
            "it\n");

  ASSERT_EQ(e2e.run({"mkdir", "/"}).status, 0);
  auto after = e2e.run({"ls", "/"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "");
}
