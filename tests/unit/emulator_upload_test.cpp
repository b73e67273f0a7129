// Uploads: precreate, part uploads with their size limit, create with its part checks, rapid
// upload and replacement.
#include <fmt/format.h>

#include <thread>

#include "emulator_fixture.h"
#include "support/pattern.h"

namespace netdrift::emulator {
namespace {

using UploadTest = EmulatorTest;
using testing::pattern;

constexpr size_t kMiB = 1 << 20;

// Announces a file, with size and block list both derived from `content`. With checksums the
// emulator may answer with a rapid upload if it already stores the same bytes; tests that want to
// see the handling of parts pass false to rule that out.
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
    // substr clips at the end of the view, so for content shorter than 256 KiB the slice checksum
    // equals that of the whole file.
    form["slice-md5"] = {md5Of(std::string_view(content).substr(0, 256 * 1024))};
  }
  return t.api("POST", "/rest/2.0/xpan/file", {{"method", {"precreate"}}}, form);
}

// A precreate with a block list as given, for plans that do not follow from the content.
Reply precreateList(EmulatorTest& t, const std::string& path, size_t size, const std::string& blockList) {
  // Size and block list are taken as they are and needn't agree with each other. No checksums are
  // sent, so a rapid upload can't hide which parts are asked for.
  return t.api("POST", "/rest/2.0/xpan/file", {{"method", {"precreate"}}},
               {{"path", {path}},
                {"size", {std::to_string(size)}},
                {"isdir", {"0"}},
                {"autoinit", {"1"}},
                {"rtype", {"3"}},
                {"block_list", {blockList}}});
}

// Returns "" when the answer has no upload id, so a refused precreate shows up in the checks of
// the calls that follow and doesn't throw here.
std::string uploadIDOf(const Reply& r) {
  auto j = r.json();
  return j.contains("uploadid") ? j["uploadid"].get<std::string>() : "";
}

// Computes the block list anew, so `partSize` must be the one the parts were cut with. Another
// size gives other MD5s, and the parts sent would no longer match.
Reply create(EmulatorTest& t, const std::string& path, const std::string& content, size_t partSize,
             const std::string& uploadID) {
  return t.api("POST", "/rest/2.0/xpan/file", {{"method", {"create"}}},
               {{"path", {path}},
                {"size", {std::to_string(content.size())}},
                {"isdir", {"0"}},
                {"rtype", {"3"}},
                {"uploadid", {uploadID}},
                {"block_list", {blockListOf(content, partSize)}},
                {"local_ctime", {"1700000000"}},
                {"local_mtime", {"1700000000"}}});
}

TEST_F(UploadTest, MultiPartUploadAssemblesTheFile) {
  // Cut at 4 MiB this makes three parts: two full ones and a last of 1 MiB + 123 bytes. Hence the
  // block_list [0,1,2], which holds part numbers to send, not MD5s.
  const std::string content = pattern(9 * kMiB + 123, 1);
  Reply pre = precreate(*this, "/up/big.bin", content, 4 * kMiB, true);
  ASSERT_EQ(pre.errnum(), 0) << pre.body;
  auto pj = pre.json();
  EXPECT_EQ(pj["return_type"], 1);
  EXPECT_EQ(pj["block_list"], base::JSON::parse("[0,1,2]"));
  std::string id = pj["uploadid"].get<std::string>();

  for (int seq : {2, 0, 1}) {  // parts may arrive in any order
    // substr clips the last part: for seq 2 it starts at 8 MiB and yields the remaining 1 MiB +
    // 123 bytes.
    std::string part = content.substr(seq * 4 * kMiB, 4 * kMiB);
    Reply r = uploadPart("/up/big.bin", id, seq, part);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["md5"], md5Of(part));
  }
  Reply made = create(*this, "/up/big.bin", content, 4 * kMiB, id);
  ASSERT_EQ(made.errnum(), 0) << made.body;
  auto mj = made.json();
  EXPECT_EQ(mj["size"], content.size());
  EXPECT_EQ(mj["path"], "/up/big.bin");
  EXPECT_TRUE(mj.contains("name"));
  auto e = emu->stat("/up/big.bin");
  ASSERT_TRUE(e);
  // The time comes from the form's local_mtime, not from the emulator's clock.
  EXPECT_EQ(e->localMtime, 1700000000);
  EXPECT_TRUE(*emu->readFile("/up/big.bin") == content);

  // The request is identical to the one that just succeeded, so the refusal comes from the id
  // having been used.
  Reply again = create(*this, "/up/big.bin", content, 4 * kMiB, id);
  EXPECT_EQ(again.errnum(), 31363) << "an upload id is spent by its create";
}

