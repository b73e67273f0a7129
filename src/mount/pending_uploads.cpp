/*
 * Keeps a durable queue of uploads in one directory, where each entry is a content file and a
 * small text record sharing an id. Opening the queue takes an exclusive lock on the directory, and
 * the object carries that lock with it. A put copies the bytes into a temporary file, commits it
 * under its final name and only then writes the record, so the record is what makes an entry
 * count. Loading reads the directory back, drops leftovers of interrupted puts and returns the
 * entries in id order.
 */
#include "mount/pending_uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/fd_io.h"
#include "base/path.h"
#include "base/user_dirs.h"

namespace netdrift::mount {

namespace {

constexpr std::string_view kDataSuffix = ".data";
constexpr std::string_view kRecordSuffix = ".entry";
constexpr std::string_view kRecordHead = "netdrift pending upload\n";
constexpr size_t kRecordLimit = 64 << 10;
constexpr size_t kCopyChunk = 1 << 20;

// Ids sort in the order they were made: the time in nanoseconds, then a random part that
// keeps two made at the same moment apart.
std::string newID() {
  // The hexadecimal is zero-padded to 16 digits so that comparing ids as text agrees with
  // comparing their times, which the sort in load() relies on.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return fmt::format("{:016x}-{}", nanos, base::randomHex(4));
}

// The path comes last and has no newline after it: the parser takes everything that remains as the
// path, so a path that itself contains a newline survives the round trip.
std::string recordText(const PendingEntry& e) {
  // An id of 0 is written as "opened new", while id 42 with checksum "ab" becomes "opened 42 ab".
  const std::string opened = e.openedFsid == 0 ? "new" : fmt::format("{} {}", e.openedFsid, e.openedMD5);
  return fmt::format("{}mtime {} {}\nopened {}\npath {}", kRecordHead, e.mtimeSeconds, e.mtimeNanoseconds, opened,
                     e.remotePath);
}

// The next line of `rest` without its newline, taken off `rest`; none at the end.
std::optional<std::string_view> takeLine(std::string_view& rest) {
  const auto nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  return line;
}

std::optional<PendingEntry> parseRecord(std::string_view text) {
  if (!text.starts_with(kRecordHead)) return std::nullopt;
  text.remove_prefix(kRecordHead.size());
  PendingEntry e;
  auto mtime = takeLine(text);
  auto opened = takeLine(text);
  if (!mtime || !opened || !mtime->starts_with("mtime ") || !opened->starts_with("opened ")) return std::nullopt;
  if (std::sscanf(std::string(mtime->substr(6)).c_str(), "%ld %d", &e.mtimeSeconds, &e.mtimeNanoseconds) != 2)
    return std::nullopt;
  const std::string version(opened->substr(7));
  // For "new" the fields keep their defaults, so openedFsid stays 0. The other form must not yield
  // 0, which is also what strtoll returns for text that is not a number; such a record is
  // rejected.
  if (version != "new") {
    const auto space = version.find(' ');
    if (space == std::string::npos) return std::nullopt;
    e.openedFsid = std::strtoll(version.substr(0, space).c_str(), nullptr, 10);
    e.openedMD5 = version.substr(space + 1);
    if (e.openedFsid == 0) return std::nullopt;
  }
  // The match includes the slash, so a relative or empty path is rejected, but only the 5
  // characters of "path " are cut off and the slash stays in the result.
  if (!text.starts_with("path /")) return std::nullopt;
  e.remotePath = std::string(text.substr(5));
  return e;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has a record's name, and O_NOFOLLOW
  // makes it fail on a symbolic link. The type and size are then checked on the descriptor itself,
  // so they describe the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kRecordLimit)) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    auto n = base::preadFull(fd, bytes.data(), bytes.size(), 0);
    if (n) {
      bytes.resize(*n);
      text = std::move(bytes);
    }
  }
  ::close(fd);
  return text;
}

// Copies the first `size` bytes of `from` into `to`.
base::Status copyContent(int from, std::int64_t size, int to, const std::string& toPath) {
  std::string buf(kCopyChunk, '\0');
  // A size of 2.5 MiB takes three rounds of 1, 1 and 0.5 MiB; a size of 0 takes none and succeeds
  // with empty content.
  for (std::int64_t at = 0; at < size;) {
    const auto want = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kCopyChunk), size - at));
    auto got = base::preadFull(from, buf.data(), want, static_cast<off_t>(at));
    if (!got) return base::fail(base::osError("read the content for", toPath, got.error()));
    // Reading nothing before `size` is reached means the source is shorter than promised. Without
    // this check `at` would stop advancing and the loop would never end.
    if (*got == 0)
      return base::fail(fmt::format("copy into {}: the content ended at {} bytes of {}", toPath, at, size));
    if (int err = base::writeAll(to, std::string_view(buf.data(), *got)))
      return base::fail(base::osError("write", toPath, err));
    at += static_cast<std::int64_t>(*got);
  }
  return {};
}

}  // namespace

