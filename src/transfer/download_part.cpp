/*
 * Keeps an interrupted download resumable through a locked part file and a JSON record of the byte
 * ranges synced so far. A PartFile is opened or created, resumable() compares its record with the
 * remote file, and missingRanges() can cut what is left into pieces to fetch. PartSink writes such
 * pieces, while its saver thread snapshots the progress and hands it to PartFile::save.
 * Throughout, bytes are synced first and named in the record second. The saver has to be stopped
 * before commit() or discard() takes the names away.
 */
#include "transfer/download_part.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

#include "base/fd_io.h"
#include "base/json.h"

namespace netdrift::transfer {

namespace {

// The record is written under this name and renamed over the record once synced.
constexpr std::string_view kRecordNewSuffix = ".netdrift-part.json.new";
// A record holds at most this much text; anything larger is not one of ours.
constexpr std::int64_t kMaxRecordSize = 1 << 20;
constexpr std::int64_t kSaveIntervalMs = 1000;

base::Result<std::string> readSmallFile(int dirFd, const std::string& name, const std::string& shown) {
  // O_NONBLOCK keeps the open from hanging on a FIFO under this name; the S_ISREG test then turns
  // it away.
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::osError("open", shown, errno));
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRecordSize) {
    ::close(fd);
    return base::fail(fmt::format("read {}: not a record", shown));
  }
  text.resize(static_cast<size_t>(st.st_size));
  auto n = base::preadFull(fd, text.data(), text.size(), 0);
  ::close(fd);
  if (!n) return base::fail(base::osError("read", shown, n.error()));
  // The file may have shrunk since fstat, so the text is cut to what was really read.
  text.resize(*n);
  return text;
}

// Makes a rename in the directory durable. This is best effort: a failure here is not reported.
void syncDir(int dirFd, const std::string& dir) {
  const int fd = dirFd == AT_FDCWD ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string encodePartRecord(const PartRecord& record) {
  base::OrderedJSON done = base::OrderedJSON::array();
  // Ranges are stored as half-open pairs, so offset 100 with length 50 becomes [100, 150].
  for (const auto& r : record.done) done.push_back({r.offset, r.offset + r.length});
  base::OrderedJSON j;
  j["fs_id"] = record.fsID;
  j["size"] = record.size;
  j["md5"] = record.md5;
  j["done"] = std::move(done);
  return base::encodeJSON(j) + "\n";
}

base::Result<PartRecord> parsePartRecord(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j) return base::fail(j.error());
  if (!j->is_object()) return base::fail("part record: not an object");
  PartRecord r;
  if (auto st = base::readField(*j, "fs_id", r.fsID); !st) return base::fail(st.error());
  if (auto st = base::readField(*j, "size", r.size); !st) return base::fail(st.error());
  if (auto st = base::readField(*j, "md5", r.md5); !st) return base::fail(st.error());
  // Zero is the default of fsID and counts as no version; a size of zero is a valid empty file.
  if (r.fsID == 0 || r.size < 0) return base::fail("part record: no remote version");
  const base::JSON* done = base::findKey(*j, "done");
  if (done == nullptr || !done->is_array()) return base::fail("part record: no ranges");
  for (const auto& pair : *done) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer())
      return base::fail("part record: a range is not two offsets");
    const auto from = pair[0].get<std::int64_t>(), to = pair[1].get<std::int64_t>();
    // With 0 <= from <= to <= size the subtraction below cannot overflow. An empty pair passes
    // here and is dropped by mergeRanges.
    if (from < 0 || to < from || to > r.size) return base::fail("part record: a range lies outside the file");
    r.done.push_back({from, to - from});
  }
  r.done = mergeRanges(std::move(r.done));
  return r;
}