// Part uploads are accepted on their own; whether they add up to the file is decided at create.
// Missing and mismatching parts answer 31363, parts that are too small 31299.
TEST_F(UploadTest, CreateChecksTheParts) {
  const std::string content = pattern(5 * kMiB, 2);
  struct Case {
    std::string why;
    std::vector<int> sent;  // parts uploaded before create
    int errnum;
  };
  // 5 MiB cut at 4 MiB gives part 0 of 4 MiB and part 1 of 1 MiB, so {0, 1} is the complete set.
  const std::vector<Case> cases = {
      {"second part missing", {0}, 31363},
      {"first part missing", {1}, 31363},
      {"nothing sent", {}, 31363},
      {"all parts", {0, 1}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A path of its own: parts left by an earlier case would be carried into this upload.
    const std::string path = fmt::format("/p{}.bin", n++);
    Reply pre = precreate(*this, path, content, 4 * kMiB, false);
    std::string id = pre.json()["uploadid"].get<std::string>();
    for (int seq : c.sent) ASSERT_EQ(uploadPart(path, id, seq, content.substr(seq * 4 * kMiB, 4 * kMiB)).status, 200);
    EXPECT_EQ(create(*this, path, content, 4 * kMiB, id).errnum(), c.errnum);
  }

  // A part whose bytes differ from what block_list promises is no part of this file.
  Reply pre = precreate(*this, "/q.bin", content, 4 * kMiB, false);
  std::string id = pre.json()["uploadid"].get<std::string>();
  ASSERT_EQ(uploadPart("/q.bin", id, 0, content.substr(0, 4 * kMiB)).status, 200);
  // Accepted with 200 although the bytes aren't those announced in the precreate; the mismatch
  // first matters in the create below.
  ASSERT_EQ(uploadPart("/q.bin", id, 1, "not the second part").status, 200);
  EXPECT_EQ(create(*this, "/q.bin", content, 4 * kMiB, id).errnum(), 31363);

  // Parts must be at least 4 MiB except the last.
  const std::string small = pattern(3 * kMiB, 3);
  // Three parts of 1 MiB, all with the right bytes. Parts 0 and 1 are under the minimum, so the
  // create is refused for their size and not for a missing part.
  pre = precreate(*this, "/s.bin", small, kMiB, false);
  id = pre.json()["uploadid"].get<std::string>();
  for (int seq = 0; seq < 3; ++seq)
    ASSERT_EQ(uploadPart("/s.bin", id, seq, small.substr(seq * kMiB, kMiB)).status, 200);
  EXPECT_EQ(create(*this, "/s.bin", small, kMiB, id).errnum(), 31299);
}

TEST_F(UploadTest, PartSizeLimitFollowsTheVipType) {
  struct Case {
    int vip;
    size_t part;
    int errnum;
  };
  // The limits are 4, 16 and 32 MiB for types 0, 1 and 2. Each is tried at exactly the limit,
  // which must pass, and one byte above it, which must not.
  const std::vector<Case> cases = {
      {0, 4 * kMiB, 0},          {0, 4 * kMiB + 1, 31364}, {1, 16 * kMiB, 0},
      {1, 16 * kMiB + 1, 31364}, {2, 32 * kMiB, 0},        {2, 32 * kMiB + 1, 31364},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("vip {} part {}", c.vip, c.part));
    emu->setVipType(c.vip);
    // The ten extra bytes form a second part, so the part under test is a full part of the plan
    // and not its last, shorter one.
    const std::string content(c.part + 10, 'v');
    Reply pre = precreate(*this, "/v.bin", content, c.part, false);
    std::string id = pre.json()["uploadid"].get<std::string>();
    Reply r = uploadPart("/v.bin", id, 0, content.substr(0, c.part));
    EXPECT_EQ(r.errnum(), c.errnum) << r.body;
  }
}

