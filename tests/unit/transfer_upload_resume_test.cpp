// Uploads that continue after an interruption, against the emulator: the record an interrupted
// upload leaves, the re-run that sends only the parts the service lacks under the same upload
// id, and the records that are dropped (with one notice) because the file changed or the
// service forgot the upload.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/json.h"
#include "emulator/emulator.h"
#include "support/baidu_client.h"
#include "support/pattern.h"
#include "support/scoped.h"
#include "transfer/upload_path.h"
#include "transfer/upload_record.h"

namespace netdrift::transfer {
namespace {

namespace fs = std::filesystem;
using netdrift::testing::pattern;
using netdrift::testing::TempDir;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kPart = 4 * kMiB;
constexpr std::int64_t kParts = 5;
constexpr std::int64_t kSize = (kParts - 1) * kPart + 100;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

class UploadResume : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options opts;
    opts.uploadIDTTL = std::chrono::seconds(3600);
    emu_ = std::make_unique<emulator::Emulator>(opts);
    auto url = emu_->start();
    ASSERT_TRUE(url) << url.error().message();
    tokens_ = emu_->issueTokens();
    // One part at a time, so that an interruption after N parts leaves exactly N sent.
    client_ = netdrift::testing::clientFor(*url, [&](netdrift::testing::ClientSetup& s) {
      s.clientID = emulator::Options{}.clientID;
      s.secret = emulator::Options{}.clientSecret;
      s.access = tokens_.accessToken;
      s.refresh = tokens_.refreshToken;
      s.uploadParts = 1;
      s.partSize = kPart;
    });
    records_ = tmp_.path / "cache" / "netdrift" / "uploads";
  }

  // One run of `upload local remote`, cancelled once `stopAfter` bytes of a file were sent
  // (never when negative). The refusal notices are kept in `refused_`.
  UploadPathResult run(const std::string& local, const std::string& remote, std::int64_t stopAfter = -1) {
    auto ctx = base::Context::background().withCancel();
    UploadPathOptions options;
    options.resumeDir = records_.string();
    options.resumeRefused = [this](const std::string& path) { refused_.push_back(path); };
    options.progress = [&](const std::string&, const std::string&, std::int64_t sent, std::int64_t) {
      if (stopAfter >= 0 && sent >= stopAfter) ctx.cancel();
    };
    return uploadLocalPath(ctx, *client_, local, remote, options);
  }

  std::int64_t calls(const char* endpoint) const { return emu_->callCount(endpoint); }

  std::unique_ptr<emulator::Emulator> emu_;
  emulator::TokenPair tokens_;
  std::shared_ptr<baidu::Client> client_;
  TempDir tmp_{"netdrift-resume-"};
  fs::path records_;
  std::vector<std::string> refused_;
};

