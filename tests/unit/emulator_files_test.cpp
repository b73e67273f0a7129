// The file API: listing pages, directory creation, the file manager, metadata, capacity.
#include <fmt/format.h>

#include "emulator_fixture.h"
#include "support/scoped.h"

namespace netdrift::emulator {
namespace {

using FilesTest = EmulatorTest;

// The parsed reply is kept in a local because json() returns by value; looping straight over
// r.json()["list"] would leave the loop holding a reference into a destroyed temporary.
std::vector<std::string> names(const Reply& r) {
  std::vector<std::string> out;
  auto j = r.json();
  for (const auto& e : j["list"]) out.push_back(e["server_filename"].get<std::string>());
  return out;
}

// The extra parameters come in by value, so the caller's map stays as it was, and the four keys
// set here replace any of the same name.
Reply listDir(EmulatorTest& t, const std::string& dir, int start, int limit, base::Values extra = {}) {
  extra["method"] = {"list"};
  extra["dir"] = {dir};
  extra["start"] = {std::to_string(start)};
  extra["limit"] = {std::to_string(limit)};
  return t.api("GET", "/rest/2.0/xpan/file", extra);
}

// The filelist is sent as given, so the caller supplies finished JSON: an array of objects for
// copy and move, an array of plain paths for delete.
Reply manage(EmulatorTest& t, const std::string& opera, const std::string& filelist,
             const std::string& ondup = "fail") {
  return t.api("POST", "/rest/2.0/xpan/file", {{"method", {"filemanager"}}, {"opera", {opera}}},
               {{"async", {"0"}}, {"ondup", {ondup}}, {"filelist", {filelist}}});
}

TEST_F(FilesTest, ListPagesInNameOrderWithDirectoriesFirst) {
  // Seven files and two directories give nine entries. zdir is made before adir, so a listing in
  // creation order would fail the name order below.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(emu->seedFile(fmt::format("/d/f{}", i), "x"));
  ASSERT_TRUE(emu->mkdir("/d/zdir"));
  ASSERT_TRUE(emu->mkdir("/d/adir"));
  struct Case {
    int start, limit;
    std::vector<std::string> want;
  };
  // start is an entry offset, not a page number. With adir and zdir at 0 and 1, f0 sits at 2, so
  // start 6 with limit 3 covers offsets 6 to 8, which are f4, f5 and f6.
  const std::vector<Case> cases = {
      {0, 3, {"adir", "zdir", "f0"}},
      {3, 3, {"f1", "f2", "f3"}},
      {6, 3, {"f4", "f5", "f6"}},
      {9, 3, {}},  // a full last page is followed by an empty one
      {100, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("start {} limit {}", c.start, c.limit));
    Reply r = listDir(*this, "/d", c.start, c.limit, {{"order", {"name"}}});
    EXPECT_EQ(r.errnum(), 0) << r.body;
    EXPECT_EQ(names(r), c.want);
  }
  // Descending order reverses the names inside each group, but the directories still come before
  // the files.
  Reply desc = listDir(*this, "/d", 0, 4, {{"order", {"name"}}, {"desc", {"1"}}});
  EXPECT_EQ(names(desc), (std::vector<std::string>{"zdir", "adir", "f6", "f5"}));

  // No order is passed here, yet offset 2 must still be f0, so the default listing also has to put
  // both directories first.
  auto entry = listDir(*this, "/d", 2, 1).json()["list"][0];
  for (const char* key : {"fs_id", "path", "server_filename", "size", "isdir", "category", "server_ctime",
                          "server_mtime", "local_ctime", "local_mtime", "md5"})
    EXPECT_TRUE(entry.contains(key)) << key;
  EXPECT_EQ(entry["path"], "/d/f0");
}

TEST_F(FilesTest, ListRefusals) {
  ASSERT_TRUE(emu->seedFile("/file.txt", "x"));
  EXPECT_EQ(listDir(*this, "/missing", 0, 10).errnum(), -9);
  EXPECT_EQ(listDir(*this, "/file.txt", 0, 10).errnum(), -9) << "a file is not a directory";
  // The root already holds file.txt, so only the error number is checked here; the empty list is
  // checked on the new directory /e.
  Reply empty = listDir(*this, "/", 0, 10);
  EXPECT_EQ(empty.errnum(), 0);
  ASSERT_TRUE(emu->mkdir("/e"));
  EXPECT_TRUE(listDir(*this, "/e", 0, 10).json()["list"].empty());
}

TEST_F(FilesTest, CreateDirectoryMakesParentsAndAnswersWithName) {
  // Neither /a nor /a/b exists yet, so this one request has to create all three levels.
  Reply r = api("POST", "/rest/2.0/xpan/file", {{"method", {"create"}}},
                {{"path", {"/a/b/c"}}, {"size", {"0"}}, {"isdir", {"1"}}, {"rtype", {"3"}}});
  ASSERT_EQ(r.errnum(), 0) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["path"], "/a/b/c");
  EXPECT_EQ(j["isdir"], 1);
  EXPECT_FALSE(j.contains("server_filename")) << "create answers with name, not server_filename";
  EXPECT_TRUE(j.contains("name"));
  EXPECT_TRUE(emu->stat("/a/b") && emu->stat("/a/b")->isDir);

