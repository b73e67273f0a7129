#include "cache/content_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "base/digest.h"
#include "base/fd_io.h"
#include "base/json.h"
#include "base/user_dirs.h"

namespace netdrift::cache {

namespace {
constexpr std::string_view kRecordSuffix = ".rec";
constexpr std::string_view kDataSuffix = ".data";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kSumPrefix = "sum ";
// Bytes kept in a file before its record is written again while it is still being read: a
// crash loses at most this much of one file's ranges, and a large file read end to end is not
// flushed at every read.
constexpr std::int64_t kRecordEvery = std::int64_t{8} << 20;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The record of one file: its JSON, then a line with the MD5 of that JSON, so that a record cut
// short or overwritten in part by a crash is told from a whole one.
std::string recordText(const std::string& path, const std::string& data, const Version& v,
                       const std::map<std::int64_t, std::int64_t>& ranges) {
  base::OrderedJSON j = base::OrderedJSON::object();
  j["path"] = path;
  j["data"] = data;
  j["fs_id"] = v.fsID;
  j["size"] = v.size;
  j["md5"] = v.md5;
  j["mtime"] = v.mtime;
  base::OrderedJSON list = base::OrderedJSON::array();
  for (const auto& [from, to] : ranges) list.push_back(base::OrderedJSON::array({from, to - from}));
  j["ranges"] = std::move(list);
  std::string body = base::encodeJSON(j);
  return body + "\n" + std::string(kSumPrefix) + base::md5Hex(body) + "\n";
}

struct ParsedRecord {
  std::string path;
  std::string data;
  Version version;
  std::map<std::int64_t, std::int64_t> ranges;
  std::int64_t held = 0;
};

std::optional<ParsedRecord> parseRecord(std::string_view text) {
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(0, newline);
  const std::string expected = std::string(kSumPrefix) + base::md5Hex(body) + "\n";
  if (text.substr(newline + 1) != expected) return std::nullopt;
  auto j = base::parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  try {
    ParsedRecord r;
    r.path = j->at("path").get<std::string>();
    r.data = j->at("data").get<std::string>();
    if (r.data.find('/') != std::string::npos || !endsWith(r.data, kDataSuffix)) return std::nullopt;
    r.version.fsID = j->at("fs_id").get<std::int64_t>();
    r.version.size = j->at("size").get<std::int64_t>();
    r.version.md5 = j->at("md5").get<std::string>();
    r.version.mtime = j->at("mtime").get<std::int64_t>();
    std::int64_t lastEnd = -1;
    for (const auto& range : j->at("ranges")) {
      const auto from = range.at(0).get<std::int64_t>();
      const auto length = range.at(1).get<std::int64_t>();
      if (from <= lastEnd || length <= 0 || from + length > r.version.size) return std::nullopt;
      r.ranges[from] = from + length;
      r.held += length;
      lastEnd = from + length;
    }
    return r;
  } catch (const std::exception&) {  // a key missing or of another type: not a record of ours
    return std::nullopt;
  }
}

std::optional<std::string> readSmallFile(int dirFd, const std::string& name) {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16 << 10];
  for (;;) {
    auto n = base::readSome(fd, buf, sizeof buf);
    if (!n || *n == 0 || out.size() > (std::size_t{64} << 20)) break;
    out.append(buf, *n);
  }
  ::close(fd);
  return out;
}

// Adds [from, to) to `ranges`, merging what it overlaps or touches; returns the bytes it added.
std::int64_t addRange(std::map<std::int64_t, std::int64_t>& ranges, std::int64_t from, std::int64_t to) {
  std::int64_t before = 0;
  auto it = ranges.upper_bound(from);
  if (it != ranges.begin() && std::prev(it)->second >= from) it = std::prev(it);
  std::int64_t start = from, end = to;
  while (it != ranges.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    before += it->second - it->first;
    it = ranges.erase(it);
  }
  ranges[start] = end;
  return (end - start) - before;
}

bool covers(const std::map<std::int64_t, std::int64_t>& ranges, std::int64_t from, std::int64_t to) {
  auto it = ranges.upper_bound(from);
  if (it == ranges.begin()) return false;
  --it;
  return it->first <= from && it->second >= to;
}
}  // namespace