TEST_F(UploadResume, AnInterruptedUploadContinuesWithTheMissingParts) {
  struct Case {
    const char* why;
    std::int64_t partsBefore;  // sent by the interrupted run
  } cases[] = {
      {"two of five parts sent", 2},
      {"every part sent, the file not created", kParts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string content = pattern(kSize, static_cast<std::uint32_t>(c.partsBefore));
    const std::string local = tmp_.file("big.bin", content);
    auto first = run(local, "/backup/big.bin", std::min(c.partsBefore * kPart, kSize));
    ASSERT_FALSE(first.status.has_value());
    EXPECT_FALSE(emu_->stat("/backup/big.bin"));

    // The record: owner-only, in an owner-only directory, naming the upload and its parts.
    auto files = filesIn(records_);
    ASSERT_EQ(files.size(), 1U);
    struct stat st {};
    ASSERT_EQ(::stat(records_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    auto record = base::parseJSON(slurp(files[0]));
    ASSERT_TRUE(record) << slurp(files[0]);
    EXPECT_EQ((*record)["local_path"], local);
    EXPECT_EQ((*record)["size"], kSize);
    EXPECT_EQ((*record)["part_size"], kPart);
    EXPECT_EQ((*record)["part_md5"].size(), static_cast<size_t>(kParts));
    EXPECT_EQ((*record)["parts_done"].size(), static_cast<size_t>(c.partsBefore));
    EXPECT_EQ((*record)["upload_id"].get<std::string>().rfind("N1-", 0), 0U);
    const std::string text = slurp(files[0]);
    EXPECT_EQ(text.find(tokens_.accessToken), std::string::npos) << "no token in a record";
    EXPECT_EQ(text.find(tokens_.refreshToken), std::string::npos);

    emu_->clearLog();
    auto again = run(local, "/backup/big.bin");
    ASSERT_TRUE(again.status.has_value()) << again.status.error().message();
    EXPECT_EQ(calls("precreate"), 0) << "the upload goes on under its upload id";
    EXPECT_EQ(calls("superfile2"), kParts - c.partsBefore);
    EXPECT_EQ(calls("create"), 1);
    auto stored = emu_->readFile("/backup/big.bin");
    ASSERT_TRUE(stored);
    EXPECT_EQ(base::md5Hex(*stored), base::md5Hex(content));
    EXPECT_TRUE(filesIn(records_).empty()) << "a finished upload leaves no record";
    EXPECT_TRUE(refused_.empty());
    ASSERT_TRUE(emu_->remove("/backup/big.bin"));
  }
}

// A record that cannot be continued is dropped with one notice, and the file is sent afresh:
// a new precreate, after which the service itself carries over the parts it holds that still
// match the file, as it does for any upload.
TEST_F(UploadResume, ARecordThatCannotBeContinuedStartsAfresh) {
  struct Case {
    const char* why;
    std::function<void(const std::string& local, std::string& content)> meanwhile;
    std::int64_t partsSent;  // by the re-run
  } cases[] = {
      {"a byte of part 1 changed, size and modification time as before",
       [](const std::string& local, std::string& content) {
         struct stat st {};
         ::stat(local.c_str(), &st);
         content[static_cast<size_t>(kPart) + 5] ^= 1;
         std::ofstream(local, std::ios::binary | std::ios::in).write(content.data(), kSize);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, local.c_str(), times, 0);
       },
       kParts - 1},
      {"touched",
       [](const std::string& local, std::string&) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
         ::utimensat(AT_FDCWD, local.c_str(), times, 0);
       },
       kParts - 2},
      {"grown by a few bytes",
       [](const std::string& local, std::string& content) {
         content += "tail";
         std::ofstream(local, std::ios::binary | std::ios::app) << "tail";
       },
       kParts},
      {"the service forgot the upload id, and its parts",
       [this](const std::string&, std::string&) { emu_->advanceClock(std::chrono::seconds(3600)); },
       1 + kParts},  // the first missing part learns it, and is not sent again in vain
      {"the record is not one",
       [this](const std::string&, std::string&) {
         for (const auto& f : filesIn(records_)) std::ofstream(f) << "{\"version\":";
       },
       kParts - 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    refused_.clear();
    // Content of its own: the service would complete a copy of an earlier case's file at once.
    const std::string remote = fmt::format("/big-{}.bin", n);
    std::string content = pattern(kSize, static_cast<std::uint32_t>(40 + n++));
    const std::string local = tmp_.file("big.bin", content);
    ASSERT_FALSE(run(local, remote, 2 * kPart).status.has_value());
    ASSERT_EQ(filesIn(records_).size(), 1U);
    c.meanwhile(local, content);

    emu_->clearLog();
    auto again = run(local, remote);
    ASSERT_TRUE(again.status.has_value()) << again.status.error().message();
    EXPECT_EQ(refused_, std::vector<std::string>{local}) << "one notice, naming the file";
    EXPECT_EQ(calls("precreate"), 1);
    EXPECT_EQ(calls("superfile2"), c.partsSent);
    auto stored = emu_->readFile(remote);
    ASSERT_TRUE(stored);
    EXPECT_EQ(base::md5Hex(*stored), base::md5Hex(content));
    EXPECT_TRUE(filesIn(records_).empty());
  }
}

TEST_F(UploadResume, AOnePartFileLeavesNoRecord) {
  const std::string local = tmp_.file("small.bin", pattern(kPart, 3));
  ASSERT_FALSE(run(local, "/small.bin", kPart).status.has_value());
  EXPECT_TRUE(filesIn(records_).empty());
}

// Each file of a tree keeps its own record; the re-run of the tree continues the one that was
// cut off and sends the rest whole.
TEST_F(UploadResume, EachFileOfATreeContinuesOnItsOwn) {
  const fs::path tree = tmp_.path / "tree";
  fs::create_directories(tree);
  const std::string a = pattern(kSize, 11), b = pattern(kSize, 12);
  tmp_.file("tree/a.bin", a);
  tmp_.file("tree/b.bin", b);
  ASSERT_FALSE(run(tree.string(), "/t", 3 * kPart).status.has_value());
  ASSERT_EQ(filesIn(records_).size(), 1U);

  emu_->clearLog();
  auto again = run(tree.string(), "/t");
  ASSERT_TRUE(again.status.has_value()) << again.status.error().message();
  EXPECT_EQ(again.summary.files, 2);
  EXPECT_EQ(calls("superfile2"), (kParts - 3) + kParts);
  EXPECT_EQ(calls("precreate"), 1) << "only the file that had not begun";
  EXPECT_EQ(base::md5Hex(emu_->readFile("/t/a.bin").value_or("")), base::md5Hex(a));
  EXPECT_EQ(base::md5Hex(emu_->readFile("/t/b.bin").value_or("")), base::md5Hex(b));
  EXPECT_TRUE(filesIn(records_).empty());
  EXPECT_TRUE(refused_.empty());
}

// A record reads back as it was written, and only for the upload it names.
TEST(UploadRecordText, ReadsBackOnlyForItsOwnUpload) {
  baidu::UploadResumePoint point{
      "/r/x.bin", 9, 1700000000123456789, 4 * kMiB, {std::string(32, 'a'), std::string(32, 'b')}, "N1-abc", {1}};
  const std::string local = "/home/u/x.bin";
  const std::string text = base::encodeJSON(uploadRecordJSON(local, "/x.bin", point));
  auto back = parseUploadRecord(text, local, "/x.bin");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, point);
  EXPECT_FALSE(parseUploadRecord(text, "/home/u/y.bin", "/x.bin"));
  EXPECT_FALSE(parseUploadRecord(text, local, "/y.bin"));
  // Local names are bytes, not always UTF-8: such a record must still be the file's own.
  const std::string bytes = "/home/u/\xff\xfe \"q\".bin";
  EXPECT_TRUE(parseUploadRecord(base::encodeJSON(uploadRecordJSON(bytes, "/x.bin", point)), bytes, "/x.bin"));

  struct Case {
    const char* why;
    std::string key;
    base::JSON value;
  } broken[] = {
      {"another version", "version", 2},
      {"a checksum that is not one", "part_md5", base::JSON::array({"xyz"})},
      {"parts out of order", "parts_done", base::JSON::array({1, 0})},
      {"a part twice", "parts_done", base::JSON::array({1, 1})},
      {"no upload id", "upload_id", nullptr},
  };
  for (const auto& c : broken) {
    auto j = base::parseJSON(text).value();
    j[c.key] = c.value;
    EXPECT_FALSE(parseUploadRecord(j.dump(), local, "/x.bin")) << c.why;
  }
}

}  // namespace
}  // namespace netdrift::transfer