TEST_F(UploadTest, ReplaceGivesANewFSIDAndRapidUploadReusesContent) {
  const std::string first = pattern(1000, 5), second = pattern(2000, 6);
  Reply a = upload("/r.txt", first);
  ASSERT_EQ(a.errnum(), 0) << a.body;
  Reply b = upload("/r.txt", second);
  ASSERT_EQ(b.errnum(), 0) << b.body;
  // The path stays the same but the replacement counts as a new file. Anyone holding the old fs_id
  // can't take it for the new content.
  EXPECT_NE(a.json()["fs_id"], b.json()["fs_id"]);
  EXPECT_TRUE(*emu->readFile("/r.txt") == second);

  // The content is already stored under another path, and the checksums say so. The answer is
  // return_type 2 with the finished file in `info`, and no part upload or create follows.
  Reply rapid = precreate(*this, "/copy-of-r.txt", second, 4 * kMiB, true);
  ASSERT_EQ(rapid.errnum(), 0) << rapid.body;
  EXPECT_EQ(rapid.json()["return_type"], 2);
  EXPECT_EQ(rapid.json()["info"]["path"], "/copy-of-r.txt");
  EXPECT_TRUE(*emu->readFile("/copy-of-r.txt") == second);
  // The two calls are those of the two upload() runs above, one part each; a third would mean the
  // rapid upload had sent data.
  EXPECT_EQ(emu->callCount("superfile2"), 2) << "no part sent for the rapid upload";

  // Same size as the stored file but different bytes, so the size alone must not be enough for a
  // match.
  Reply fresh = precreate(*this, "/other.txt", pattern(2000, 7), 4 * kMiB, true);
  EXPECT_EQ(fresh.json()["return_type"], 1) << "other checksums need the parts";
}

TEST_F(UploadTest, Refusals) {
  Reply empty = api("POST", "/rest/2.0/xpan/file", {{"method", {"precreate"}}},
                    {{"path", {"/e"}},
                     {"size", {"0"}},
                     {"isdir", {"0"}},
                     {"autoinit", {"1"}},
                     {"block_list", {R"(["d41d8cd98f00b204e9800998ecf8427e"])"}}});
  EXPECT_NE(empty.errnum(), 0) << "the service stores no empty files";
  EXPECT_FALSE(emu->stat("/e"));

  // The method is right and the values are there, but in the query of a GET. That is answered as a
  // parameter error, errnum 2.
  Reply viaGet = api("GET", "/rest/2.0/xpan/file", {{"method", {"precreate"}}, {"path", {"/g"}}, {"size", {"1"}}});
  EXPECT_EQ(viaGet.errnum(), 2) << "form values belong in a POST body";

  // An id never issued answers like one that is spent or expired, so a client needs one reaction
  // for all three: start over with a new precreate.
  Reply unknownID = uploadPart("/x", "N1-nope", 0, "abc");
  EXPECT_EQ(unknownID.errnum(), 31363);

  // One byte more than the quota allows. The refusal comes at precreate, from the announced size,
  // before any part has been sent.
  emu->setQuota(100);
  Reply full = precreate(*this, "/big", pattern(101, 8), 4 * kMiB, false);
  EXPECT_EQ(full.errnum(), -10);
}