  // The lambda runs at once and seeds the file before sending the request. It uses EXPECT_TRUE
  // because ASSERT_TRUE expands to a bare return, which does not compile in a function returning a
  // Reply.
  Reply onFile = [&] {
    EXPECT_TRUE(emu->seedFile("/f", "x"));
    return api("POST", "/rest/2.0/xpan/file", {{"method", {"create"}}},
               {{"path", {"/f"}}, {"size", {"0"}}, {"isdir", {"1"}}, {"rtype", {"3"}}});
  }();
  EXPECT_EQ(onFile.errnum(), -8) << "a file in the way";
  Reply bad = api("POST", "/rest/2.0/xpan/file", {{"method", {"create"}}},
                  {{"path", {"/bad:name"}}, {"size", {"0"}}, {"isdir", {"1"}}});
  EXPECT_EQ(bad.errnum(), -7);
}

// The client refuses the same names before sending anything; the emulator refusing them too
// keeps that rule honest end to end.
TEST_F(FilesTest, NamesTheServiceRefusesAreRefusedEverywhere) {
  ASSERT_TRUE(emu->seedFile("/src.txt", "x"));
  // Each n is one byte, so this name sits exactly on the limit and one more character makes the
  // 256-byte case.
  const std::string longest(255, 'n');
  struct Case {
    std::string why, name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"255 bytes", longest, true},        {"256 bytes", longest + "n", false},
      {"a colon", "a:b", false},           {"a backslash", "a\\b", false},
      {"a question mark", "what?", false}, {"a pipe", "x|y", false},
      {"angle brackets", "<tag>", false},  {"a double quote", "say \"hi\"", false},
      {"an asterisk", "all*", false},      {"spaces and CJK", "报告 2024.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int want = c.accepted ? 0 : -7;
    // The tested name is a parent element here, so checking only the last element of the path
    // would let the bad names through.
    Reply nested = api("POST", "/rest/2.0/xpan/file", {{"method", {"create"}}},
                       {{"path", {"/" + c.name + "/inner"}}, {"size", {"0"}}, {"isdir", {"1"}}});
    EXPECT_EQ(nested.errnum(), want) << "an element above the last one: " << nested.body;
    // upload() returns the first reply with an error, so a refusal may come from any of its steps
    // and still reads as -7 here.
    Reply uploaded = upload("/up/" + c.name, "content");
    EXPECT_EQ(uploaded.errnum(), want) << uploaded.body;
    // Doubled braces are literal braces to fmt. dump() adds the quotes and escapes the name, so a
    // backslash or a double quote reaches the emulator as valid JSON.
    Reply copied = manage(
        *this, "copy", fmt::format(R"([{{"dest":"/cp","newname":{},"path":"/src.txt"}}])", base::JSON(c.name).dump()));
    // The file manager reports a refused entry on two levels: 12 for the whole request, and the
    // entry's own reason, -7, inside info.
    EXPECT_EQ(copied.errnum(), c.accepted ? 0 : 12) << copied.body;
    if (!c.accepted) EXPECT_EQ(copied.json()["info"][0]["errno"], -7) << copied.body;
  }
}

TEST_F(FilesTest, FileManagerOperations) {
  auto a = emu->seedFile("/src/a.txt", "aaa");
  ASSERT_TRUE(a);
  ASSERT_TRUE(emu->seedFile("/src/sub/b.txt", "bbb"));
  ASSERT_TRUE(emu->seedFile("/dst/taken.txt", "t"));

  // copy: new fs_id, same content
  Reply cp = manage(*this, "copy", R"([{"dest":"/dst","newname":"a2.txt","path":"/src/a.txt"}])");
  ASSERT_EQ(cp.errnum(), 0) << cp.body;
  EXPECT_EQ(cp.json()["info"][0]["errno"], 0);
  ASSERT_TRUE(emu->stat("/dst/a2.txt"));
  EXPECT_NE(emu->stat("/dst/a2.txt")->fsID, a->fsID);
  EXPECT_EQ(*emu->readFile("/dst/a2.txt"), "aaa");

  // move of a directory: fs_ids stay, the subtree follows
  std::int64_t subID = emu->stat("/src/sub/b.txt")->fsID;
  // /dst/new does not exist yet, so the move also has to create the destination directory.
  Reply mv = manage(*this, "move", R"([{"dest":"/dst/new","newname":"moved","path":"/src/sub"}])");
  ASSERT_EQ(mv.errnum(), 0) << mv.body;
  EXPECT_FALSE(emu->stat("/src/sub"));
  ASSERT_TRUE(emu->stat("/dst/new/moved/b.txt"));
  EXPECT_EQ(emu->stat("/dst/new/moved/b.txt")->fsID, subID);

  struct Refusal {
    std::string why, opera, filelist;
    int entryErrno;
  };
  // The rows depend on the state left above: /dst/taken.txt is the name in the way, and the last
  // row needs the /dst/new/moved that the move created. Refused operations must change nothing, so
  // /src/a.txt can serve several rows.
  const std::vector<Refusal> refusals = {
      {"move onto an existing name", "move", R"([{"dest":"/dst","newname":"taken.txt","path":"/src/a.txt"}])", -8},
      {"copy onto an existing name", "copy", R"([{"dest":"/dst","newname":"taken.txt","path":"/src/a.txt"}])", -8},
      {"move of a missing source", "move", R"([{"dest":"/dst","newname":"x","path":"/nope"}])", -9},
      {"delete of a missing entry", "delete", R"(["/nope"])", -9},
      {"move into itself", "move", R"([{"dest":"/dst/new/moved","newname":"in","path":"/dst/new"}])", -7},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.why);
    Reply r = manage(*this, c.opera, c.filelist);
    // A refusal is carried in the JSON body only; the HTTP status stays 200.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.errnum(), 12) << r.body;
    EXPECT_EQ(r.json()["info"][0]["errno"], c.entryErrno) << r.body;
  }
  EXPECT_EQ(*emu->readFile("/dst/taken.txt"), "t") << "ondup=fail leaves the target alone";
  EXPECT_EQ(*emu->readFile("/src/a.txt"), "aaa");