Version Version::of(const baidu::File& record) {
  // A creation's answer names the service's time "mtime", a listing "server_mtime": both are
  // the same time of the same version.
  return Version{record.fsID, record.size, record.md5, record.serverMtime != 0 ? record.serverMtime : record.mtime};
}

base::Result<std::int64_t> parseSize(std::string_view text) {
  const auto invalid = [&] { return base::fail(fmt::format("invalid size {:?}", std::string(text.substr(0, 40)))); };
  size_t digits = 0;
  std::int64_t n = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    if (n > (std::int64_t{1} << 50)) return invalid();
    n = n * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return invalid();
  std::string unit;
  for (char c : text.substr(digits)) unit.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  if (unit.size() > 1 && unit.back() == 'B') unit.pop_back();
  if (unit.size() == 2 && unit.back() == 'I') unit.pop_back();
  int shift = 0;
  if (unit == "K")
    shift = 10;
  else if (unit == "M")
    shift = 20;
  else if (unit == "G")
    shift = 30;
  else if (unit == "T")
    shift = 40;
  else if (!unit.empty() && unit != "B")
    return invalid();
  if (shift > 0 && n > (std::numeric_limits<std::int64_t>::max() >> shift)) return invalid();
  return n << shift;
}

base::Result<std::string> defaultDirectory(const char* xdgCacheHome, const char* home, std::string_view configPath,
                                           std::string_view remoteRoot) {
  auto base = base::userCacheDir(xdgCacheHome, home);
  if (!base) return base::fail(base.error());
  // One folder per configuration and root: two accounts, or two roots of one, never share.
  std::string both(configPath);
  both.push_back('\0');
  both.append(remoteRoot);
  return fmt::format("{}/netdrift/mount-{}", *base, base::md5Hex(both).substr(0, 16));
}

base::Result<std::unique_ptr<ContentCache>> ContentCache::open(const std::string& dir, std::int64_t maxBytes) {
  if (auto st = base::makeDirectories(dir, 0700); !st) return base::fail(base::wrap("open cache", st.error()));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::wrap("open cache", base::osError("open", dir, errno)));
  // Other users have no business reading what was read through this mount.
  (void)::fchmod(fd, 0700);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::fail(fmt::format("open cache {}: in use by another netdrift mount", dir));
    return base::fail(base::wrap("open cache", base::osError("lock", dir, err)));
  }
  std::unique_ptr<ContentCache> cache(new ContentCache(dir, fd, maxBytes));
  cache->load();
  return cache;
}

ContentCache::~ContentCache() {
  flush();
  ::close(dirFd_);
}

std::string ContentCache::keyOf(std::string_view path) { return base::md5Hex(path); }

std::string ContentCache::newDataName(const std::string& key) {
  return key + "-" + base::randomHex(8) + std::string(kDataSuffix);
}

