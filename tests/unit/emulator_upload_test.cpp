// Uploads: precreate, part uploads with their size limit, create with its part checks, rapid
// upload and replacement.
#include <fmt/format.h>

#include "emulator_fixture.h"

namespace netdrift::emulator {
namespace {

using UploadTest = EmulatorTest;

constexpr size_t MiB = 1 << 20;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

Reply precreate(EmulatorTest& t, const std::string& path, const std::string& content, size_t partSize,
                bool withChecksums) {
  base::Values form{{"path", {path}},
                    {"size", {std::to_string(content.size())}},
                    {"isdir", {"0"}},
                    {"autoinit", {"1"}},
                    {"rtype", {"3"}},
                    {"block_list", {blockListOf(content, partSize)}},
                    {"local_ctime", {"1700000000"}},
                    {"local_mtime", {"1700000000"}}};
  if (withChecksums) {
    form["content-md5"] = {md5Of(content)};
    form["slice-md5"] = {md5Of(std::string_view(content).substr(0, 256 * 1024))};
  }
  return t.api("POST", "/rest/2.0/xpan/file", {{"method", {"precreate"}}}, form);
}

Reply create(EmulatorTest& t, const std::string& path, const std::string& content, size_t partSize,
             const std::string& uploadId) {
  return t.api("POST", "/rest/2.0/xpan/file", {{"method", {"create"}}},
               {{"path", {path}},
                {"size", {std::to_string(content.size())}},
                {"isdir", {"0"}},
                {"rtype", {"3"}},
                {"uploadid", {uploadId}},
                {"block_list", {blockListOf(content, partSize)}},
                {"local_ctime", {"1700000000"}},
                {"local_mtime", {"1700000000"}}});
}

TEST_F(UploadTest, MultiPartUploadAssemblesTheFile) {
  const std::string content = pattern(9 * MiB + 123, 1);
  Reply pre = precreate(*this, "/up/big.bin", content, 4 * MiB, true);
  ASSERT_EQ(pre.errnum(), 0) << pre.body;
  auto pj = pre.json();
  EXPECT_EQ(pj["return_type"], 1);
  EXPECT_EQ(pj["block_list"], base::Json::parse("[0,1,2]"));
  std::string id = pj["uploadid"].get<std::string>();

  for (int seq : {2, 0, 1}) {  // parts may arrive in any order
    std::string part = content.substr(seq * 4 * MiB, 4 * MiB);
    Reply r = uploadPart("/up/big.bin", id, seq, part);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["md5"], md5Of(part));
  }
  Reply made = create(*this, "/up/big.bin", content, 4 * MiB, id);
  ASSERT_EQ(made.errnum(), 0) << made.body;
  auto mj = made.json();
  EXPECT_EQ(mj["size"], content.size());
  EXPECT_EQ(mj["path"], "/up/big.bin");
  EXPECT_TRUE(mj.contains("name"));
  auto e = emu->stat("/up/big.bin");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->localMtime, 1700000000);
  EXPECT_TRUE(*emu->readFile("/up/big.bin") == content);

  Reply again = create(*this, "/up/big.bin", content, 4 * MiB, id);
  EXPECT_EQ(again.errnum(), 31363) << "an upload id is spent by its create";
}