TEST_F(UploadTest, LargestPartsPassThroughTheSpoolIntact) {
  // Type 2 allows parts of 32 MiB; under the limit of type 0 the first part below would be refused
  // with 31364.
  emu->setVipType(2);
  // Makes two parts, one of exactly 32 MiB and one of 5000 bytes.
  const std::string content = pattern(32 * kMiB + 5000, 11);
  Reply pre = precreate(*this, "/big/32.bin", content, 32 * kMiB, false);
  ASSERT_EQ(pre.errnum(), 0) << pre.body;
  std::string id = uploadIDOf(pre);
  for (int seq : {0, 1}) {
    std::string part = content.substr(seq * 32 * kMiB, 32 * kMiB);
    Reply r = uploadPart("/big/32.bin", id, seq, part);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["md5"], md5Of(part));
  }
  Reply made = create(*this, "/big/32.bin", content, 32 * kMiB, id);
  ASSERT_EQ(made.errnum(), 0) << made.body;
  EXPECT_EQ(made.json()["md5"], md5Of(content));
  auto stored = emu->readFile("/big/32.bin");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == content) << "stored content differs";
  // Polled and not checked once, as the clean-up of a spooled body need not be finished when its
  // answer arrives.
  EXPECT_TRUE(eventually([&] { return namesIn(emu->dataDir() + "/spool").empty(); })) << "spooled bodies stay behind";
}

// Small bodies reach the handler in memory and large ones as a spooled file; the form must read
// the same either way.
TEST_F(UploadTest, PartFormsReadAlikeFromMemoryAndFromTheSpool) {
  const std::string b = "b0undary";
  // The blank line ends the part's headers, and content begins right after it. The CRLF at the
  // start of `close` belongs to the delimiter, so a parser that counted it as content would return
  // two bytes too many and a wrong MD5.
  const std::string fileHeader = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n";
  const std::string close = "\r\n--" + b + "--\r\n";
  const std::string type = "multipart/form-data; boundary=" + b;
  struct Case {
    std::string why;
    // Wraps the given content in the case's framing, so the same cases can run at both sizes.
    std::function<std::string(const std::string&)> body;
    std::string contentType;
    int status;  // 200: the content must be stored as sent
  };
  const std::vector<Case> cases = {
      {"as the client frames it", [&](const std::string& c) { return fileHeader + c + close; }, type, 200},
      {"quoted boundary", [&](const std::string& c) { return fileHeader + c + close; },
       "multipart/form-data; boundary=\"" + b + "\"", 200},
      {"fields before and after the file",
       [&](const std::string& c) {
         // The field in front moves the file away from the start of the body, and the one behind
         // it makes the content end at an ordinary delimiter instead of the closing one.
         return "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nbefore\r\n" + fileHeader + c +
                "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"after\"\r\n\r\nafter" + close;
       },
       type, 200},
      {"no delimiter after the content", [&](const std::string& c) { return fileHeader + c; }, type, 400},
      {"no file field",
       [&](const std::string& c) {
         return "--" + b + "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\n" + c + close;
       },
       type, 400},
      {"part headers never end",
       [&](const std::string& c) {
         // No blank line ever follows the headers. The filler is as long as the content would be,
         // so this body takes the same route, memory or spool, as the others of its size.
         return "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"\r\n" + std::string(c.size(), 'h');
       },
       type, 400},
      {"another boundary", [&](const std::string& c) { return fileHeader + c + close; },
       "multipart/form-data; boundary=other", 400},
      {"not a form", [&](const std::string& c) { return fileHeader + c + close; }, "application/octet-stream", 400},
  };
  // The cases all send prefixes of this content as part 0 of one upload. Neither size is the
  // planned 4 MiB, which doesn't matter here: the plan is checked at create, and this test never
  // calls it.
  const std::string content = pattern(5 * kMiB, 12);
  Reply pre = precreate(*this, "/forms.bin", content, 4 * kMiB, false);
  std::string id = uploadIDOf(pre);
  for (size_t size : {size_t{1000}, 3 * kMiB}) {
    const std::string part = content.substr(0, size);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {} bytes", c.why, size));
      Reply r = postPart("/forms.bin", id, 0, c.body(part), c.contentType);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 200) {
        EXPECT_EQ(r.json()["md5"], md5Of(part));
      } else {
        // All malformed forms give the same pair, HTTP 400 with errnum 2, at both sizes.
        EXPECT_EQ(r.errnum(), 2) << r.body;
      }
    }
  }
}