void ContentCache::load() {
  const int listFd = ::dup(dirFd_);
  DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (!d) {
    if (listFd >= 0) ::close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (auto* ent = ::readdir(d)) names.emplace_back(ent->d_name);
  ::closedir(d);

  struct Found {
    std::string key;
    ParsedRecord record;
    std::int64_t usedAt;
  };
  std::vector<Found> found;
  std::vector<std::string> stray;
  for (const auto& name : names) {
    if (name == "." || name == "..") continue;
    if (endsWith(name, kTempSuffix)) {
      stray.push_back(name);  // a record being written when the process ended
      continue;
    }
    if (!endsWith(name, kRecordSuffix)) continue;
    const std::string key = name.substr(0, name.size() - kRecordSuffix.size());
    auto text = readSmallFile(dirFd_, name);
    auto record = text ? parseRecord(*text) : std::nullopt;
    struct stat data {};
    bool usable = record && keyOf(record->path) == key && record->data.rfind(key + "-", 0) == 0 &&
                  ::fstatat(dirFd_, record->data.c_str(), &data, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(data.st_mode);
    if (usable && !record->ranges.empty()) usable = data.st_size >= record->ranges.rbegin()->second;
    if (!usable) {
      stray.push_back(name);  // its data file, if any, has no record left and goes below
      continue;
    }
    struct stat rec {};
    (void)::fstatat(dirFd_, name.c_str(), &rec, AT_SYMLINK_NOFOLLOW);
    found.push_back(
        {key, std::move(*record), static_cast<std::int64_t>(rec.st_mtim.tv_sec) * 1'000'000'000 + rec.st_mtim.tv_nsec});
  }
  // Data files without a record hold nothing that may be served.
  for (const auto& name : names) {
    if (!endsWith(name, kDataSuffix)) continue;
    const bool recorded =
        std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.record.data == name; });
    if (!recorded) stray.push_back(name);
  }
  for (const auto& name : stray) (void)::unlinkat(dirFd_, name.c_str(), 0);

  // Most recently recorded first, as the order of use they stand for.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.usedAt > b.usedAt; });
  std::lock_guard lk(mu_);
  for (auto& f : found) {
    Entry e;
    e.path = std::move(f.record.path);
    e.data = std::move(f.record.data);
    e.version = std::move(f.record.version);
    e.ranges = std::move(f.record.ranges);
    e.held = f.record.held;
    e.generation = ++generations_;
    lru_.push_back(f.key);
    e.lru = std::prev(lru_.end());
    used_ += e.held;
    entries_.emplace(f.key, std::move(e));
  }
  // A smaller size than the last run's: the least recently used go now.
  (void)makeRoomLocked(0, {});
}

ContentCache::Entry* ContentCache::entryLocked(const std::string& key, std::string_view path, const Version& version,
                                               bool create) {
  auto it = entries_.find(key);
  if (it != entries_.end() && (it->second.version != version || it->second.path != path)) {
    dropLocked(key);  // another version than the service lists now: never served again
    it = entries_.end();
  }
  if (it != entries_.end()) return &it->second;
  if (!create) return nullptr;
  Entry e;
  e.path = std::string(path);
  e.data = newDataName(key);
  e.version = version;
  e.generation = ++generations_;
  lru_.push_front(key);
  e.lru = lru_.begin();
  return &entries_.emplace(key, std::move(e)).first->second;
}

void ContentCache::dropLocked(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The record first: without it the data file is never served, also should the unlink of the
  // data be lost in a crash.
  (void)::unlinkat(dirFd_, recordName(key).c_str(), 0);
  (void)::unlinkat(dirFd_, it->second.data.c_str(), 0);
  used_ -= it->second.held + it->second.reserved;
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

void ContentCache::touchLocked(const std::string& key, Entry& e) {
  lru_.erase(e.lru);
  lru_.push_front(key);
  e.lru = lru_.begin();
}

bool ContentCache::makeRoomLocked(std::int64_t bytes, const std::string& keep) {
  if (bytes > maxBytes_) return false;
  if (used_ + bytes <= maxBytes_) return true;
  const auto evictable = [&](const std::string& key) {
    if (key == keep) return false;
    auto pin = pins_.find(key);
    return (pin == pins_.end() || pin->second == 0) && entries_.at(key).writers == 0;
  };
  // Nothing goes for bytes that would not fit once all that may go has gone.
  std::int64_t freeable = 0;
  for (const auto& key : lru_)
    if (evictable(key)) freeable += entries_.at(key).held + entries_.at(key).reserved;
  if (used_ - freeable + bytes > maxBytes_) return false;
  while (used_ + bytes > maxBytes_) {
    auto victim = std::find_if(lru_.rbegin(), lru_.rend(), evictable);
    if (victim == lru_.rend()) return false;  // the rest is open or being written: it stays
    dropLocked(std::string(*victim));
  }
  return true;
}

base::Result<bool> ContentCache::read(std::string_view path, const Version& version, std::int64_t offset, char* buf,
                                      size_t length) {
  const std::string key = keyOf(path);
  int fd = -1;
  {
    std::lock_guard lk(mu_);
    Entry* e = entryLocked(key, path, version, false);
    if (!e || !covers(e->ranges, offset, offset + static_cast<std::int64_t>(length))) return false;
    // Opened under the lock: an eviction after it leaves this descriptor's bytes in place.
    fd = ::openat(dirFd_, e->data.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      dropLocked(key);
      return false;
    }
    touchLocked(key, *e);
  }
  auto got = base::preadFull(fd, buf, length, static_cast<off_t>(offset));
  ::close(fd);
  if (!got) return base::fail(base::osError("read cached", std::string(path), got.error()));
  return *got == length;
}

bool ContentCache::holds(std::string_view path, const Version& version, std::int64_t offset, std::int64_t length) {
  const std::string key = keyOf(path);
  std::lock_guard lk(mu_);
  Entry* e = entryLocked(key, path, version, false);
  return e && covers(e->ranges, offset, offset + length);
}

void ContentCache::keep(std::string_view path, const Version& version, std::int64_t offset, std::string_view bytes) {
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (length == 0 || offset < 0 || offset + length > version.size || version.fsID == 0) return;
  const std::string key = keyOf(path);
  std::uint64_t generation = 0;
  int fd = -1;
  {
    std::lock_guard lk(mu_);
    Entry* e = entryLocked(key, path, version, true);
    if (covers(e->ranges, offset, offset + length)) {
      touchLocked(key, *e);
      return;
    }
    if (!makeRoomLocked(length, key)) {
      if (e->held == 0 && e->writers == 0) dropLocked(key);
      return;
    }
    fd = ::openat(dirFd_, e->data.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (e->held == 0 && e->writers == 0) dropLocked(key);
      return;
    }
    e->reserved += length;
    used_ += length;
    ++e->writers;
    generation = e->generation;
  }
  const bool written = base::pwriteAll(fd, bytes, static_cast<off_t>(offset)) == 0;
  ::close(fd);
  bool record = false;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation) return;  // dropped meanwhile
    Entry& e = it->second;
    --e.writers;
    e.reserved -= length;
    used_ -= length;
    if (!written) return;
    const std::int64_t added = addRange(e.ranges, offset, offset + length);
    e.held += added;
    e.unrecorded += added;
    used_ += added;
    // An open file's ranges are recorded when it is closed; the bytes of one that nobody holds
    // open, now.
    auto pin = pins_.find(key);
    record = e.unrecorded >= kRecordEvery || pin == pins_.end() || pin->second == 0;
  }
  if (record) persist(key);
}

namespace {
// Copies the first `size` bytes of `from` into `to` (shared extents where the file system
// makes them), reading and writing where it cannot; false on any failure or short source.
bool copyBytes(int from, int to, std::int64_t size) {
  off_t in = 0, out = 0;
  while (in < size) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(size - in), 0);
    if (n > 0) continue;
    if (n == 0) return false;  // the source ends early
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return false;
    std::string buf(std::size_t{1} << 20, '\0');
    while (in < size) {
      auto got =
          base::preadFull(from, buf.data(), static_cast<size_t>(std::min<std::int64_t>(size - in, buf.size())), in);
      if (!got || *got == 0) return false;
      if (base::pwriteAll(to, std::string_view(buf.data(), *got), out) != 0) return false;
      in += static_cast<off_t>(*got);
      out += static_cast<off_t>(*got);
    }
  }
  return true;
}
}  // namespace

