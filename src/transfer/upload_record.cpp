// Upload records: one JSON file per upload, replaced whole on every change.
#include "transfer/upload_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/fd_io.h"
#include "base/scope_guard.h"
#include "base/user_dirs.h"

namespace netdrift::transfer {

namespace {

constexpr int kRecordVersion = 1;
// A record holds at most 2048 checksums and as many part numbers: far below this.
constexpr size_t kMaxRecordBytes = 1 << 20;
constexpr size_t kMD5Length = 32;

// The upload's identity, from the paths' bytes as they are (a local name need not be UTF-8,
// and the record's text holds it in a form that need not read back the same).
std::string recordKey(const std::string& localPath, const std::string& remotePath) {
  base::MD5 md5;
  md5.update(localPath);
  md5.update(std::string_view("\0", 1));  // no pair of paths runs into another
  md5.update(remotePath);
  return md5.hex();
}

std::string recordName(const std::string& localPath, const std::string& remotePath) {
  return recordKey(localPath, remotePath) + ".json";
}

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  base::ScopeGuard closer([fd] { ::close(fd); });
  std::string text;
  char buf[64 << 10];
  while (text.size() <= kMaxRecordBytes) {
    auto n = base::readSome(fd, buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return text;
    text.append(buf, *n);
  }
  return std::nullopt;
}

bool isMD5(const std::string& s) {
  return s.size() == kMD5Length &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

base::Result<std::string> defaultUploadRecordDir() {
  auto cache = base::userCacheDir();
  if (!cache) return base::fail(cache.error());
  return *cache + "/netdrift/uploads";
}

base::OrderedJSON uploadRecordJSON(const std::string& localPath, const std::string& remotePath,
                                   const baidu::UploadResumePoint& point) {
  base::OrderedJSON j;
  j["version"] = kRecordVersion;
  j["key"] = recordKey(localPath, remotePath);
  j["local_path"] = localPath;
  j["target"] = remotePath;
  j["remote_path"] = point.remotePath;
  j["size"] = point.size;
  j["mtime_ns"] = point.mtimeNs;
  j["part_size"] = point.partSize;
  j["part_md5"] = point.partMD5;
  j["upload_id"] = point.uploadID;
  j["parts_done"] = point.partsDone;
  return j;
}

std::optional<baidu::UploadResumePoint> parseUploadRecord(std::string_view text, const std::string& localPath,
                                                          const std::string& remotePath) {
  auto j = base::parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  baidu::UploadResumePoint p;
  std::int64_t version = 0;
  std::string key;
  for (const auto& st : {base::readField(*j, "version", version), base::readField(*j, "key", key),
                         base::readField(*j, "remote_path", p.remotePath), base::readField(*j, "size", p.size),
                         base::readField(*j, "mtime_ns", p.mtimeNs), base::readField(*j, "part_size", p.partSize),
                         base::readField(*j, "upload_id", p.uploadID)})
    if (!st) return std::nullopt;
  // The paths in the record are for its reader; the key says whose record it is.
  if (version != kRecordVersion || key != recordKey(localPath, remotePath) || p.uploadID.empty()) return std::nullopt;
  const base::JSON* md5s = base::findKey(*j, "part_md5");
  const base::JSON* done = base::findKey(*j, "parts_done");
  if (!md5s || !md5s->is_array() || !done || !done->is_array()) return std::nullopt;
  for (const auto& m : *md5s) {
    if (!m.is_string() || !isMD5(m.get<std::string>())) return std::nullopt;
    p.partMD5.push_back(m.get<std::string>());
  }
  for (const auto& n : *done) {
    if (!n.is_number_integer()) return std::nullopt;
    p.partsDone.push_back(n.get<std::int64_t>());
  }
  if (!std::is_sorted(p.partsDone.begin(), p.partsDone.end()) ||
      std::adjacent_find(p.partsDone.begin(), p.partsDone.end()) != p.partsDone.end())
    return std::nullopt;
  return p;
}

UploadRecord::UploadRecord(std::string dir, std::string localPath, std::string remotePath,
                           std::function<void(const std::string& localPath)> refused)
    : dir_(std::move(dir)),
      localPath_(std::move(localPath)),
      remotePath_(std::move(remotePath)),
      file_(dir_ + "/" + recordName(localPath_, remotePath_)),
      refused_(std::move(refused)) {}

UploadRecord::~UploadRecord() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;  // the writer writes what is pending before it ends
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

std::optional<baidu::UploadResumePoint> UploadRecord::load() {
  auto text = readSmallFile(file_);
  if (!text) return std::nullopt;
  auto point = parseUploadRecord(*text, localPath_, remotePath_);
  // A record this program cannot read is of no use to any run: it goes, and the user hears why
  // the upload starts from its first part.
  if (!point) refuse();
  return point;
}

void UploadRecord::save(const baidu::UploadResumePoint& point) {
  {
    std::lock_guard lk(mu_);
    pending_ = point;
    if (!writer_.joinable()) writer_ = std::thread([this] { writeLoop(); });
  }
  changed_.notify_all();
}

void UploadRecord::writeLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    changed_.wait(lk, [&] { return pending_ || stop_; });
    if (!pending_) return;
    auto point = std::move(*pending_);
    pending_.reset();
    writing_ = true;
    lk.unlock();
    write(point);
    lk.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

void UploadRecord::write(const baidu::UploadResumePoint& point) {
  if (!dirMade_) {
    if (!base::makeDirectories(dir_, 0700)) return;
    dirMade_ = true;
  }
  auto out = base::AtomicFile::create(dir_, ".record-");
  if (!out) return;
  const std::string text = base::encodeJSON(uploadRecordJSON(localPath_, remotePath_, point)) + "\n";
  if (base::writeAll(out->fd(), text) != 0) return;
  (void)out->commit(file_);
}

void UploadRecord::stopWriting(std::unique_lock<std::mutex>& lk) {
  pending_.reset();
  changed_.wait(lk, [&] { return !writing_; });
}

void UploadRecord::forget() {
  std::unique_lock lk(mu_);
  stopWriting(lk);
  ::unlink(file_.c_str());
}

void UploadRecord::refuse() {
  forget();
  if (refused_) refused_(localPath_);
}

}  // namespace netdrift::transfer