// Two requests write part 0 of the same upload at the same time. If the record of one were paired
// with the bytes of the other, create would either accept wrong content or find no plan that fits.
TEST_F(UploadTest, APartSentTwiceAtOnceLeavesOneWholeCopy) {
  const std::string a = pattern(4 * kMiB, 21), b = pattern(4 * kMiB, 22), tail = pattern(1000, 23);
  // Round 0 sends the same bytes twice; the others race two versions of the part. Whichever
  // lands last, the part's record must describe the bytes stored: exactly one plan completes.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string path = fmt::format("/twice{}.bin", round);
    const std::string& other = round == 0 ? a : b;
    // Announced with `a`, yet the create further down may finish with `b`: a create checks the
    // parts against the block list it is given, not against the one from the precreate.
    std::string id = uploadIDOf(precreate(*this, path, a + tail, 4 * kMiB, false));
    ASSERT_EQ(uploadPart(path, id, 1, tail).status, 200);
    Reply first;
    std::thread t([&] { first = uploadPart(path, id, 0, a); });
    Reply second = uploadPart(path, id, 0, other);
    // `first` is written by the thread, so it may not be read before the join.
    t.join();
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(second.status, 200) << second.body;
    Reply withA = create(*this, path, a + tail, 4 * kMiB, id);
    // Success means `a` landed last. In round 0 this is the only way through, since `b` was never
    // sent and the create below would fail.
    if (withA.errnum() == 0) {
      EXPECT_TRUE(*emu->readFile(path) == a + tail);
      continue;
    }
    EXPECT_EQ(withA.errnum(), 31363) << withA.body;
    // Uses the same id again, which relies on a refused create leaving the upload and its parts in
    // place.
    Reply withB = create(*this, path, b + tail, 4 * kMiB, id);
    EXPECT_EQ(withB.errnum(), 0) << withB.body;
    EXPECT_TRUE(*emu->readFile(path) == b + tail);
  }
}

// A second precreate for the same path, size and blocks takes over the parts already sent and asks
// for the rest.
TEST_F(UploadTest, AnInterruptedUploadResumesWithTheMissingParts) {
  const std::string content = pattern(9 * kMiB + 123, 31);
  auto part = [&](int seq) { return content.substr(seq * 4 * kMiB, 4 * kMiB); };
  std::string firstID = uploadIDOf(precreate(*this, "/resume.bin", content, 4 * kMiB, false));
  ASSERT_EQ(uploadPart("/resume.bin", firstID, 0, part(0)).status, 200);
  ASSERT_EQ(uploadPart("/resume.bin", firstID, 1, part(1)).status, 200);

  // No checksums are sent, so the shorter list can't come from a rapid upload; it comes from parts
  // 0 and 1 held under the first id.
  Reply again = precreate(*this, "/resume.bin", content, 4 * kMiB, false);
  ASSERT_EQ(again.errnum(), 0) << again.body;
  EXPECT_EQ(again.json()["return_type"], 1);
  EXPECT_EQ(again.json()["block_list"], base::JSON::parse("[2]"));
  std::string id = uploadIDOf(again);
  EXPECT_NE(id, firstID);
  ASSERT_EQ(uploadPart("/resume.bin", id, 2, part(2)).status, 200);
  // Only part 2 was sent under this id. The create succeeds because the carried parts count as if
  // they had been uploaded to it.
  Reply made = create(*this, "/resume.bin", content, 4 * kMiB, id);
  ASSERT_EQ(made.errnum(), 0) << made.body;
  EXPECT_TRUE(*emu->readFile("/resume.bin") == content);
}