  // This is the same request as the refused copy above, and only ondup differs, so the change in
  // result comes from that parameter.
  Reply over = manage(*this, "copy", R"([{"dest":"/dst","newname":"taken.txt","path":"/src/a.txt"}])", "overwrite");
  EXPECT_EQ(over.errnum(), 0) << over.body;
  EXPECT_EQ(*emu->readFile("/dst/taken.txt"), "aaa");

  // Only the top directory is named, so the nested file disappearing shows that delete takes the
  // whole subtree.
  Reply del = manage(*this, "delete", R"(["/dst/new"])");
  EXPECT_EQ(del.errnum(), 0) << del.body;
  EXPECT_FALSE(emu->stat("/dst/new/moved/b.txt"));
}

TEST_F(FilesTest, QuotaFollowsStoredFiles) {
  auto used = [&] { return api("GET", "/api/quota", {}).json()["used"].get<std::int64_t>(); };
  EXPECT_EQ(used(), 0);
  ASSERT_TRUE(emu->seedFile("/a", std::string(1000, 'a')));
  ASSERT_TRUE(emu->seedFile("/b", std::string(1000, 'a')));  // same content, counted twice
  EXPECT_EQ(used(), 2000);
  // Seeding an existing path replaces the file, so its old size must be given back: 2000 - 1000 +
  // 10 = 1010.
  ASSERT_TRUE(emu->seedFile("/a", std::string(10, 'b')));
  EXPECT_EQ(used(), 1010);
  // Removing /b frees its 1000 bytes and leaves the 10 of /a.
  ASSERT_TRUE(emu->remove("/b"));
  auto j = api("GET", "/api/quota", {}).json();
  EXPECT_EQ(j["used"], 10);
  // The total is 2 TiB, or 2199023255552 bytes. The 64-bit operand is needed because shifting a
  // 32-bit int by 40 is undefined.
  EXPECT_EQ(j["total"], std::int64_t{2} << 40);
  EXPECT_EQ(j["expire"], false);
}