void ContentCache::keepWhole(std::string_view path, const Version& version, int fd) {
  struct stat source {};
  if (version.size <= 0 || version.fsID == 0 || ::fstat(fd, &source) != 0 || source.st_size < version.size) return;
  const std::string key = keyOf(path);
  std::uint64_t generation = 0;
  std::int64_t wanted = 0;
  int dataFd = -1;
  {
    std::lock_guard lk(mu_);
    Entry* e = entryLocked(key, path, version, true);
    if (covers(e->ranges, 0, version.size)) {
      touchLocked(key, *e);
      return;
    }
    wanted = version.size - e->held;
    if (!makeRoomLocked(wanted, key)) {
      if (e->held == 0 && e->writers == 0) dropLocked(key);
      return;
    }
    dataFd = ::openat(dirFd_, e->data.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (dataFd < 0) {
      if (e->held == 0 && e->writers == 0) dropLocked(key);
      return;
    }
    e->reserved += wanted;
    used_ += wanted;
    ++e->writers;
    generation = e->generation;
  }
  const bool written = copyBytes(fd, dataFd, version.size);
  ::close(dataFd);
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation) return;  // dropped meanwhile
    Entry& e = it->second;
    --e.writers;
    e.reserved -= wanted;
    used_ -= wanted;
    if (!written) {
      if (e.held == 0 && e.writers == 0) dropLocked(key);
      return;
    }
    const std::int64_t added = addRange(e.ranges, 0, version.size);
    e.held += added;
    e.unrecorded += added;
    used_ += added;
  }
  // Recorded at once, pinned or not: these bytes cost an upload, not a read.
  persist(key);
}