// An upload id outlives neither its time nor its parts: once it is older than the upload id
// lifetime it answers as an id never issued, and a new precreate carries none of its parts.
TEST_F(UploadTest, AnUploadIDIsForgottenAfterItsLifetime) {
  Options opts;
  // One hour, so the two steps of the clock below, 3599 s and 1 s, add up to exactly the lifetime.
  opts.uploadIDTTL = std::chrono::seconds(3600);
  restart(opts);
  const std::string content = pattern(9 * kMiB + 7, 33);
  auto part = [&](int seq) { return content.substr(seq * 4 * kMiB, 4 * kMiB); };
  std::string id = uploadIDOf(precreate(*this, "/ttl.bin", content, 4 * kMiB, false));
  ASSERT_EQ(uploadPart("/ttl.bin", id, 0, part(0)).status, 200);
  emu->advanceClock(std::chrono::seconds(3599));
  ASSERT_EQ(uploadPart("/ttl.bin", id, 1, part(1)).errnum(), 0) << "still good just before its time";

  // The part sent a second earlier doesn't prolong anything: the lifetime runs from the precreate,
  // not from the last use.
  emu->advanceClock(std::chrono::seconds(1));
  Reply late = uploadPart("/ttl.bin", id, 2, part(2));
  EXPECT_EQ(late.errnum(), 31363) << late.body;
  EXPECT_EQ(create(*this, "/ttl.bin", content, 4 * kMiB, id).errnum(), 31363);
  // Parts 0 and 1 were both accepted before. Had they been kept, this would ask for [2] alone, as
  // in the resume test.
  Reply again = precreate(*this, "/ttl.bin", content, 4 * kMiB, false);
  ASSERT_EQ(again.errnum(), 0) << again.body;
  EXPECT_EQ(again.json()["block_list"], base::JSON::parse("[0,1,2]")) << "the expired upload's parts went with it";
}

TEST_F(UploadTest, UploadIDsLastWhileRunningWithoutALifetime) {
  Options opts;
  // Zero switches the lifetime off; it doesn't mean that ids expire at once.
  opts.uploadIDTTL = std::chrono::seconds(0);
  restart(opts);
  const std::string content = pattern(5 * kMiB, 34);
  std::string id = uploadIDOf(precreate(*this, "/keep.bin", content, 4 * kMiB, false));
  // 20 days are 1728000 s, below the 2592000 s of an access token, so the calls below can't fail
  // for an expired token.
  emu->advanceClock(std::chrono::seconds(20 * 24 * 3600));  // past a day, within the token's life
  ASSERT_EQ(uploadPart("/keep.bin", id, 0, content.substr(0, 4 * kMiB)).errnum(), 0);
  ASSERT_EQ(uploadPart("/keep.bin", id, 1, content.substr(4 * kMiB)).errnum(), 0);
  Reply made = create(*this, "/keep.bin", content, 4 * kMiB, id);
  ASSERT_EQ(made.errnum(), 0) << made.body;
}

