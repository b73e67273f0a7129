// A seeded random sequence of file operations applied side by side to the mount and to a local
// directory, comparing results, error numbers, listings, sizes and contents after every
// operation. A mismatch reports the seed and a shortened sequence that still shows it.
//
// NETDRIFT_DIFF_SEED picks one seed (default: a fixed few), NETDRIFT_DIFF_OPS the length of each
// sequence (default 60): for example NETDRIFT_DIFF_OPS=2000 NETDRIFT_DIFF_SEED=$RANDOM by hand.
//
// The model holds to what the mount promises: whole files uploaded at each close, so a file is
// never closed empty (new files get data, truncation keeps at least one byte); sizes are taken
// once the file is closed; size changes go through an open file, not through a path.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/mount_fixture.h"

using netdrift::testing::E2EMount;
using netdrift::testing::readFile;
namespace fs = std::filesystem;

namespace {

enum class Kind { Create, WriteAt, Append, Truncate, Rename, Remove, Mkdir, Rmdir, Read };

struct Op {
  Kind kind;
  std::string a, b;  // paths below the run's directory
  std::int64_t off = 0, len = 0;
  std::string data;

  std::string text() const {
    switch (kind) {
      case Kind::Create:
        return fmt::format("create {} with {} bytes", a, data.size());
      case Kind::WriteAt:
        return fmt::format("write {} bytes into {} at {}", data.size(), a, off);
      case Kind::Append:
        return fmt::format("append {} bytes to {}", data.size(), a);
      case Kind::Truncate:
        return fmt::format("truncate {} to {} through an open file", a, len);
      case Kind::Rename:
        return fmt::format("rename {} to {}", a, b);
      case Kind::Remove:
        return fmt::format("unlink {}", a);
      case Kind::Mkdir:
        return fmt::format("mkdir {}", a);
      case Kind::Rmdir:
        return fmt::format("rmdir {}", a);
      case Kind::Read:
        return fmt::format("read {} bytes of {} at {}", len, a, off);
    }
    return "?";
  }
};

// What one operation did: the first failing step with its error number, and the bytes read.
struct Outcome {
  std::string failed;  // "" for success, else "open: ENOENT" and the like
  std::string data;
  bool operator==(const Outcome&) const = default;
  std::string text() const {
    return (failed.empty() ? std::string("ok") : failed) +
           (data.empty() ? "" : fmt::format(", read {} bytes", data.size()));
  }
};

std::string errName(int e) {
  switch (e) {
    case ENOENT:
      return "ENOENT";
    case EEXIST:
      return "EEXIST";
    case EISDIR:
      return "EISDIR";
    case ENOTDIR:
      return "ENOTDIR";
    case ENOTEMPTY:
      return "ENOTEMPTY";
    case EINVAL:
      return "EINVAL";
    case EBUSY:
      return "EBUSY";
    case EIO:
      return "EIO";
    case EBADF:
      return "EBADF";
    case EROFS:
      return "EROFS";
    case ENOTCONN:
      return "ENOTCONN";
    default:
      return fmt::format("errno {} ({})", e, std::strerror(e));
  }
}

Outcome failure(const char* step) { return Outcome{std::string(step) + ": " + errName(errno), ""}; }

bool writeAll(int fd, const std::string& data, std::int64_t off, bool positional) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = positional ? ::pwrite(fd, data.data() + done, data.size() - done, off + static_cast<off_t>(done))
                           : ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Runs a write: opens with `flags`, does `body`, closes; the close's failure counts as well,
// since that is where the mount uploads.
template <class Body>
Outcome withWriteOpen(const fs::path& p, int flags, Body body) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return failure("open");
  Outcome out;
  if (!body(fd)) out = failure("write");
  if (::close(fd) != 0 && out.failed.empty()) out = failure("close");
  return out;
}