TEST_F(FilesTest, UinfoReportsTheVipType) {
  EXPECT_EQ(api("GET", "/rest/2.0/xpan/nas", {{"method", {"uinfo"}}}).json()["vip_type"], 0);
  // The new type must show in the next answer without a restart of the emulator.
  emu->setVipType(2);
  auto j = api("GET", "/rest/2.0/xpan/nas", {{"method", {"uinfo"}}}).json();
  EXPECT_EQ(j["vip_type"], 2);
  for (const char* key : {"baidu_name", "netdisk_name", "avatar_url", "uk"}) EXPECT_TRUE(j.contains(key)) << key;
}

TEST_F(FilesTest, FilemetasOfMissingFiles) {
  auto e = emu->seedFile("/a", "x");
  ASSERT_TRUE(e);
  ASSERT_TRUE(emu->mkdir("/dir"));
  // The checks below expect the file at index 0 and the directory at index 1, the order in which
  // fsids names them.
  Reply ok = api("GET", "/rest/2.0/xpan/multimedia",
                 {{"method", {"filemetas"}},
                  {"fsids", {fmt::format("[{},{}]", e->fsID, emu->stat("/dir")->fsID)}},
                  {"dlink", {"1"}}});
  ASSERT_EQ(ok.errnum(), 0);
  EXPECT_TRUE(ok.json()["list"][0].contains("dlink"));
  EXPECT_FALSE(ok.json()["list"][1].contains("dlink")) << "directories have no link";
  ASSERT_TRUE(emu->remove("/a"));
  // The id was saved before the removal, so it is well formed but no longer names a stored file.
  // The answer is then error 12 with an empty list, not an entry without a link.
  Reply gone = api("GET", "/rest/2.0/xpan/multimedia",
                   {{"method", {"filemetas"}}, {"fsids", {fmt::format("[{}]", e->fsID)}}, {"dlink", {"1"}}});
  EXPECT_EQ(gone.errnum(), 12);
  EXPECT_TRUE(gone.json()["list"].empty());
}

TEST_F(FilesTest, SeedTreeCopiesEmptyFilesAndDirectories) {
  testing::TempDir tmp("emulator-seed-");
  const std::string dir = tmp.path.string();
  // This builds an empty directory, a nested two-byte file and a zero-byte file. The commands are
  // chained with &&, so a failure in any of them makes the result nonzero and stops the test.
  ASSERT_EQ(
      std::system(("mkdir -p " + dir + "/x/empty && printf hi > " + dir + "/x/h.txt && : > " + dir + "/z").c_str()), 0);
  // The contents of the local directory land directly under /seeded, without the temporary
  // directory's own name: x/h.txt becomes /seeded/x/h.txt.
  ASSERT_TRUE(emu->seedTree(dir, "/seeded"));
  EXPECT_TRUE(emu->stat("/seeded/x/empty") && emu->stat("/seeded/x/empty")->isDir);
  EXPECT_EQ(*emu->readFile("/seeded/x/h.txt"), "hi");
  ASSERT_TRUE(emu->stat("/seeded/z"));
  EXPECT_EQ(emu->stat("/seeded/z")->size, 0);
}

}  // namespace
}  // namespace netdrift::emulator