void ContentCache::carryOver(std::string_view path, const Version& from, const Version& to) {
  if (to.fsID == 0 || to.size != from.size) return;
  const std::string key = keyOf(path);
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.path != path || it->second.version != from) return;
  Entry& e = it->second;
  e.version = to;  // a write of `from` under way writes the same bytes, and goes on
  // Ranges not recorded yet are recorded by the next persist, with the new version; those
  // recorded are on disk already and named again at once.
  if (e.unrecorded == 0) writeRecordLocked(key, e, e.ranges);
}

void ContentCache::persist(const std::string& key) {
  std::map<std::int64_t, std::int64_t> ranges;
  std::uint64_t generation = 0;
  std::int64_t snapshotHeld = 0;
  int fd = -1;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.unrecorded == 0) return;
    ranges = it->second.ranges;
    snapshotHeld = it->second.held;
    generation = it->second.generation;
    fd = ::openat(dirFd_, it->second.data.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
  }
  // Every range of the snapshot was written before it was taken: flushed now, before any
  // record names it.
  const bool synced = ::fdatasync(fd) == 0;
  ::close(fd);
  if (!synced) return;
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.generation != generation) return;
  writeRecordLocked(key, it->second, ranges);
  it->second.unrecorded = std::max<std::int64_t>(0, it->second.held - snapshotHeld);
}

void ContentCache::writeRecordLocked(const std::string& key, const Entry& e,
                                     const std::map<std::int64_t, std::int64_t>& ranges) {
  // Replaced by a rename, so that a reader finds the old record or the new one; one cut short
  // by a power cut fails its checksum and is dropped at the next start.
  const std::string temp = recordName(key) + std::string(kTempSuffix);
  const int fd = ::openat(dirFd_, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = base::writeAll(fd, recordText(e.path, e.data, e.version, ranges)) == 0;
  ::close(fd);
  if (!written || ::renameat(dirFd_, temp.c_str(), dirFd_, recordName(key).c_str()) != 0)
    (void)::unlinkat(dirFd_, temp.c_str(), 0);
}

void ContentCache::pin(std::string_view path) {
  std::lock_guard lk(mu_);
  ++pins_[keyOf(path)];
}

void ContentCache::unpin(std::string_view path) {
  const std::string key = keyOf(path);
  {
    std::lock_guard lk(mu_);
    auto it = pins_.find(key);
    if (it == pins_.end()) return;
    if (--it->second > 0) return;
    pins_.erase(it);
  }
  persist(key);  // the file was closed: what it read is recorded for the next mount
}

void ContentCache::flush() {
  std::vector<std::string> keys;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, e] : entries_)
      if (e.unrecorded > 0) keys.push_back(key);
  }
  for (const auto& key : keys) persist(key);
}

std::int64_t ContentCache::usedBytes() const {
  std::lock_guard lk(mu_);
  return used_;
}

std::size_t ContentCache::files() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace netdrift::cache