Outcome apply(const fs::path& root, const Op& op) {
  const fs::path a = root / op.a;
  switch (op.kind) {
    case Kind::Create:
      return withWriteOpen(a, O_WRONLY | O_CREAT | O_TRUNC, [&](int fd) { return writeAll(fd, op.data, 0, true); });
    case Kind::WriteAt:
      return withWriteOpen(a, O_WRONLY, [&](int fd) { return writeAll(fd, op.data, op.off, true); });
    case Kind::Append:
      return withWriteOpen(a, O_WRONLY | O_APPEND, [&](int fd) { return writeAll(fd, op.data, 0, false); });
    case Kind::Truncate:
      return withWriteOpen(a, O_WRONLY, [&](int fd) { return ::ftruncate(fd, op.len) == 0; });
    case Kind::Rename:
      return ::rename(a.c_str(), (root / op.b).c_str()) == 0 ? Outcome{} : failure("rename");
    case Kind::Remove:
      return ::unlink(a.c_str()) == 0 ? Outcome{} : failure("unlink");
    case Kind::Mkdir:
      return ::mkdir(a.c_str(), 0755) == 0 ? Outcome{} : failure("mkdir");
    case Kind::Rmdir:
      return ::rmdir(a.c_str()) == 0 ? Outcome{} : failure("rmdir");
    case Kind::Read: {
      int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return failure("open");
      Outcome out;
      std::string buf(static_cast<std::size_t>(op.len), '\0');
      std::size_t got = 0;
      while (got < buf.size()) {
        ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, op.off + static_cast<off_t>(got));
        if (n < 0) {
          out = failure("read");
          break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      buf.resize(got);
      out.data = std::move(buf);
      ::close(fd);
      return out;
    }
  }
  return {};
}

// Every entry below `root` as "dir/" or "file size=N" (the size that stat reports), and each
// file's content as read back.
struct Snapshot {
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> contents;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& root) {
  Snapshot s;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      s.lines.push_back(rel + " stat: " + errName(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      s.lines.push_back(rel + "/");
    } else {
      s.lines.push_back(fmt::format("{} size={}", rel, st.st_size));
      s.contents.emplace_back(rel, readFile(it->path()));
    }
  }
  if (ec) s.lines.push_back("walk: " + ec.message());
  std::sort(s.lines.begin(), s.lines.end());
  std::sort(s.contents.begin(), s.contents.end());
  return s;
}

std::string differences(const Snapshot& mount, const Snapshot& ref) {
  std::string out;
  for (const auto& l : mount.lines)
    if (std::find(ref.lines.begin(), ref.lines.end(), l) == ref.lines.end()) out += "  only on the mount: " + l + "\n";
  for (const auto& l : ref.lines)
    if (std::find(mount.lines.begin(), mount.lines.end(), l) == mount.lines.end())
      out += "  only locally:      " + l + "\n";
  for (const auto& file : mount.contents) {
    const std::string& content = file.second;
    auto it =
        std::find_if(ref.contents.begin(), ref.contents.end(), [&](const auto& c) { return c.first == file.first; });
    if (it != ref.contents.end() && it->second != content) {
      std::size_t at = 0;
      while (at < content.size() && at < it->second.size() && content[at] == it->second[at]) ++at;
      out += fmt::format("  content of {} differs from byte {} (mount {} bytes, local {} bytes)\n", file.first, at,
                         content.size(), it->second.size());
    }
  }
  return out;
}

const char* const kNames[] = {"x", "y", "z", "a", "c"};
const char* const kParents[] = {"", "a", "b", "a/c", "x/y"};

// Chooses the next operation from the local side's current state: mostly on entries that
// exist, sometimes on any name of a small pool so that collisions and errors come up too.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  Op next(const fs::path& refRoot) {
    std::vector<std::string> files, dirs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(refRoot, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      (it->is_directory() ? dirs : files).push_back(fs::relative(it->path(), refRoot).string());
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());

    Op op{};
    int roll = pick(100);
    if (roll < 18)
      op.kind = Kind::Create;
    else if (roll < 32)
      op.kind = Kind::WriteAt;
    else if (roll < 42)
      op.kind = Kind::Append;
    else if (roll < 50)
      op.kind = Kind::Truncate;
    else if (roll < 62)
      op.kind = Kind::Rename;
    else if (roll < 68)
      op.kind = Kind::Remove;
    else if (roll < 78)
      op.kind = Kind::Mkdir;
    else if (roll < 84)
      op.kind = Kind::Rmdir;
    else
      op.kind = Kind::Read;

    auto join = [](const std::string& parent, const std::string& name) {
      return parent.empty() ? name : parent + "/" + name;
    };
    auto anyPath = [&] { return join(kParents[pick(std::size(kParents))], kNames[pick(std::size(kNames))]); };
    // A new name in a directory that exists, at most three levels down so that long runs do not
    // dig ever deeper.
    std::vector<std::string> parents{""};
    for (const auto& d : dirs)
      if (std::count(d.begin(), d.end(), '/') < 2) parents.push_back(d);
    auto livePath = [&] { return join(parents[pick(parents.size())], kNames[pick(std::size(kNames))]); };
    auto existing = [&](const std::vector<std::string>& pool) {
      return pool.empty() || pick(100) < 15 ? anyPath() : pool[pick(pool.size())];
    };
    auto sizeOf = [&](const std::string& rel) {
      std::error_code e;
      auto n = fs::file_size(refRoot / rel, e);
      return e ? std::int64_t{0} : static_cast<std::int64_t>(n);
    };

    switch (op.kind) {
      case Kind::Create:
        op.a = pick(100) < 25 ? existing(files) : pick(100) < 85 ? livePath() : anyPath();
        op.data = bytes();
        break;
      case Kind::WriteAt:
        op.a = existing(files);
        op.off = pick(static_cast<std::size_t>(sizeOf(op.a) + 64));
        op.data = bytes();
        break;
      case Kind::Append:
        op.a = existing(files);
        op.data = bytes();
        break;
      case Kind::Truncate: {
        op.a = existing(files);
        std::int64_t size = sizeOf(op.a);
        op.len = 1 + static_cast<std::int64_t>(pick(static_cast<std::size_t>(size * 2 + 16)));
        break;
      }
      case Kind::Rename: {
        std::vector<std::string> all = files;
        all.insert(all.end(), dirs.begin(), dirs.end());
        op.a = existing(all);
        op.b = pick(100) < 35 ? existing(all) : pick(100) < 80 ? livePath() : anyPath();
        break;
      }
      case Kind::Remove:
        op.a = existing(files);
        break;
      case Kind::Mkdir:
        op.a = pick(100) < 85 ? livePath() : anyPath();
        break;
      case Kind::Rmdir:
        op.a = existing(dirs);
        break;
      case Kind::Read: {
        op.a = existing(files);
        std::int64_t size = sizeOf(op.a);
        op.off = static_cast<std::int64_t>(pick(static_cast<std::size_t>(size + 8)));
        op.len = 1 + static_cast<std::int64_t>(pick(4096));
        break;
      }
    }
    return op;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string bytes() {
    // Mostly small; now and then large enough to span several reads.
    std::size_t n = pick(20) == 0 ? 1 + pick(300000) : 1 + pick(2000);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(pick(256));
    return s;
  }

  std::mt19937_64 rng_;
};