// A held part is carried if path and size are the same, its MD5 stands at its place in the new
// block list, and its length fits a possible part size. The cases break these conditions one at a
// time.
TEST_F(UploadTest, OnlyPartsThatFitTheNewPlanAreCarried) {
  const std::string content = pattern(9 * kMiB + 123, 41);
  std::string changed = content;
  // Flips one bit at 5 MiB, inside part 1 (4 to 8 MiB). Size and the other blocks stay equal, so
  // part 1 is the one that may not be carried.
  changed[5 * kMiB] = static_cast<char>(changed[5 * kMiB] ^ 1);  // in part 1
  // Pieces of 4 MiB, 3 MiB and 2 MiB + 123 bytes that together are the whole content, though no
  // single part size would cut it this way.
  const std::string part0 = content.substr(0, 4 * kMiB), odd1 = content.substr(4 * kMiB, 3 * kMiB),
                    rest = content.substr(7 * kMiB);
  // Builds a block_list by hand, for cuts that blockListOf can't make because it uses one part
  // size throughout.
  auto list = [](std::vector<std::string> md5s) {
    base::JSON j = md5s;
    return j.dump();
  };
  struct Case {
    std::string why;
    std::vector<std::pair<int, std::string>> sent;  // parts of the first, interrupted upload
    std::string path;                               // of the second precreate; "" the same
    size_t size;
    std::string blockList;
    std::string wanted;
  };
  // The numbers in `wanted` follow from the new plan. With 5 MiB parts the file has two, so
  // nothing carried gives [0,1]. With a changed part 1, part 0 is carried and part 2 was never
  // sent, which leaves [1,2].
  const std::vector<Case> cases = {
      {"same file",
       {{0, part0}, {1, content.substr(4 * kMiB, 4 * kMiB)}},
       "",
       content.size(),
       blockListOf(content, 4 * kMiB),
       "[2]"},
      {"changed bytes in part 1",
       {{0, part0}, {1, content.substr(4 * kMiB, 4 * kMiB)}},
       "",
       changed.size(),
       blockListOf(changed, 4 * kMiB),
       "[1,2]"},
      {"another path", {{0, part0}}, "/elsewhere", content.size(), blockListOf(content, 4 * kMiB), "[0,1,2]"},
      {"another size", {{0, part0}}, "", content.size() + 1, blockListOf(content + "x", 4 * kMiB), "[0,1,2]"},
      {"another part size", {{0, part0}}, "", content.size(), blockListOf(content, 5 * kMiB), "[0,1]"},
      // The MD5s match, but a 4 MiB part 0 and a 3 MiB part 1 cannot both be full parts.
      {"lengths no part size explains",
       {{0, part0}, {1, odd1}},
       "",
       content.size(),
       list({md5Of(part0), md5Of(odd1), md5Of(rest)}),
       "[1,2]"},
      {"only the last part held",
       {{2, content.substr(8 * kMiB)}},
       "",
       content.size(),
       blockListOf(content, 4 * kMiB),
       "[0,1]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A path for every case, so that the parts held for one can't be carried into the next.
    const std::string path = fmt::format("/carry{}.bin", n++);
    std::string id = uploadIDOf(precreate(*this, path, content, 4 * kMiB, false));
    for (const auto& [seq, bytes] : c.sent) ASSERT_EQ(uploadPart(path, id, seq, bytes).status, 200);
    // A path in the case is put in front of the first one, giving for example
    // "/elsewhere/carry2.bin", which no upload has used.
    Reply again = precreateList(*this, c.path.empty() ? path : c.path + path, c.size, c.blockList);
    ASSERT_EQ(again.errnum(), 0) << again.body;
    EXPECT_EQ(again.json()["block_list"], base::JSON::parse(c.wanted));
  }
}

// All three parts arrive but create is never called, as when a client dies just before its last
// step. The next precreate then does the create's work and answers like a rapid upload.
TEST_F(UploadTest, PrecreateCompletesTheFileWhenEveryPartIsHeld) {
  const std::string content = pattern(9 * kMiB + 123, 61);
  std::string id = uploadIDOf(precreate(*this, "/held.bin", content, 4 * kMiB, false));
  for (int seq = 0; seq < 3; ++seq)
    ASSERT_EQ(uploadPart("/held.bin", id, seq, content.substr(seq * 4 * kMiB, 4 * kMiB)).status, 200);
  // The client would send every part after an empty block_list, so none is asked for this way.
  Reply again = precreate(*this, "/held.bin", content, 4 * kMiB, false);
  // Sent without checksums, so return_type 2 below can't be a match with stored content; it rests
  // on the held parts.
  ASSERT_EQ(again.errnum(), 0) << again.body;
  auto j = again.json();
  EXPECT_EQ(j["return_type"], 2);
  EXPECT_EQ(j["info"]["path"], "/held.bin");
  EXPECT_EQ(j["info"]["size"], content.size());
  EXPECT_EQ(j["info"]["md5"], md5Of(content));
  EXPECT_TRUE(*emu->readFile("/held.bin") == content);
  EXPECT_EQ(emu->stat("/held.bin")->localMtime, 1700000000);

  // The first upload's id still completes on its own, replacing the file with the same bytes.
  Reply made = create(*this, "/held.bin", content, 4 * kMiB, id);
  // Completing the file through the second precreate must therefore leave the first upload's own
  // parts and id usable.
  EXPECT_EQ(made.errnum(), 0) << made.body;
}

// Counts the entries of the uploads directory to check two limits, one for uploads of the same
// path and one for all uploads together. Without them abandoned uploads would fill the disk.
TEST_F(UploadTest, HeldUploadsAreBounded) {
  const std::string uploads = emu->dataDir() + "/uploads";
  // Interrupted uploads of one path, each of other bytes: only the latest few stay.
  for (unsigned i = 0; i < 10; ++i) {
    // A new seed each round gives other MD5s, so no round can carry a part or complete the file
    // from an earlier one.
    const std::string content = pattern(5 * kMiB, 70 + i);
    std::string id = uploadIDOf(precreate(*this, "/again.bin", content, 4 * kMiB, false));
    // Sends just the 1 MiB tail: enough for the upload to hold data, while the missing part 0
    // keeps it unfinished.
    ASSERT_EQ(uploadPart("/again.bin", id, 1, content.substr(4 * kMiB)).status, 200);
  }
  // Ten were started and four remain.
  EXPECT_EQ(namesIn(uploads).size(), 4u);

  // A finished upload leaves nothing behind.
  ASSERT_EQ(upload("/done.bin", pattern(5 * kMiB, 80)).errnum(), 0);
  // Still the four from before, so the finished upload has removed its own entry and pushed out
  // none of the others.
  EXPECT_EQ(namesIn(uploads).size(), 4u);

  // Nor do uploads of many paths pile up without end.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(precreate(*this, fmt::format("/many/{}", i), "x", 4 * kMiB, false).errnum(), 0);
  // The 300 new uploads and the four held ones would make 304; the total is capped at 256.
  EXPECT_EQ(namesIn(uploads).size(), 256u);
}

// A forced list overrides everything precreate would work out itself, including a rapid upload,
// until it is cleared.
TEST_F(UploadTest, ForcedPrecreateAnswers) {
  const std::string content = pattern(9 * kMiB + 123, 91);
  ASSERT_EQ(upload("/stored.bin", content).errnum(), 0);  // a rapid upload would be possible
  struct Case {
    std::string why;
    // No value and an empty list differ: the first returns to normal answers, the second forces an
    // empty block_list.
    std::optional<std::vector<int>> forced;
    int returnType;
    std::string wanted;
  };
  // The content has three parts, numbered 0 to 2. The forced list is still passed on unchanged,
  // neither sorted nor checked against that count, so [7] comes back as [7].
  const std::vector<Case> cases = {
      {"out of order", std::vector<int>{2, 0}, 1, "[2,0]"},
      {"beyond the part count", std::vector<int>{7}, 1, "[7]"},
      {"empty: every part", std::vector<int>{}, 1, "[]"},
      {"cleared", std::nullopt, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    emu->setPrecreateBlockList(c.forced);
    for (int twice = 0; twice < 2; ++twice) {  // the setting holds for every answer
      Reply r = precreate(*this, "/forced.bin", content, 4 * kMiB, true);
      ASSERT_EQ(r.errnum(), 0) << r.body;
      EXPECT_EQ(r.json()["return_type"], c.returnType);
      // Once cleared, the checksums match /stored.bin and the answer is a rapid upload, which has
      // no list to compare.
      if (c.returnType == 1) {
        EXPECT_EQ(r.json()["block_list"], base::JSON::parse(c.wanted));
      }
    }
  }

  // The same through the control interface.
  struct ControlCase {
    std::string settings;
    int status;
    std::string wanted;  // the next precreate's block_list
  };
  // The order matters, as the setting lasts from one case to the next. The first forces [1], the
  // refused ones and the one that sets another field must leave it so, and null clears it.
  const std::vector<ControlCase> control = {
      {R"({"precreate_block_list":[1]})", 200, "[1]"},      {R"({"precreate_block_list":["1"]})", 400, "[1]"},
      {R"({"precreate_block_list":5})", 400, "[1]"},        {R"({"vip_type":1})", 200, "[1]"},
      {R"({"precreate_block_list":null})", 200, "[0,1,2]"},
  };
  for (const auto& c : control) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(send("POST", "/_emulator/settings", {}, {}, &c.settings).status, c.status);
    // Dropping the first byte gives content that isn't stored but still has three parts, so the
    // cleared case yields [0,1,2]. The index of the case, taken from its address, makes the path
    // unique.
    Reply r = precreate(*this, fmt::format("/control{}.bin", &c - control.data()), content.substr(1), 4 * kMiB, false);
    EXPECT_EQ(r.json()["block_list"], base::JSON::parse(c.wanted));
  }
}

}  // namespace
}  // namespace netdrift::emulator
