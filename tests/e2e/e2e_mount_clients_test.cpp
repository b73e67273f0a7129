// The mount beside another client of the same account (the `netdrift` command against the same
// emulator): what the mount changes on the service is only what it saw there, and what another
// client put there meanwhile stays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/mount_fixture.h"

using netdrift::testing::describe;
using netdrift::testing::E2EMount;
using netdrift::testing::Mounted;
using netdrift::testing::MountOptions;
using netdrift::testing::ProcessResult;
using netdrift::testing::writeFile;
namespace fs = std::filesystem;

namespace {

class E2EMountClients : public E2EMount {
 protected:
  // The other client stores `content` at `remote`, replacing a file there.
  void otherUploads(const std::string& remote, const std::string& content) {
    const fs::path local = e2e.home() / "other-client.txt";
    writeFile(local, content);
    auto r = e2e.run({"upload", local.string(), remote});
    ASSERT_EQ(r.status, 0) << describe(r);
  }
  void other(const std::vector<std::string>& args) {
    auto r = e2e.run(args);
    ASSERT_EQ(r.status, 0) << describe(r);
  }

  // Listings kept for a minute: the mount works from what it saw, as it does within any
  // attribute timeout.
  static MountOptions cached() {
    MountOptions options;
    options.flags = {"--dir-cache", "60s"};
    return options;
  }
};

}  // namespace

TEST_F(E2EMountClients, TouchKeepsTheVersionAnotherClientSaved) {
  ASSERT_TRUE(startMount(cached()));
  auto wrote = sh("printf mine > f.txt && ls -l f.txt", mnt->dir());
  ASSERT_EQ(wrote.status, 0) << describe(wrote);
  otherUploads("/copy.txt", "mine");  // the service still holds the old content's bytes
  otherUploads("/f.txt", "theirs");
  auto touched = sh("touch -d @981173106 f.txt && stat -c %Y f.txt", mnt->dir());
  EXPECT_EQ(touched.status, 0) << describe(touched);
  EXPECT_EQ(touched.out, "981173106\n") << "the mount keeps the time";
  EXPECT_EQ(e2e.emu().readFile("/f.txt").value_or(""), "theirs") << "the old version is not put back";
}

TEST_F(E2EMountClients, RmOfAFileThatBecameADirectoryDeletesNothing) {
  ASSERT_TRUE(e2e.emu().seedFile("/x", "a file"));
  ASSERT_TRUE(startMount(cached()));
  auto listed = sh("ls -l x", mnt->dir());
  ASSERT_EQ(listed.status, 0) << describe(listed);
  other({"rm", "/x"});
  otherUploads("/x/inside.txt", "theirs");
  auto removed = sh("rm x", mnt->dir());
  EXPECT_NE(removed.status, 0) << describe(removed);
  EXPECT_NE(removed.err.find("Is a directory"), std::string::npos) << describe(removed);
  EXPECT_EQ(e2e.emu().readFile("/x/inside.txt").value_or(""), "theirs");
}

// A file saved through the mount replaces only the version it opened: a new file made against a
// listing that lacks another client's file of that name (a lock file, noclobber), or a file that
// another client saved since it was opened, is kept, and the mount's bytes go beside it under a
// conflict name.
TEST_F(E2EMountClients, ASaveNeverReplacesAFileTheMountDidNotOpen) {
  struct Case {
    const char* why;
    std::string name, stem, extension;  // the extension as a pattern
    std::string seen;                   // what the mount reads before the other client saves (empty: nothing there)
    std::string script;
  } cases[] = {
      {"a new file", "n.txt", "n", R"(\.txt)", "", "set -C && printf mine > n.txt"},
      {"an opened file", "o.md", "o", R"(\.md)", "first", "printf mine > o.md"},
  };
  for (const auto& tc : cases)
    if (!tc.seen.empty()) ASSERT_TRUE(e2e.emu().seedFile("/" + tc.name, tc.seen));
  ASSERT_TRUE(startMount(cached()));
  auto listed = sh("ls", mnt->dir());
  ASSERT_EQ(listed.status, 0) << describe(listed);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    if (!tc.seen.empty()) {
      auto read = sh("cat " + tc.name, mnt->dir());
      EXPECT_EQ(read.out, tc.seen) << describe(read);
    }
    otherUploads("/" + tc.name, "theirs");
    auto saved = sh(tc.script, mnt->dir());
    EXPECT_EQ(saved.status, 0) << describe(saved);
    EXPECT_EQ(e2e.emu().readFile("/" + tc.name).value_or(""), "theirs");
    auto entries = e2e.emu().list("/");
    ASSERT_TRUE(entries);
    const std::regex conflict("/" + tc.stem + R"( \(conflict \d{4}-\d\d-\d\d \d{6}\))" + tc.extension);
    std::vector<std::string> beside;
    for (const auto& e : *entries)
      if (std::regex_match(e.path, conflict)) beside.push_back(e.path);
    ASSERT_EQ(beside.size(), 1u) << "the mount's bytes are saved beside it";
    EXPECT_EQ(e2e.emu().readFile(beside[0]).value_or(""), "mine");
    EXPECT_TRUE(mnt->waitForError("netdrift: /" + tc.name +
                                  " was changed by another client; kept it, and saved this version as " + beside[0]))
        << mnt->errorSoFar();
  }
}