struct Mismatch {
  std::size_t step;  // index of the operation after which the sides differed
  std::string what;
};

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

class E2EMountDifferential : public E2EMount {
 protected:
  // Fresh run directories on both sides, so that every sequence starts from nothing.
  std::pair<fs::path, fs::path> freshRoots() {
    std::string name = "run" + std::to_string(++runs_);
    fs::path m = mnt->dir() / name, r = e2e.home() / "ref" / name;
    fs::create_directories(r);
    EXPECT_EQ(::mkdir(m.c_str(), 0755), 0) << std::strerror(errno);
    return {m, r};
  }

  // Applies one operation to both sides and compares; the description of any difference.
  static std::optional<std::string> step(const fs::path& m, const fs::path& r, const Op& op) {
    Outcome om = apply(m, op), orf = apply(r, op);
    if (!(om == orf)) {
      std::string what = "results differ: mount " + om.text() + ", local " + orf.text();
      if (om.failed.empty() && orf.failed.empty() && om.data != orf.data) what += " (the bytes read differ)";
      return what;
    }
    Snapshot sm = snapshot(m), sr = snapshot(r);
    if (!(sm == sr)) return "trees differ:\n" + differences(sm, sr);
    return std::nullopt;
  }

  std::optional<Mismatch> replay(const std::vector<Op>& ops) {
    auto [m, r] = freshRoots();
    for (std::size_t i = 0; i < ops.size(); ++i)
      if (auto d = step(m, r, ops[i])) return Mismatch{i, *d};
    return std::nullopt;
  }