TEST_F(UploadTest, CreateChecksTheParts) {
  const std::string content = pattern(5 * MiB, 2);
  struct Case {
    std::string why;
    std::vector<int> sent;  // parts uploaded before create
    int errnum;
  };
  const std::vector<Case> cases = {
      {"second part missing", {0}, 31363},
      {"first part missing", {1}, 31363},
      {"nothing sent", {}, 31363},
      {"all parts", {0, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Reply pre = precreate(*this, "/p.bin", content, 4 * MiB, false);
    std::string id = pre.json()["uploadid"].get<std::string>();
    for (int seq : c.sent) ASSERT_EQ(uploadPart("/p.bin", id, seq, content.substr(seq * 4 * MiB, 4 * MiB)).status, 200);
    EXPECT_EQ(create(*this, "/p.bin", content, 4 * MiB, id).errnum(), c.errnum);
  }

  // A part whose bytes differ from what block_list promises is no part of this file.
  Reply pre = precreate(*this, "/q.bin", content, 4 * MiB, false);
  std::string id = pre.json()["uploadid"].get<std::string>();
  ASSERT_EQ(uploadPart("/q.bin", id, 0, content.substr(0, 4 * MiB)).status, 200);
  ASSERT_EQ(uploadPart("/q.bin", id, 1, "not the second part").status, 200);
  EXPECT_EQ(create(*this, "/q.bin", content, 4 * MiB, id).errnum(), 31363);

  // Parts must be at least 4 MiB except the last.
  const std::string small = pattern(3 * MiB, 3);
  pre = precreate(*this, "/s.bin", small, MiB, false);
  id = pre.json()["uploadid"].get<std::string>();
  for (int seq = 0; seq < 3; ++seq) ASSERT_EQ(uploadPart("/s.bin", id, seq, small.substr(seq * MiB, MiB)).status, 200);
  EXPECT_EQ(create(*this, "/s.bin", small, MiB, id).errnum(), 31299);
}

TEST_F(UploadTest, PartSizeLimitFollowsTheVipType) {
  struct Case {
    int vip;
    size_t part;
    int errnum;
  };
  const std::vector<Case> cases = {
      {0, 4 * MiB, 0},  {0, 4 * MiB + 1, 31364}, {1, 16 * MiB, 0},
      {1, 16 * MiB + 1, 31364}, {2, 32 * MiB, 0},  {2, 32 * MiB + 1, 31364},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("vip {} part {}", c.vip, c.part));
    emu->setVipType(c.vip);
    const std::string content(c.part + 10, 'v');
    Reply pre = precreate(*this, "/v.bin", content, c.part, false);
    std::string id = pre.json()["uploadid"].get<std::string>();
    Reply r = uploadPart("/v.bin", id, 0, content.substr(0, c.part));
    EXPECT_EQ(r.errnum(), c.errnum) << r.body;
  }
}

TEST_F(UploadTest, ReplaceGivesANewFsIdAndRapidUploadReusesContent) {
  const std::string first = pattern(1000, 5), second = pattern(2000, 6);
  Reply a = upload("/r.txt", first);
  ASSERT_EQ(a.errnum(), 0) << a.body;
  Reply b = upload("/r.txt", second);
  ASSERT_EQ(b.errnum(), 0) << b.body;
  EXPECT_NE(a.json()["fs_id"], b.json()["fs_id"]);
  EXPECT_TRUE(*emu->readFile("/r.txt") == second);

  Reply rapid = precreate(*this, "/copy-of-r.txt", second, 4 * MiB, true);
  ASSERT_EQ(rapid.errnum(), 0) << rapid.body;
  EXPECT_EQ(rapid.json()["return_type"], 2);
  EXPECT_EQ(rapid.json()["info"]["path"], "/copy-of-r.txt");
  EXPECT_TRUE(*emu->readFile("/copy-of-r.txt") == second);
  EXPECT_EQ(emu->callCount("superfile2"), 2) << "no part sent for the rapid upload";

  Reply fresh = precreate(*this, "/other.txt", pattern(2000, 7), 4 * MiB, true);
  EXPECT_EQ(fresh.json()["return_type"], 1) << "other checksums need the parts";
}

TEST_F(UploadTest, Refusals) {
  Reply empty = api("POST", "/rest/2.0/xpan/file", {{"method", {"precreate"}}},
                    {{"path", {"/e"}}, {"size", {"0"}}, {"isdir", {"0"}}, {"autoinit", {"1"}},
                     {"block_list", {R"(["d41d8cd98f00b204e9800998ecf8427e"])"}}});
  EXPECT_NE(empty.errnum(), 0) << "the service stores no empty files";
  EXPECT_FALSE(emu->stat("/e"));

  Reply viaGet = api("GET", "/rest/2.0/xpan/file", {{"method", {"precreate"}}, {"path", {"/g"}}, {"size", {"1"}}});
  EXPECT_EQ(viaGet.errnum(), 2) << "form values belong in a POST body";

  Reply unknownId = uploadPart("/x", "N1-nope", 0, "abc");
  EXPECT_EQ(unknownId.errnum(), 31363);

  emu->setQuota(100);
  Reply full = precreate(*this, "/big", pattern(101, 8), 4 * MiB, false);
  EXPECT_EQ(full.errnum(), -10);
}

}  // namespace
}  // namespace netdrift::emulator