std::vector<ByteRange> mergeRanges(std::vector<ByteRange> ranges) {
  std::erase_if(ranges, [](const ByteRange& r) { return r.length <= 0; });
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> out;
  for (const auto& r : ranges) {
    // The <= also joins ranges that only touch: {0, 10} and {10, 5} become {0, 15}.
    if (!out.empty() && r.offset <= out.back().offset + out.back().length) {
      auto& last = out.back();
      // The larger end wins, since a range may lie inside the one before: {0, 100} followed by
      // {20, 10} stays {0, 100}.
      last.length = std::max(last.offset + last.length, r.offset + r.length) - last.offset;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<ByteRange> missingRanges(std::int64_t size, const std::vector<ByteRange>& done, std::int64_t chunk) {
  // A chunk of zero or less would keep the loop in gap from advancing.
  chunk = std::max<std::int64_t>(chunk, 1);
  std::vector<ByteRange> out;
  auto gap = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t at = from; at < to; at += chunk) out.push_back({at, std::min(chunk, to - at)});
  };
  // `at` is the end of what is covered so far. With size 100, done {20, 30} and chunk 40, the gaps
  // are [0, 20) and [50, 100), giving {0, 20}, {50, 40} and {90, 10}.
  std::int64_t at = 0;
  for (const auto& r : mergeRanges(done)) {
    gap(at, std::min(r.offset, size));
    at = std::max(at, r.offset + r.length);
  }
  gap(at, size);
  return out;
}

bool isDownloadPartName(std::string_view name) {
  // The strict > means that a bare suffix, with no target name before it, does not count.
  for (std::string_view suffix : {kPartSuffix, kPartRecordSuffix, kRecordNewSuffix})
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  return false;
}

// The suffix of the record being written is the longest of the three, so a leaf that fits with it
// fits with the others.
bool partNamesFit(std::string_view leaf) { return leaf.size() + kRecordNewSuffix.size() <= NAME_MAX; }

PartFile::PartFile(int fd, int dirFd, std::string dir, std::string leaf)
    : fd_(fd), dirFd_(dirFd), dir_(std::move(dir)), leaf_(std::move(leaf)) {
  path_ = shown(leaf_ + std::string(kPartSuffix));
}

// The descriptor, and the lock with it, moves over; -1 keeps the source's destructor from closing
// it. dirFd_ is merely copied and never closed here, so the directory must stay open as long as
// the PartFile is used.
PartFile::PartFile(PartFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dirFd_(other.dirFd_),
      dir_(std::move(other.dir_)),
      leaf_(std::move(other.leaf_)),
      path_(std::move(other.path_)),
      record_(std::move(other.record_)) {}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string PartFile::shown(const std::string& name) const { return dir_ == "/" ? "/" + name : dir_ + "/" + name; }

// Relative to the directory when it is open, else by path.
static std::string nameIn(int dirFd, const std::string& dir, const std::string& name) {
  return dirFd == AT_FDCWD ? (dir == "/" ? "/" + name : dir + "/" + name) : name;
}

// Opens the part for writing without following a link there, locked so that a second run for
// the same target cannot write into it at the same time.
static base::Result<int> openPart(int dirFd, const std::string& dir, const std::string& leaf, int flags,
                                  const std::string& shown) {
  const std::string name = nameIn(dirFd, dir, leaf + std::string(kPartSuffix));
  // There is no O_TRUNC even when creating: the lock is not held yet, and truncating now could
  // wipe the bytes of a running download.
  const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | flags, 0600);
  if (fd < 0) return base::fail(base::osError("open", shown, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(fmt::format("open {}: not a regular file", shown));
  }
  // The lock belongs to this open file and lasts until its descriptor is closed, which is why
  // PartFile keeps the descriptor for its whole life.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return base::fail(fmt::format("open {}: another download is writing it", shown));
  }
  return fd;
}

base::Result<std::optional<PartFile>> PartFile::openExisting(int dirFd, const std::string& dir,
                                                             const std::string& leaf) {
  const std::string partName = nameIn(dirFd, dir, leaf + std::string(kPartSuffix));
  struct stat st {};
  if (::fstatat(dirFd, partName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<PartFile>{};
    return base::fail(base::osError("stat", partName, errno));
  }
  // Owns no descriptor; it only supplies the path for messages before the part is open.
  PartFile probe(-1, dirFd, dir, leaf);
  auto fd = openPart(dirFd, dir, leaf, 0, probe.path());
  if (!fd) return base::fail(fd.error());
  PartFile part(*fd, dirFd, dir, leaf);
  const std::string recordName = nameIn(dirFd, dir, leaf + std::string(kPartRecordSuffix));
  // A missing or malformed record is no error: record_ stays empty, and resumable() then offers
  // nothing to go on with.
  if (auto text = readSmallFile(dirFd, recordName, part.shown(leaf + std::string(kPartRecordSuffix)))) {
    if (auto record = parsePartRecord(*text)) part.record_ = std::move(*record);
  }
  return std::optional<PartFile>{std::move(part)};
}

base::Result<PartFile> PartFile::create(int dirFd, const std::string& dir, const std::string& leaf) {
  PartFile probe(-1, dirFd, dir, leaf);
  auto fd = openPart(dirFd, dir, leaf, O_CREAT, probe.path());
  if (!fd) return base::fail(fd.error());
  PartFile part(*fd, dirFd, dir, leaf);
  // O_CREAT also opens a part that already exists, so old bytes and the old record are cleared
  // here, under the lock.
  if (auto st = part.reset(); !st) return base::fail(st.error());
  return part;
}

// An empty list differs from nullopt: the version matches, but no bytes are recorded yet.
std::optional<std::vector<ByteRange>> PartFile::resumable(const baidu::File& file) const {
  if (!record_ || record_->fsID != file.fsID || record_->size != file.size || record_->md5 != file.md5)
    return std::nullopt;
  // The record names only bytes synced before it was written, but the part may have been cut
  // short since by hand.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  for (const auto& r : record_->done)
    if (r.offset + r.length > st.st_size) return std::nullopt;
  return record_->done;
}

base::Status PartFile::reset() {
  // The record goes first, so that a run killed between the steps leaves a part without a record,
  // not a record naming bytes that were cut off.
  removeRecord();
  record_.reset();
  if (::ftruncate(fd_, 0) != 0) return base::fail(base::osError("truncate", path_, errno));
  return {};
}

base::Status PartFile::save(const PartRecord& record) {
  if (::fdatasync(fd_) != 0) return base::fail(base::osError("sync", path_, errno));
  const std::string newName = nameIn(dirFd_, dir_, leaf_ + std::string(kRecordNewSuffix));
  const std::string recordName = nameIn(dirFd_, dir_, leaf_ + std::string(kPartRecordSuffix));
  const std::string shownNew = shown(leaf_ + std::string(kRecordNewSuffix));
  const int fd =
      ::openat(dirFd_, newName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::osError("open", shownNew, errno));
  const std::string text = encodePartRecord(record);
  int err = base::writeAll(fd, text);
  // Each step runs only if those before it succeeded, so a record that is incomplete or not synced
  // is never renamed into place.
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::renameat(dirFd_, newName.c_str(), dirFd_, recordName.c_str()) != 0) err = errno;
  if (err != 0) {
    (void)::unlinkat(dirFd_, newName.c_str(), 0);
    return base::fail(base::osError("write", shown(leaf_ + std::string(kPartRecordSuffix)), err));
  }
  // Set only after the rename, so a failed save leaves both the old record on disk and this copy
  // as they were. It has no lock of its own; PartSink::flush lets one save run at a time.
  record_ = record;
  return {};
}

base::Status PartFile::commit(const std::string& target) {
  // Synced before the rename, so that the target name does not lead to bytes still waiting to be
  // written.
  if (::fsync(fd_) != 0) return base::fail(base::osError("fsync", path_, errno));
  const std::string partName = nameIn(dirFd_, dir_, leaf_ + std::string(kPartSuffix));
  const std::string targetName = nameIn(dirFd_, dir_, target);
  if (::renameat(dirFd_, partName.c_str(), dirFd_, targetName.c_str()) != 0)
    return base::fail(base::osError("rename", path_ + " " + shown(target), errno));
  // Removed only after the rename: if that fails, part and record both remain for a later run.
  removeRecord();
  ::close(std::exchange(fd_, -1));
  syncDir(dirFd_, dir_);
  return {};
}

void PartFile::discard() {
  removeRecord();
  const std::string partName = nameIn(dirFd_, dir_, leaf_ + std::string(kPartSuffix));
  (void)::unlinkat(dirFd_, partName.c_str(), 0);
  // Closed last, so the lock is held until the part's name is gone.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void PartFile::removeRecord() const {
  (void)::unlinkat(dirFd_, nameIn(dirFd_, dir_, leaf_ + std::string(kPartRecordSuffix)).c_str(), 0);
}

// The sink keeps a reference to `part`, which must stay in place and outlive it. The saver starts
// in the body, once the members it uses are initialised.
PartSink::PartSink(PartFile& part, PartRecord base, std::vector<ByteRange> fetched)
    : part_(part), base_(std::move(base)), fetched_(std::move(fetched)), got_(fetched_.size(), 0) {
  saver_ = std::thread([this] {
    std::unique_lock lk(stopMu_);
    // wait_for returns false when the interval runs out, which leads to a save, and true once
    // stopping_ is set, which ends the thread.
    while (!stopCv_.wait_for(lk, std::chrono::milliseconds(kSaveIntervalMs), [this] { return stopping_; })) {
      // Released during the save so that stop() can set its flag without waiting for the lock; the
      // flag is tested again before the next wait.
      lk.unlock();
      // A failed save leaves the last record, which still holds: the final flush reports.
      (void)flush();
      lk.lock();
    }
  });
}

PartSink::~PartSink() { stop(); }

// Can be called repeatedly, as the destructor does after an explicit call. It waits for a save in
// progress but makes none itself, so the latest bytes need a flush().
void PartSink::stop() {
  {
    std::lock_guard lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (saver_.joinable()) saver_.join();
}

base::Status PartSink::write(size_t index, std::int64_t offset, const char* data, size_t size) {
  // Written before it is counted and outside mu_, so that a snapshot names only bytes already
  // handed to the file and writers do not wait for each other.
  if (auto st = base::writeAt(part_.fd(), part_.path(), std::string_view(data, size), static_cast<off_t>(offset)); !st)
    return st;
  std::lock_guard lk(mu_);
  // Progress is the furthest end reached: for the range {1000, 500}, 100 bytes at 1200 give 300.
  // This relies on a range being filled from its start without gaps; max keeps a repeated earlier
  // write from lowering it.
  if (index < got_.size())
    got_[index] = std::max(got_[index], offset + static_cast<std::int64_t>(size) - fetched_[index].offset);
  return {};
}

base::Status PartSink::flush() {
  // Held across snapshot and save, otherwise an older snapshot could replace a newer record.
  std::lock_guard save(saveMu_);
  // Taken before the sync, so that every byte it names is covered by the sync.
  PartRecord record = snapshot();
  return part_.save(record);
}

PartRecord PartSink::snapshot() {
  PartRecord record = base_;
  std::lock_guard lk(mu_);
  // Clipped to the range's length, so nothing past its end is claimed. A base of {0, 1000} plus
  // 300 bytes of {1000, 500} merges into {0, 1300}.
  for (size_t i = 0; i < fetched_.size(); ++i)
    if (got_[i] > 0) record.done.push_back({fetched_[i].offset, std::min(got_[i], fetched_[i].length)});
  record.done = mergeRanges(std::move(record.done));
  return record;
}

}  // namespace netdrift::transfer