// Two mounts of one account writing one new file: the first save stands, the second goes beside
// it, and its mount says so.
TEST_F(E2EMountClients, TwoMountsSavingOneNewFileBothKeepTheirBytes) {
  ASSERT_TRUE(startMount(cached()));
  MountOptions second = cached();
  second.mountPoint = "mnt2";
  Mounted other(e2e, second);
  ASSERT_TRUE(other.waitMounted());
  for (const auto* m : {mnt.get(), &other}) {
    auto listed = sh("ls", m->dir());
    ASSERT_EQ(listed.status, 0) << describe(listed);
  }
  auto first = sh("printf first > same.txt", mnt->dir());
  ASSERT_EQ(first.status, 0) << describe(first);
  auto late = sh("printf second > same.txt", other.dir());
  EXPECT_EQ(late.status, 0) << describe(late);
  EXPECT_EQ(e2e.emu().readFile("/same.txt").value_or(""), "first");
  auto entries = e2e.emu().list("/");
  ASSERT_TRUE(entries);
  std::vector<std::string> beside;
  for (const auto& e : *entries)
    if (std::regex_match(e.path, std::regex(R"(/same \(conflict \d{4}-\d\d-\d\d \d{6}\)\.txt)")))
      beside.push_back(e.path);
  ASSERT_EQ(beside.size(), 1u);
  EXPECT_EQ(e2e.emu().readFile(beside[0]).value_or(""), "second");
  EXPECT_TRUE(other.waitForError(
      "netdrift: /same.txt was changed by another client; kept it, and saved this version as " + beside[0]))
      << other.errorSoFar();
  auto stopped = other.stop();
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
}

// What the tools get where the service cannot do what POSIX does, and what stays on the service.
TEST_F(E2EMountClients, ToolsMeetHonestAnswersAndNothingIsLost) {
  struct Case {
    const char* why;
    std::string seedPath, seedContent;  // a file, or a directory when the content is empty
    std::string script;
    bool succeeds;
    std::string out, errHas;
    std::string keptPath, keptContent;  // empty content: a directory that stays
  } cases[] = {
      {"sed -i deleting every line leaves the stored file", "/s/f", "only\n", "sed -i '/only/d' f", false, "", "",
       "/s/f", "only\n"},
      {"an open file is read after its removal", "/r/f", "old bytes", "exec 3< f && rm f && cat <&3", true, "old bytes",
       "", "", ""},
      {"rmdir of a directory holding only an empty new file", "/d/sub", "", "touch sub/p && rmdir sub", false, "",
       "Directory not empty", "/d/sub", ""},
      {"a directory renamed over one holding only an empty new file", "/m/sub", "",
       "mkdir other && touch sub/p && mv -T other sub", false, "", "Directory not empty", "/m/sub", ""},
  };
  for (const auto& tc : cases) {
    if (tc.seedContent.empty())
      ASSERT_TRUE(e2e.emu().mkdir(tc.seedPath));
    else
      ASSERT_TRUE(e2e.emu().seedFile(tc.seedPath, tc.seedContent));
  }
  ASSERT_TRUE(startMount());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const fs::path dir = mnt->dir() / fs::path(tc.seedPath).parent_path().relative_path();
    auto r = sh(tc.script, dir);
    EXPECT_EQ(r.status == 0, tc.succeeds) << describe(r);
    EXPECT_EQ(r.out, tc.out) << describe(r);
    if (!tc.errHas.empty()) {
      EXPECT_NE(r.err.find(tc.errHas), std::string::npos) << describe(r);
    }
    if (tc.keptPath.empty()) continue;
    auto kept = e2e.emu().stat(tc.keptPath);
    if (!kept) {
      ADD_FAILURE() << tc.keptPath << " is gone";
      continue;
    }
    if (!tc.keptContent.empty()) {
      EXPECT_EQ(e2e.emu().readFile(tc.keptPath).value_or(""), tc.keptContent);
    } else {
      EXPECT_TRUE(kept->isDir);
      struct stat st {};
      EXPECT_EQ(::stat((mnt->dir() / fs::path(tc.keptPath).relative_path() / "p").c_str(), &st), 0)
          << "the empty file stays";
    }
  }
}
