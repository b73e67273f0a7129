/*
 * Keeps a tree of entries in memory, keyed by path, with file contents on disk once per MD5 and
 * counted by reference. New content is first staged, that is written to a temporary file while it
 * is hashed, and becomes a blob under mu_. Commits, links, moves and copies share one conflict
 * rule and update nodes_, byID_, the parents' child names, used_ and the blob counts together. An
 * upload starts from a list of part MD5s, gathers parts in a directory of its own and ends by
 * joining them into one staged blob. Methods ending in Locked expect the caller to hold mu_, and
 * open must come first.
 */
#include "emulator/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/digest.h"
#include "base/fd_io.h"
#include "base/path.h"

namespace netdrift::emulator {

namespace fs = std::filesystem;

namespace {

// How many leading bytes of a file the slice MD5 covers; linkStored compares it besides the full
// MD5.
constexpr size_t kSliceBytes = 256 * 1024;
constexpr size_t kCopyBuffer = 1 << 20;
// Unfinished uploads kept per path and in all. One per path would do for a client resuming, as
// the new upload takes over the old one's parts; a few more let uploads of one path from
// several clients at once run side by side.
constexpr size_t kUploadsPerPath = 4;
constexpr size_t kUploadsInAll = 256;

// Reads errno, so it must be called right after the failing call, before a close or other call can
// change it.
base::Error sysError(std::string_view what, const std::string& path) {
  return base::Error::make(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// The slash test keeps siblings apart: "/ab" is not below "/a", but "/a/b" is. A path is not below
// itself. Every other path is below the root, which is how copy comes to refuse the root as a
// source.
bool isBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return path != "/";
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::string joinChild(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The part size of a plan of `size` bytes in `count` parts, as the held parts' `lengths` (by
// part number) show it: the length of a part other than the last, or else what the last one's
// length leaves for the others. Nothing when that size does not give `count` parts.
std::optional<std::int64_t> impliedPartSize(std::int64_t size, size_t count,
                                            const std::map<int, std::int64_t>& lengths) {
  // Example with 10 MiB in 3 parts: a held part 0 of 4 MiB gives 4 MiB directly. If only part 2 is
  // held, with 2 MiB, the remaining 8 MiB split over 2 parts and give 4 MiB again.
  if (lengths.empty() || count == 0) return std::nullopt;
  std::int64_t partSize = 0;
  auto first = lengths.begin();
  // The map is ordered, so its first key is the lowest held part number; if that one is the last
  // part, no other part is held.
  if (static_cast<size_t>(first->first) + 1 < count) {
    partSize = first->second;
  } else if (count == 1) {
    partSize = size;
  } else {
    std::int64_t rest = size - first->second;
    if (rest <= 0 || rest % static_cast<std::int64_t>(count - 1) != 0) return std::nullopt;
    partSize = rest / static_cast<std::int64_t>(count - 1);
  }
  // Rounds up to count the parts: 10 MiB in parts of 4 MiB makes 3. Any other count means that the
  // held lengths do not fit this plan. A size of 0 ends here too, as partSize is then 0.
  if (partSize <= 0 || (size + partSize - 1) / partSize != static_cast<std::int64_t>(count)) return std::nullopt;
  return partSize;
}

// "a(1).txt", "a(2).txt", ...: the service's way out of a name clash when asked to keep both.
std::string numberedName(const std::string& name, int n, bool isDir) {
  // The number goes before the last extension only, so "a.tar.gz" becomes "a.tar(1).gz".
  // Directories and names whose only dot comes first take it at the end: "v1.2" as a directory
  // becomes "v1.2(1)", and ".profile" becomes ".profile(1)".
  size_t dot = isDir ? std::string::npos : name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{}({})", name, n);
  return fmt::format("{}({}){}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace

std::string baseName(const std::string& path) {
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A non-empty tmpPath_ means that this object still owns the file. Whoever renames the file away
// must clear the path, as commitFile and storePart do.
StagedBlob::~StagedBlob() {
  if (!tmpPath_.empty()) ::unlink(tmpPath_.c_str());
}

// The source's path is emptied explicitly, because a moved-from string has no promised value and
// two owners would unlink the same file.
StagedBlob::StagedBlob(StagedBlob&& o) noexcept
    : tmpPath_(std::exchange(o.tmpPath_, {})),
      md5_(std::move(o.md5_)),
      sliceMD5_(std::move(o.sliceMD5_)),
      size_(o.size_) {}

StagedBlob& StagedBlob::operator=(StagedBlob&& o) noexcept {
  if (this != &o) {
    // The file owned until now is dropped first, or nothing would remove it once its path is
    // overwritten.
    if (!tmpPath_.empty()) ::unlink(tmpPath_.c_str());
    tmpPath_ = std::exchange(o.tmpPath_, {});
    md5_ = std::move(o.md5_);
    sliceMD5_ = std::move(o.sliceMD5_);
    size_ = o.size_;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

// Removes the directory only when open made it itself; a directory named by the caller stays, with
// its contents.
Store::~Store() {
  if (ownsDataDir_ && !dataDir_.empty()) {
    std::error_code ec;
    fs::remove_all(dataDir_, ec);
  }
}

// Prepares the directories and, on first use, the root entry. An empty dataDir asks for a fresh
// temporary directory, which the destructor removes.
base::Status Store::open(const std::string& dataDir) {
  std::error_code ec;
  if (dataDir.empty()) {
    std::string tmpl = (fs::temp_directory_path(ec) / "netdrift-emulator-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
    if (!::mkdtemp(tmpl.data())) return base::fail(sysError("create data directory", tmpl));
    dataDir_ = tmpl;
    ownsDataDir_ = true;
  } else {
    dataDir_ = fs::absolute(dataDir, ec).string();
  }
  // The tree lives in memory only, so whatever an earlier run left here is unreachable.
  for (const char* sub : {"blobs", "uploads", "tmp", "spool"}) {
    fs::path p = fs::path(dataDir_) / sub;
    // Only these four subdirectories are emptied; other files in a directory named by the caller
    // are left alone.
    fs::remove_all(p, ec);
    fs::create_directories(p, ec);
    if (ec) return base::fail(fmt::format("create {}: {}", p.string(), ec.message()));
  }
  std::lock_guard lk(mu_);
  if (nodes_.empty()) {
    // The root is not entered in byID_, so no lookup by id finds it. Its presence in nodes_ is
    // what ends the recursion in ensureDirsLocked.
    Node root;
    root.entry.path = "/";
    root.entry.name = "/";
    root.entry.isDir = true;
    root.entry.serverCtime = root.entry.serverMtime = clock_.now();
    nodes_.emplace("/", std::move(root));
    nextFSID_ = 100000000000001;
  }
  return {};
}

void Store::setQuota(std::int64_t q) {
  std::lock_guard lk(mu_);
  quota_ = q;
}

void Store::setUploadTTL(std::chrono::seconds ttl) {
  std::lock_guard lk(mu_);
  // Negative lifetimes become 0, which expiredLocked reads as no expiry.
  uploadTTL_ = std::max<std::int64_t>(ttl.count(), 0);
}

std::int64_t Store::quota() const {
  std::lock_guard lk(mu_);
  return quota_;
}

std::int64_t Store::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

// The MD5 is the file name, so equal contents share one file and blobs_ counts its users.
std::string Store::blobPath(const std::string& md5) const { return dataDir_ + "/blobs/" + md5; }

// Temporary files lie under the data directory like the blobs and uploads, because rename cannot
// move a file across file systems.
std::string Store::tmpPath() const { return dataDir_ + "/tmp/" + base::randomHex(12); }

// Pulls data from read until it returns 0 and hashes it on the way to a temporary file. It takes
// no lock, so slow input does not hold up other calls. The result owns the file until it is
// committed or destroyed.
base::Result<StagedBlob> Store::stageFrom(const std::function<base::Result<size_t>(char*, size_t)>& read) {
  std::string path = tmpPath();
  // O_EXCL makes a name clash fail instead of writing into another stage's file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(sysError("create", path));
  StagedBlob staged(path, "", "", 0);  // removes the file on every failure below
  base::MD5 whole, slice;
  std::int64_t total = 0;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    auto n = read(buf.get(), kCopyBuffer);
    if (!n) {
      ::close(fd);
      return base::fail(n.error());
    }
    if (*n == 0) break;
    whole.update(buf.get(), *n);
    // Feeds the slice hash up to its limit and no further: a first chunk of 1 MiB gives it 256 KiB
    // and later chunks nothing. For content of 256 KiB or less both hashes come out equal.
    if (static_cast<size_t>(total) < kSliceBytes)
      slice.update(buf.get(), std::min(*n, kSliceBytes - static_cast<size_t>(total)));
    if (base::writeAll(fd, std::string_view(buf.get(), *n)) != 0) {
      // The error is built before the close, which could change errno.
      auto err = sysError("write", path);
      ::close(fd);
      return base::fail(err);
    }
    total += static_cast<std::int64_t>(*n);
  }
  // Some file systems report a failed write only at close, so its result counts here.
  if (::close(fd) != 0) return base::fail(sysError("close", path));
  staged.md5_ = whole.hex();
  staged.sliceMD5_ = slice.hex();
  staged.size_ = total;
  return staged;
}

base::Result<StagedBlob> Store::stageBytes(std::string_view data) {
  size_t pos = 0;
  return stageFrom([&](char* buf, size_t size) -> base::Result<size_t> {
    // Once all data is handed out n is 0, which stageFrom takes as the end.
    size_t n = std::min(size, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  });
}

base::Result<StagedBlob> Store::stageLocalFile(const std::string& path) { return stageFiles({path}); }

// Joins the files in the given order into one staged blob, as finishUpload needs for its parts.
// The reader keeps its file open between calls and moves on at its end.
base::Result<StagedBlob> Store::stageFiles(const std::vector<std::string>& paths) {
  size_t index = 0;
  int fd = -1;
  auto result = stageFrom([&](char* buf, size_t size) -> base::Result<size_t> {
    while (index < paths.size()) {
      if (fd < 0) {
        fd = ::open(paths[index].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return base::fail(sysError("open", paths[index]));
      }
      auto n = base::readSome(fd, buf, size);
      if (!n) return base::fail(sysError("read", paths[index]));
      // An empty file or the end of one must not return 0, as that would end the whole stage; the
      // loop goes on to the next path instead.
      if (*n > 0) return *n;
      ::close(fd);
      fd = -1;
      ++index;
    }
    return size_t{0};
  });
  // A file is still open here only when reading or writing failed midway.
  if (fd >= 0) ::close(fd);
  return result;
}

// Returns a copy, which stays valid after the lock is released and the entry changes.
std::optional<Entry> Store::stat(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.entry;
}

std::optional<Entry> Store::byID(std::int64_t fsID) const {
  std::lock_guard lk(mu_);
  auto it = byID_.find(fsID);
  if (it == byID_.end()) return std::nullopt;
  // byID_ holds paths, not entries, so each change of path must update it, or this lookup throws.
  return nodes_.at(it->second).entry;
}

Outcome<std::vector<Entry>> Store::list(const std::string& dir) const {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(dir);
  // A file gets the same answer as a missing path.
  if (it == nodes_.end() || !it->second.entry.isDir) return refuse(-9, "file does not exist");
  std::vector<Entry> dirs, files;
  for (const auto& name : it->second.children) {
    const Entry& e = nodes_.at(joinChild(dir, name)).entry;
    (e.isDir ? dirs : files).push_back(e);
  }
  // Directories come before files, each group in the order of the children.
  dirs.insert(dirs.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  return dirs;
}

// Creates the directory and whichever of its ancestors are missing, from the top down, by
// recursing until it meets an existing one. An existing directory is returned as it is; a file
// anywhere on the way refuses the call.
Outcome<Store::Node*> Store::ensureDirsLocked(const std::string& path) {
  auto it = nodes_.find(path);
  if (it != nodes_.end()) {
    if (!it->second.entry.isDir) return refuse(-8, "file already exists");
    return &it->second;
  }
  auto parent = ensureDirsLocked(base::parentDir(path));
  if (!parent) return tl::unexpected(parent.error());
  std::int64_t now = clock_.now();
  Node n;
  n.entry.fsID = nextFSID_++;
  n.entry.path = path;
  n.entry.name = baseName(path);
  n.entry.isDir = true;
  n.entry.category = 6;
  n.entry.serverCtime = n.entry.serverMtime = n.entry.localCtime = n.entry.localMtime = now;
  (*parent)->children.insert(n.entry.name);
  byID_[n.entry.fsID] = path;
  return &nodes_.emplace(path, std::move(n)).first->second;
}

// Decides where an entry bound for `path` goes when something is there already. Returns the
// path to use; `skip` tells the caller to leave things as they are, `existing` that the entry
// at `path` is to be answered as the result.
Outcome<std::string> Store::resolveConflictLocked(const std::string& path, OnConflict onConflict, bool isDir,
                                                  bool& skip, bool& existing) {
  // Both flags are reset first, so callers may read them after any return. At most one of them is
  // set.
  skip = existing = false;
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return path;
  switch (onConflict) {
    case OnConflict::Fail:
      return refuse(-8, "file already exists");
    case OnConflict::Skip:
      skip = true;
      return path;
    case OnConflict::ReturnExisting:
      // The entry counts as the wanted one only when its kind matches; a directory asked for where
      // a file lies is a clash.
      if (it->second.entry.isDir == isDir) {
        existing = true;
        return path;
      }
      return refuse(-8, "file already exists");
    case OnConflict::Overwrite:
      // A file never replaces a directory (nor the other way round): the service refuses.
      if (it->second.entry.isDir || isDir) return refuse(-8, "file already exists");
      // The old entry goes completely, its id included, so a file written over another gets a new
      // id.
      removeLocked(path);
      return path;
    case OnConflict::Rename:
      // Tries numbers from 1 until a name is free: with "/d/a.txt" and "/d/a(1).txt" taken, the
      // result is "/d/a(2).txt".
      for (int n = 1;; ++n) {
        std::string candidate = joinChild(base::parentDir(path), numberedName(baseName(path), n, isDir));
        if (!nodes_.count(candidate)) return candidate;
      }
  }
  return path;
}

Outcome<Entry> Store::makeDir(const std::string& path, OnConflict onConflict) {
  std::lock_guard lk(mu_);
  if (path == "/") return refuse(-8, "file already exists");
  // The parent is made first and the conflict rule applied to the last component alone, because
  // ensureDirsLocked by itself would accept an existing directory without a word.
  auto parent = ensureDirsLocked(base::parentDir(path));
  if (!parent) return tl::unexpected(parent.error());
  bool skip = false, existing = false;
  auto target = resolveConflictLocked(path, onConflict, true, skip, existing);
  if (!target) return tl::unexpected(target.error());
  if (skip || existing) return nodes_.at(*target).entry;
  auto made = ensureDirsLocked(*target);
  if (!made) return tl::unexpected(made.error());
  return (*made)->entry;
}

Entry Store::makeFileEntryLocked(const std::string& path, const std::string& md5, std::int64_t size,
                                 std::int64_t localCtime, std::int64_t localMtime) {
  std::int64_t now = clock_.now();
  Entry e;
  e.fsID = nextFSID_++;
  e.path = path;
  e.name = baseName(path);
  e.size = size;
  e.isDir = false;
  e.category = categoryOf(e.name);
  e.serverCtime = e.serverMtime = now;
  // A local time of 0 means that the client gave none, and the server's time is used.
  e.localCtime = localCtime ? localCtime : now;
  e.localMtime = localMtime ? localMtime : now;
  e.md5 = md5;
  return e;
}

// Adds a file that refers to a blob already in blobs_; at throws if it is not there. The new
// reference is taken before conflicts are resolved and must be given back on each way out that
// adds no file.
Outcome<Entry> Store::insertFileLocked(const std::string& path, const std::string& md5, std::int64_t size,
                                       OnConflict onConflict, std::int64_t localCtime, std::int64_t localMtime,
                                       bool checkQuota) {
  if (path == "/") return refuse(-8, "file already exists");
  if (checkQuota) {
    std::int64_t replaced = 0;
    auto it = nodes_.find(path);
    // Space freed by an overwrite counts in favour of the new file: with a quota of 100 and 90
    // used, replacing 30 bytes with 35 makes 95 and fits, whereas adding 35 would not.
    if (onConflict == OnConflict::Overwrite && it != nodes_.end() && !it->second.entry.isDir)
      replaced = it->second.entry.size;
    if (used_ - replaced + size > quota_) return refuse(-10, "quota exceeded");
  }
  // Held across the conflict resolution, which may drop the file that holds the blob now.
  blobs_.at(md5).refs++;
  auto parent = ensureDirsLocked(base::parentDir(path));
  if (!parent) {
    unrefBlobLocked(md5);
    return tl::unexpected(parent.error());
  }
  bool skip = false, existing = false;
  auto target = resolveConflictLocked(path, onConflict, false, skip, existing);
  // Skip and existing return the entry already at the path; as it does not use the new reference,
  // that reference is released.
  if (!target || skip || existing) {
    unrefBlobLocked(md5);
    if (!target) return tl::unexpected(target.error());
    return nodes_.at(*target).entry;
  }
  Node n;
  n.entry = makeFileEntryLocked(*target, md5, size, localCtime, localMtime);
  n.blob = md5;
  used_ += size;
  nodes_.at(base::parentDir(*target)).children.insert(n.entry.name);
  byID_[n.entry.fsID] = *target;
  return nodes_.emplace(*target, std::move(n)).first->second.entry;
}

Outcome<Entry> Store::commitFile(const std::string& path, StagedBlob blob, OnConflict onConflict,
                                 std::int64_t localCtime, std::int64_t localMtime, bool checkQuota) {
  std::lock_guard lk(mu_);
  // When the content is stored already, the staged file is not needed and its destructor unlinks
  // it; only the reference count grows.
  bool fresh = !blobs_.count(blob.md5());
  if (fresh) {
    if (::rename(blob.tmpPath_.c_str(), blobPath(blob.md5()).c_str()) != 0)
      return refuse(31023, fmt::format("store content: {}", std::strerror(errno)));
    // The file now belongs to blobs_. A path left here would make the destructor unlink a name
    // that is no longer the stage's.
    blob.tmpPath_.clear();
    // The count starts at 0 because insertFileLocked adds the reference of the new file.
    blobs_[blob.md5()] = Blob{blob.size(), blob.sliceMD5(), 0};
  }
  return insertFileLocked(path, blob.md5(), blob.size(), onConflict, localCtime, localMtime, checkQuota);
}

// Creates a file from content that is already held, without a transfer. An empty optional means
// that no such content is known and the client must upload it; a refusal inside the optional means
// that it is known but the file could not be made.
std::optional<Outcome<Entry>> Store::linkStored(const std::string& path, std::int64_t size, std::string_view md5,
                                                std::string_view sliceMD5, OnConflict onConflict,
                                                std::int64_t localCtime, std::int64_t localMtime) {
  std::lock_guard lk(mu_);
  // Size and both hashes must all agree with the blob, and empty files are never linked this way.
  auto it = blobs_.find(std::string(md5));
  if (it == blobs_.end() || it->second.size != size || it->second.sliceMD5 != sliceMD5 || size == 0)
    return std::nullopt;
  return insertFileLocked(path, it->first, size, onConflict, localCtime, localMtime, true);
}

// Gives back one reference; the last one takes the file on disk and the record with it.
void Store::unrefBlobLocked(const std::string& md5) {
  auto it = blobs_.find(md5);
  if (it == blobs_.end()) return;
  if (--it->second.refs > 0) return;
  ::unlink(blobPath(md5).c_str());
  blobs_.erase(it);
}

void Store::removeLocked(const std::string& path) {
  auto first = nodes_.find(path);
  if (first == nodes_.end()) return;
  // The parent's child names must go with the entry, as list looks up each name with at and would
  // throw on a stale one.
  nodes_.at(base::parentDir(path)).children.erase(baseName(path));
  auto last = std::next(first);
  std::string prefix = path == "/" ? "/" : path + "/";
  while (last != nodes_.end() && last->first.compare(0, prefix.size(), prefix) == 0) ++last;
  for (auto it = first; it != last; ++it) {
    byID_.erase(it->second.entry.fsID);
    if (!it->second.entry.isDir) {
      // Only files count towards used_ and hold a blob reference; directories have neither.
      used_ -= it->second.entry.size;
      unrefBlobLocked(it->second.blob);
    }
  }
  nodes_.erase(first, last);
}

Outcome<void> Store::remove(const std::string& path) {
  std::lock_guard lk(mu_);
  if (path == "/") return refuse(-7, "operation not permitted on the root");
  if (!nodes_.count(path)) return refuse(-9, "file does not exist");
  removeLocked(path);
  return {};
}

std::int64_t Store::subtreeSizeLocked(const std::string& path) const {
  std::int64_t total = 0;
  std::string prefix = path + "/";
  for (auto it = nodes_.find(path);
       it != nodes_.end() && (it->first == path || it->first.compare(0, prefix.size(), prefix) == 0); ++it)
    if (!it->second.entry.isDir) total += it->second.entry.size;
  return total;
}

// Returns the path actually used, which under Rename can differ from dst. No quota check is
// needed, as the bytes in use stay the same.
Outcome<std::string> Store::move(const std::string& src, const std::string& dst, OnConflict onConflict) {
  std::lock_guard lk(mu_);
  if (src == "/" || dst == "/") return refuse(-7, "operation not permitted on the root");
  auto srcIt = nodes_.find(src);
  if (srcIt == nodes_.end()) return refuse(-9, "file does not exist");
  bool isDir = srcIt->second.entry.isDir;
  // A directory moved below itself would lose its own parent: "/a" cannot go to "/a/b".
  if (dst == src || isBelow(dst, src)) return refuse(-7, "cannot move an entry into itself");
  auto parent = ensureDirsLocked(base::parentDir(dst));
  if (!parent) return tl::unexpected(parent.error());
  bool skip = false, existing = false;
  auto target = resolveConflictLocked(dst, onConflict, isDir, skip, existing);
  if (!target) return tl::unexpected(target.error());
  // The source stays where it is.
  if (skip) return dst;

  // Re-key the entry and everything below it; fs_ids stay, as on the service.
  std::vector<std::pair<std::string, Node>> moved;
  std::string prefix = src + "/";
  auto it = nodes_.find(src);
  while (it != nodes_.end() && (it->first == src || it->first.compare(0, prefix.size(), prefix) == 0)) {
    // Swaps the leading path only: moving "/a" to "/x" turns "/a/b.txt" into "/x/b.txt". The nodes
    // are set aside first and inserted later, so this loop never meets an entry under its new
    // path.
    moved.emplace_back(*target + it->first.substr(src.size()), std::move(it->second));
    it = nodes_.erase(it);
  }
  nodes_.at(base::parentDir(src)).children.erase(baseName(src));
  std::int64_t now = clock_.now();
  for (auto& [path, node] : moved) {
    node.entry.path = path;
    node.entry.name = baseName(path);
    byID_[node.entry.fsID] = path;
    // Only the moved entry itself gets a new time; the entries below it keep theirs.
    if (path == *target) node.entry.serverMtime = now;
    nodes_.emplace(path, std::move(node));
  }
  nodes_.at(base::parentDir(*target)).children.insert(baseName(*target));
  return *target;
}

// Copies entries but no bytes: the new files refer to the same blobs. Their sizes still count
// against the quota in full, which is checked before a directory is created or an old entry
// removed.
Outcome<std::string> Store::copy(const std::string& src, const std::string& dst, OnConflict onConflict) {
  std::lock_guard lk(mu_);
  if (dst == "/") return refuse(-7, "operation not permitted on the root");
  auto srcIt = nodes_.find(src);
  if (srcIt == nodes_.end()) return refuse(-9, "file does not exist");
  bool isDir = srcIt->second.entry.isDir;
  if (dst == src || isBelow(dst, src)) return refuse(-7, "cannot copy an entry into itself");
  if (used_ + subtreeSizeLocked(src) > quota_) return refuse(-10, "quota exceeded");
  auto parent = ensureDirsLocked(base::parentDir(dst));
  if (!parent) return tl::unexpected(parent.error());
  bool skip = false, existing = false;
  auto target = resolveConflictLocked(dst, onConflict, isDir, skip, existing);
  if (!target) return tl::unexpected(target.error());
  if (skip) return dst;

  std::vector<std::pair<std::string, Node>> copies;
  std::string prefix = src + "/";
  for (auto it = nodes_.find(src);
       it != nodes_.end() && (it->first == src || it->first.compare(0, prefix.size(), prefix) == 0); ++it)
    copies.emplace_back(*target + it->first.substr(src.size()), it->second);
  std::int64_t now = clock_.now();
  for (auto& [path, node] : copies) {
    // Each copy is an entry of its own with a new id, unlike in move, and both server times start
    // afresh.
    node.entry.fsID = nextFSID_++;
    node.entry.path = path;
    node.entry.name = baseName(path);
    node.entry.serverCtime = node.entry.serverMtime = now;
    if (!node.entry.isDir) {
      // Without this extra reference, removing either the source or the copy would delete the
      // content of both.
      blobs_.at(node.blob).refs++;
      used_ += node.entry.size;
    }
    byID_[node.entry.fsID] = path;
    nodes_.emplace(path, std::move(node));
  }
  nodes_.at(base::parentDir(*target)).children.insert(baseName(*target));
  return *target;
}

Outcome<std::unique_ptr<OpenFile>> Store::openFile(std::int64_t fsID) const {
  std::lock_guard lk(mu_);
  auto it = byID_.find(fsID);
  if (it == byID_.end()) return refuse(31066, "file does not exist");
  const Node& n = nodes_.at(it->second);
  if (n.entry.isDir) return refuse(31066, "not a file");
  auto f = std::make_unique<OpenFile>();
  f->entry = n.entry;
  // Opened under the lock, so the blob cannot be removed between lookup and open. Afterwards the
  // descriptor keeps the content readable even if the file is deleted from the tree.
  f->fd = ::open(blobPath(n.blob).c_str(), O_RDONLY | O_CLOEXEC);
  if (f->fd < 0) return refuse(31023, fmt::format("open content: {}", std::strerror(errno)));
  return f;
}

std::string Store::uploadDir(const std::string& uploadID) const { return dataDir_ + "/uploads/" + uploadID; }

// Registers an upload and returns its id with the part numbers still to be sent. Parts that
// earlier uploads of the same path and size hold with the planned MD5s are taken over, so a client
// that starts again sends only the rest.
Store::Begun Store::beginUpload(const std::string& path, std::int64_t size, const std::vector<std::string>& blockList) {
  Begun begun{"N1-" + base::randomHex(16), {}};
  std::string dir = uploadDir(begun.uploadID);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::vector<std::string> dropped;
  {
    std::lock_guard lk(mu_);
    // Expired uploads go first, so their parts are not offered to the new plan.
    dropped = dropExpiredUploadsLocked();
    // The parts this plan could use, the latest upload's first.
    std::vector<const Upload*> earlier;
    for (const auto& [id, up] : uploads_)
      if (up.path == path && up.size == size) earlier.push_back(&up);
    std::sort(earlier.begin(), earlier.end(), [](const Upload* a, const Upload* b) { return a->order > b->order; });
    std::map<int, const Part*> held;
    for (const Upload* up : earlier)
      for (const auto& [seq, part] : up->parts)
        if (static_cast<size_t>(seq) < blockList.size() && part.md5 == blockList[static_cast<size_t>(seq)])
          held.emplace(seq, &part);
    std::map<int, std::int64_t> lengths;
    for (const auto& [seq, part] : held) lengths.emplace(seq, part->size);
    auto partSize = impliedPartSize(size, blockList.size(), lengths);

    Upload up{path, size, {}, false, nextUploadOrder_++, clock_.now()};
    const auto count = static_cast<std::int64_t>(blockList.size());
    for (const auto& [seq, part] : held) {
      if (!partSize) break;
      // Every part but the last has the full part size; the last has what remains. For 10 MiB in 3
      // parts of 4 MiB that is 10 - 2 * 4 = 2 MiB. A held part of another length is not reused.
      std::int64_t length = seq + 1 < count ? *partSize : size - (count - 1) * *partSize;
      if (part->size != length) continue;
      // A link of its own, so that each upload can drop its parts without the other noticing.
      std::string file = fmt::format("{}/{}", dir, seq);
      // If the link fails the part is simply not recorded, and the loop below asks the client for
      // it.
      if (::link(part->file.c_str(), file.c_str()) == 0) up.parts.emplace(seq, Part{part->md5, part->size, file});
    }
    for (int seq = 0; seq < static_cast<int>(blockList.size()); ++seq)
      if (!up.parts.count(seq)) begun.wanted.push_back(seq);
    uploads_.emplace(begun.uploadID, std::move(up));
    auto surplus = dropSurplusUploadsLocked(path, begun.uploadID);
    dropped.insert(dropped.end(), surplus.begin(), surplus.end());
  }
  // The records are gone already, so nobody can reach these directories through an id, and the
  // slow deletion runs without the lock.
  for (const auto& d : dropped) fs::remove_all(d, ec);
  return begun;
}

bool Store::expiredLocked(const Upload& up) const {
  // A TTL of 0 turns expiry off, and an upload being finished does not expire, since its files are
  // in use. With a TTL of 60 an upload begun at 1000 is expired from 1060 on.
  return uploadTTL_ > 0 && !up.finishing && clock_.now() - up.begunAt >= uploadTTL_;
}

std::vector<std::string> Store::dropExpiredUploadsLocked() {
  std::vector<std::string> dirs;
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (!expiredLocked(it->second)) {
      ++it;
      continue;
    }
    dirs.push_back(uploadDir(it->first));
    it = uploads_.erase(it);
  }
  return dirs;
}

// Forgets the oldest uploads beyond the limits and returns their directories for the caller to
// delete. A fifth upload of one path pushes out the first. The one named by keep and those being
// finished are spared, so the limits can be exceeded while these remain.
std::vector<std::string> Store::dropSurplusUploadsLocked(const std::string& path, const std::string& keep) {
  std::vector<std::string> dirs;
  auto dropOldest = [&](bool samePathOnly) {
    auto oldest = uploads_.end();
    for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
      if (it->first == keep || it->second.finishing || (samePathOnly && it->second.path != path)) continue;
      if (oldest == uploads_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    // Returning false when nothing may be dropped ends the loops below, which would otherwise
    // never stop.
    if (oldest == uploads_.end()) return false;
    dirs.push_back(uploadDir(oldest->first));
    uploads_.erase(oldest);
    return true;
  };
  auto ofPath = [&] {
    return static_cast<size_t>(
        std::count_if(uploads_.begin(), uploads_.end(), [&](const auto& kv) { return kv.second.path == path; }));
  };
  while (ofPath() > kUploadsPerPath && dropOldest(true)) continue;
  while (uploads_.size() > kUploadsInAll && dropOldest(false)) continue;
  return dirs;
}

Outcome<std::string> Store::putPart(const std::string& uploadID, const std::string& path, int partSeq,
                                    std::string_view data) {
  size_t pos = 0;
  return storePart(uploadID, path, partSeq, [&](char* buf, size_t size) -> base::Result<size_t> {
    size_t n = std::min(size, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  });
}

Outcome<std::string> Store::putPart(const std::string& uploadID, const std::string& path, int partSeq, int fd,
                                    std::uint64_t offset, std::uint64_t length) {
  std::uint64_t done = 0;
  return storePart(uploadID, path, partSeq, [&](char* buf, size_t size) -> base::Result<size_t> {
    // Never asks beyond the part, as the bytes after it in the file are the rest of the request
    // body.
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(size, length - done));
    if (want == 0) return size_t{0};
    auto n = base::preadSome(fd, buf, want, static_cast<off_t>(offset + done));
    if (!n) return base::fail(fmt::format("read part: {}", std::strerror(n.error())));
    // The file ending early is an error; returning 0 here would store a short part as if it were
    // complete.
    if (*n == 0) return base::fail("read part: the body ends before the part does");
    done += *n;
    return *n;
  });
}

// Checks the upload, stages the data without the lock, then locks again to put the part in place.
// The early check spares a transfer for an id that is not usable.
Outcome<std::string> Store::storePart(const std::string& uploadID, const std::string& path, int partSeq,
                                      const std::function<base::Result<size_t>(char*, size_t)>& read) {
  {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(uploadID);
    if (it == uploads_.end() || expiredLocked(it->second)) return refuse(31363, "upload id does not exist");
    if (it->second.path != path) return refuse(31363, "upload id belongs to another path");
  }
  // Written under a name of its own and renamed into place under the lock, so that a part sent
  // twice at once never leaves a mixture, nor a record whose MD5 is not that of the file.
  auto staged = stageFrom(read);
  if (!staged) return refuse(31023, fmt::format("store part: {}", staged.error().message()));
  std::string file = fmt::format("{}/{}", uploadDir(uploadID), partSeq);
  std::lock_guard lk(mu_);
  // Looked up again, because the upload may have been dropped or its finishing begun while the
  // data came in.
  auto it = uploads_.find(uploadID);
  if (it == uploads_.end()) return refuse(31363, "upload id does not exist");
  if (it->second.finishing) return refuse(31363, "upload is being created");
  // A part sent again replaces the earlier one. The rename swaps the name only, so another upload
  // that holds a link to the old file keeps its content.
  if (::rename(staged->tmpPath_.c_str(), file.c_str()) != 0)
    return refuse(31023, fmt::format("store part: {}", std::strerror(errno)));
  staged->tmpPath_.clear();
  it->second.parts[partSeq] = Part{staged->md5(), staged->size(), file};
  return staged->md5();
}

// Works in three steps: check the parts and mark the upload under the lock, join the files without
// it, then lock again to drop the upload or release it. commitFile takes mu_ itself, so it runs
// between the two locked sections.
Outcome<Entry> Store::finishUpload(const std::string& uploadID, const std::string& path, std::int64_t size,
                                   const std::vector<std::string>& blockList, OnConflict onConflict,
                                   std::int64_t localCtime, std::int64_t localMtime) {
  std::vector<std::string> files;
  {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(uploadID);
    if (it == uploads_.end() || expiredLocked(it->second))
      return refuse(31363, "block miss in superfile2: unknown upload id");
    Upload& up = it->second;
    if (up.path != path) return refuse(31363, "block miss in superfile2: upload id belongs to another path");
    if (up.finishing) return refuse(31363, "block miss in superfile2: upload is being created");
    std::int64_t total = 0;
    for (size_t i = 0; i < blockList.size(); ++i) {
      auto p = up.parts.find(static_cast<int>(i));
      // The list's position is the part number, and each part must carry the MD5 listed there;
      // parts beyond the list are ignored.
      if (p == up.parts.end() || p->second.md5 != blockList[i])
        return refuse(31363, fmt::format("block miss in superfile2: part {}", i));
      // The minimum applies only when more parts follow; a file sent as a single part may be
      // smaller.
      if (i == 0 && blockList.size() > 1 && p->second.size < (4 << 20))
        return refuse(31299, "first part is smaller than 4 MiB");
      total += p->second.size;
      files.push_back(p->second.file);
    }
    if (blockList.empty() || total != size) return refuse(2, fmt::format("parts hold {} bytes, not {}", total, size));
    // From here storePart refuses new parts, a second finish is refused and neither kind of
    // cleanup takes the upload, so the collected files stay as checked while they are joined.
    up.finishing = true;
  }
  auto staged = stageFiles(files);
  // Starts as the refusal for a failed join; a successful one replaces it with the outcome of the
  // commit.
  Outcome<Entry> result = refuse(31023, staged ? "" : staged.error().message());
  if (staged) result = commitFile(path, std::move(*staged), onConflict, localCtime, localMtime, true);
  std::lock_guard lk(mu_);
  auto it = uploads_.find(uploadID);
  if (it != uploads_.end()) {
    if (result) {
      std::error_code ec;
      fs::remove_all(uploadDir(uploadID), ec);
      uploads_.erase(it);
    } else {
      // After a failure such as an exceeded quota the parts are kept, so the client can finish
      // again under the same id without sending them anew.
      it->second.finishing = false;
    }
  }
  return result;
}

}  // namespace netdrift::emulator