  // Drops operations one at a time while the mismatch stays, within a budget of replays.
  std::vector<Op> shrink(std::vector<Op> ops) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (std::size_t i = 0; i + 1 < ops.size() && std::chrono::steady_clock::now() < deadline;) {
      std::vector<Op> fewer = ops;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      if (auto m = replay(fewer)) {
        fewer.resize(m->step + 1);
        ops = std::move(fewer);
      } else {
        ++i;
      }
    }
    return ops;
  }

  static std::string listing(const std::vector<Op>& ops) {
    std::string out;
    for (std::size_t i = 0; i < ops.size(); ++i) out += fmt::format("  {:3}. {}\n", i + 1, ops[i].text());
    return out;
  }

  int runs_ = 0;
};

// The same random operations under each way the mount may keep what it learned: nothing kept
// (every walk asks), the kernel keeping entries and attributes, listings answering lookups too,
// and file contents kept on local disk. Renames and creations must show at once in all of them.
class E2EMountDifferentialFlags : public E2EMountDifferential,
                                  public ::testing::WithParamInterface<std::vector<std::string>> {};

INSTANTIATE_TEST_SUITE_P(
    Freshness, E2EMountDifferentialFlags,
    ::testing::Values(std::vector<std::string>{"--attr-timeout", "0"}, std::vector<std::string>{"--attr-timeout", "1s"},
                      std::vector<std::string>{"--attr-timeout", "1s", "--dir-cache", "10s"},
                      std::vector<std::string>{"--attr-timeout", "1s", "--cache-size", "64M"},
                      std::vector<std::string>{"--attr-timeout", "1s", "--cache-size", "64M", "--write-back", "1s"}),
    [](const auto& info) {
      const auto& f = info.param;
      if (f.size() > 4) return std::string("WriteBack");
      if (f.size() > 2) return f[2] == "--cache-size" ? std::string("ContentCache") : "DirCache";
      return std::string(f[1] == "0" ? "NothingKept" : "AttrTimeout");
    });

TEST_P(E2EMountDifferentialFlags, RandomOperationsMatchALocalDirectory) {
  std::vector<std::uint64_t> seeds{1, 2, 3};
  if (std::getenv("NETDRIFT_DIFF_SEED")) seeds = {envNumber("NETDRIFT_DIFF_SEED", 1)};
  const std::size_t count = envNumber("NETDRIFT_DIFF_OPS", 60);
  netdrift::testing::MountOptions options;
  options.flags = GetParam();
  // Long runs by hand take their time; only a hang should end them.
  options.watchdog = std::max(options.watchdog, std::chrono::seconds(2 * count * seeds.size()));
  ASSERT_TRUE(startMount(options));

  for (std::uint64_t seed : seeds) {
    Generator gen(seed);
    std::vector<Op> ops;
    auto [m, r] = freshRoots();
    std::optional<Mismatch> found;
    for (std::size_t i = 0; i < count && !found; ++i) {
      ops.push_back(gen.next(r));
      if (auto d = step(m, r, ops.back())) found = Mismatch{i, *d};
    }
    if (!found) continue;

    // The sequence up to the first difference is the shortest failing prefix; replaying it
    // from nothing tells whether it fails reliably, and dropping steps shortens it further.
    ops.resize(found->step + 1);
    auto again = replay(ops);
    std::string report = fmt::format("seed {} (NETDRIFT_DIFF_SEED={} NETDRIFT_DIFF_OPS={}): after step {}: {}\n", seed,
                                     seed, count, found->step + 1, found->what);
    report += "failing prefix:\n" + listing(ops);
    if (!again) {
      report += "the prefix did not fail again when replayed from an empty directory\n";
    } else {
      auto shortest = shrink(ops);
      auto last = replay(shortest);
      report += "shortened to " + std::to_string(shortest.size()) + " steps:\n" + listing(shortest);
      if (last) report += "which ends with: " + last->what + "\n";
    }
    ADD_FAILURE() << report;
    return;  // one report at a time; later seeds run on a tree this one may have disturbed
  }
}

}  // namespace