base::Result<PendingUploads> PendingUploads::open(const std::string& dir) {
  if (auto made = base::makeDirectories(dir, 0700); !made)
    return base::fail(base::wrap("make the upload queue", made.error()));
  const std::string lockPath = base::joinPath(dir, "lock");
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(base::osError("open", lockPath, errno));
  // LOCK_NB makes a held lock fail at once instead of waiting for the other holder to finish.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::fail(fmt::format("upload queue {}: in use by another mount", dir));
    return base::fail(base::osError("lock", lockPath, err));
  }
  // Copies of the queue object share this descriptor, and the last one to go closes it, which
  // releases the lock.
  auto lock = std::shared_ptr<const int>(new int(fd), [](const int* held) {
    ::close(*held);
    delete held;
  });
  return PendingUploads(dir, std::move(lock));
}

std::string PendingUploads::contentPath(const std::string& id) const {
  return base::joinPath(dir_, id + std::string(kDataSuffix));
}

std::string PendingUploads::recordPath(const std::string& id) const {
  return base::joinPath(dir_, id + std::string(kRecordSuffix));
}

base::Status PendingUploads::put(PendingEntry& entry, int fd, std::int64_t size) {
  // The new id is stored in the caller's entry, even if a later step fails, so putting the same
  // entry again reuses it.
  if (entry.id.empty()) entry.id = newID();
  // The prefix yields names containing ".data-", the pattern by which load() recognises leftovers.
  auto content = base::AtomicFile::create(dir_, entry.id + std::string(kDataSuffix) + "-");
  if (!content) return base::fail(base::wrap("queue the upload", content.error()));
  if (auto copied = copyContent(fd, size, content->fd(), content->path()); !copied)
    return base::fail(base::wrap("queue the upload", copied.error()));
  const timespec times[2] = {{entry.mtimeSeconds, entry.mtimeNanoseconds},
                             {entry.mtimeSeconds, entry.mtimeNanoseconds}};
  (void)::futimens(content->fd(), times);  // for whoever looks into the folder; the record rules
  // Must come before update(): a crash between the two leaves content without a record, which
  // load() deletes, rather than a record without content.
  if (auto st = content->commit(contentPath(entry.id)); !st)
    return base::fail(base::wrap("queue the upload", st.error()));
  return update(entry);
}

base::Status PendingUploads::update(const PendingEntry& entry) {
  auto file = base::AtomicFile::create(dir_, entry.id + std::string(kRecordSuffix) + "-");
  if (!file) return base::fail(base::wrap("write the upload's record", file.error()));
  if (int err = base::writeAll(file->fd(), recordText(entry)))
    return base::fail(base::osError("write", file->path(), err));
  if (auto st = file->commit(recordPath(entry.id)); !st)
    return base::fail(base::wrap("write the upload's record", st.error()));
  return {};
}

// Failures are not reported, and an id with no files is simply a no-op apart from the directory
// sync.
void PendingUploads::remove(const std::string& id) {
  ::unlink(recordPath(id).c_str());
  ::unlink(contentPath(id).c_str());
  if (const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);  // a removal lost to a crash would send the upload again
    ::close(dir);
  }
}

// Must not overlap a put() on the same queue: it deletes temporary files and content that has no
// record yet, and the directory lock only keeps other mounts out. A directory that can't be opened
// gives an empty list.
std::vector<PendingEntry> PendingUploads::load() {
  std::vector<std::string> records, contents;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.ends_with(kRecordSuffix)) records.emplace_back(name.substr(0, name.size() - kRecordSuffix.size()));
      if (name.ends_with(kDataSuffix)) contents.emplace_back(name.substr(0, name.size() - kDataSuffix.size()));
      // A put cut short by a crash: its temporary file, which no record names. The folder's
      // lock says no other mount is writing one now.
      if (name.find(".data-") != std::string_view::npos || name.find(".entry-") != std::string_view::npos)
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
  }
  // Gives the result its order and is also required by the binary search below.
  std::sort(records.begin(), records.end());
  std::vector<PendingEntry> out;
  for (const auto& id : records) {
    auto text = readSmallFile(recordPath(id));
    auto entry = text ? parseRecord(*text) : std::nullopt;
    struct stat st {};
    // A record is written only after its content is in place: one without it, or unreadable,
    // is left where it is for whoever looks.
    if (!entry || ::stat(contentPath(id).c_str(), &st) != 0) continue;
    // The record's text doesn't hold the id; it comes from the file name alone.
    entry->id = id;
    out.push_back(std::move(*entry));
  }
  // The lookup is against every record name found, not just the entries returned, so content
  // beside an unreadable record is kept.
  for (const auto& id : contents)
    if (!std::binary_search(records.begin(), records.end(), id)) ::unlink(contentPath(id).c_str());
  return out;
}

}  // namespace netdrift::mount
