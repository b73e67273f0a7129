// Upload planning: the part size and the one pass over the file that yields every checksum.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <thread>

#include "baidu/upload.h"
#include "base/bounded_queue.h"
#include "base/digest.h"
#include "base/fd_io.h"
#include "base/format.h"

namespace netdrift::baidu {

namespace {

constexpr size_t kReadBuffer = 1 << 20;
// Buffers in flight between the reader and the whole-file hasher: enough that neither waits on
// the other for long, few enough that memory stays a few MiB whatever the file's size.
constexpr int kBuffers = 4;

const base::Error& errUnexpectedEOF() {
  static const base::Error kError = base::Error::make("文件比读取开始时短");
  return kError;
}

// Hashes the whole file (and its first 256 KiB) on a thread of its own from the buffers the
// reader hands over, and hands each buffer back when done with it. Buffers are never copied.
class WholeFileHasher {
 public:
  WholeFileHasher() {
    for (auto& b : storage_) {
      b.reset(new char[kReadBuffer]);
      (void)free_.push(never_, b.get());  // room for every buffer, and never closed
    }
    thread_ = std::thread([this] { run(); });
  }
  ~WholeFileHasher() { finish(); }

  // A buffer to read into; waits while all are with the hasher.
  char* take() { return *free_.pop(never_); }

  // Queues a filled buffer for hashing; the reader may keep reading it meanwhile.
  void hand(char* buf, size_t size) { (void)filled_.push(never_, {buf, size}); }  // closed only by finish()

  // A buffer taken but not handed over goes back as it is.
  void giveBack(char* buf) { (void)free_.push(never_, buf); }

  // Waits until every handed buffer is hashed; ends the thread.
  void finish() {
    if (finished_) return;
    finished_ = true;
    filled_.close();
    thread_.join();
  }

  std::string contentHex() { return whole_.hex(); }
  std::string sliceHex() { return slice_.hex(); }

 private:
  struct Filled {
    char* buf;
    size_t size;
  };

  void run() {
    std::int64_t sliceBudget = kSliceSize;
    while (auto f = filled_.pop(never_)) {
      whole_.update(f->buf, f->size);
      if (sliceBudget > 0) {
        size_t n = std::min<size_t>(f->size, static_cast<size_t>(sliceBudget));
        slice_.update(f->buf, n);
        sliceBudget -= static_cast<std::int64_t>(n);
      }
      (void)free_.push(never_, f->buf);
    }
  }

  // The buffers go round between the reader and the hasher; there are never more of them than
  // either line holds, so no push waits. Nothing cancels the hand-off: the reader ends it.
  const base::Context never_ = base::Context::background();
  std::array<std::unique_ptr<char[]>, kBuffers> storage_;
  base::BoundedQueue<char*> free_{kBuffers};
  base::BoundedQueue<Filled> filled_{kBuffers};
  bool finished_ = false;  // finish() is called by the reader's thread only
  base::MD5 whole_, slice_;
  std::thread thread_;
};

}  // namespace

std::int64_t partSizeForLevel(int vipType) {
  switch (vipType) {
    case 1:
      return 16 << 20;
    case 2:
      return 32 << 20;
    default:
      return kMinPartSize;
  }
}

base::Result<std::int64_t> Uploader::partSize(const base::Context& ctx) {
  if (options_.partSize > 0) return options_.partSize;
  std::unique_lock lk(keptMu_);
  if (keepFor_ == std::chrono::steady_clock::duration::zero()) {
    lk.unlock();
    return askPartSize(ctx);
  }
  const auto now = std::chrono::steady_clock::now();
  if (keptPartSize_ > 0 && now - keptAt_ < keepFor_) return keptPartSize_;
  auto asked = askPartSize(ctx);
  if (!asked) return base::fail(asked.error());
  keptPartSize_ = *asked;
  keptAt_ = now;
  return keptPartSize_;
}

void Uploader::keepPartSize(std::chrono::steady_clock::duration age) {
  std::lock_guard lk(keptMu_);
  keepFor_ = age;
}

base::Result<std::int64_t> Uploader::askPartSize(const base::Context& ctx) {
  base::Values query{{"method", {"uinfo"}}};
  int vipType = 0;
  auto st = caller_.request(ctx, "GET", options_.apiBase + "/rest/2.0/xpan/nas", &query, nullptr,
                            [&vipType](const base::JSON& j) -> base::Status {
                              if (auto s = base::expectObject(j, "membership"); !s) return s;
                              return base::readField(j, "vip_type", vipType);
                            });
  if (!st) return base::fail(base::wrap("query Baidu membership for upload part size", st.error()));
  return partSizeForLevel(vipType);
}

base::Result<UploadPlan> buildUploadPlan(const base::Context& ctx, int fd, std::int64_t size, std::int64_t partSize) {
  if (partSize < kMinPartSize) return base::fail("part size must be at least 4 MiB");
  if (::lseek(fd, 0, SEEK_SET) < 0)
    return base::fail(base::wrap("seek upload source", base::Error::make(base::errnoText(errno))));
  ::posix_fadvise(fd, 0, size, POSIX_FADV_SEQUENTIAL);

  UploadPlan plan;
  plan.size = size;
  plan.partSize = partSize;
  plan.partMD5.reserve(static_cast<size_t>((size + partSize - 1) / partSize));

  WholeFileHasher whole;
  for (std::int64_t hashed = 0; hashed < size;) {
    if (auto err = ctx.err()) return base::fail(*err);
    base::MD5 part;
    std::int64_t remaining = std::min(partSize, size - hashed);
    while (remaining > 0) {
      char* buf = whole.take();
      auto n = base::readSome(fd, buf, static_cast<size_t>(std::min<std::int64_t>(remaining, kReadBuffer)));
      if (!n || *n == 0) {
        whole.giveBack(buf);
        return base::fail(
            base::wrap("hash upload source", n ? errUnexpectedEOF() : base::Error::make(base::errnoText(n.error()))));
      }
      whole.hand(buf, *n);
      part.update(buf, *n);
      remaining -= static_cast<std::int64_t>(*n);
      hashed += static_cast<std::int64_t>(*n);
      // A large part takes a while to hash; a cancelled upload should not wait for its end.
      if (auto err = ctx.err()) return base::fail(*err);
    }
    plan.partMD5.push_back(part.hex());
  }
  whole.finish();
  plan.contentMD5 = whole.contentHex();
  plan.sliceMD5 = whole.sliceHex();
  return plan;
}

}  // namespace netdrift::baidu
