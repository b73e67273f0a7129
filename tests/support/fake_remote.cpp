/*
 * Answers remote calls from a map of clean paths to nodes, in which directories are entries like
 * files and the tree exists only through path prefixes. A typical call cleans its path, passes
 * through enter(), which logs it and may hand back a forced error, works on the map under mu_, and
 * ends in leave(), which runs the changes that have become due. The mutex is not recursive:
 * methods ending in Locked expect it held, while enter(), leave() and addFile() take it themselves
 * and must be called without it. That is why the work of a call sits in a lambda or inner block
 * whose lock is gone before the next of these runs.
 */
#include "support/fake_remote.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/digest.h"
#include "base/path.h"

namespace netdrift::testing {

namespace {

// Gives the form that keys tree_, so "a/b" and "/a/b" find the same node. One leading slash is
// dropped and one put back, so an empty path goes to cleanPath as "/".
std::string clean(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string rooted(1, '/');
  rooted.append(path);
  return base::cleanPath(rooted);
}

// Strictly below: a directory is not below itself. The slash test keeps siblings apart: "/ab"
// starts with "/a", but its character at index 2 is 'b', so it is not below "/a". The root needs
// its own case because its path already ends in the slash.
bool below(const std::string& path, const std::string& dir) {
  return dir == "/" ? path != "/"
                    : path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Wraps errNotFound() instead of returning bare text, so the path is in the message and the
// original error is still carried.
base::Error notFound(std::string_view path) {
  return base::wrapText(fmt::format("{}: {}", baidu::errNotFound().message(), path), baidu::errNotFound());
}

// The bytes asked for, as one answer.
class Answer final : public base::HTTPResponse {
 public:
  // The status follows from whether a range was asked for, not from how many bytes came out: a
  // range that covers the whole file is still 206.
  Answer(std::string body, bool ranged) : body_(std::move(body)) {
    status_ = ranged ? 206 : 200;
    statusLine_ = ranged ? "206 Partial Content" : "200 OK";
    headers_.emplace_back("Content-Length", std::to_string(body_.size()));
  }
  base::Result<size_t> read(char* buf, size_t size) override {
    // at_ never passes the end of the body, so the subtraction cannot wrap; once everything is
    // read, n is 0, which marks the end.
    const size_t n = std::min(size, body_.size() - at_);
    std::memcpy(buf, body_.data() + at_, n);
    at_ += n;
    return n;
  }
  // Moves to the end, so a read after close gives 0 bytes.
  void close() override { at_ = body_.size(); }

 private:
  std::string body_;
  size_t at_ = 0;
};

}  // namespace

void FakeRemote::addDir(std::string_view path) {
  std::lock_guard lk(mu_);
  makeLocked(clean(path), true);
}

baidu::File FakeRemote::addFile(std::string_view path, std::string_view content, std::int64_t mtime) {
  std::lock_guard lk(mu_);
  const std::string p = clean(path);
  // Dropping the old node first makes makeLocked build a fresh one, so a replaced file gets a new
  // fsID instead of keeping its old one.
  tree_.erase(p);
  baidu::File& f = makeLocked(p, false);
  f.size = static_cast<std::int64_t>(content.size());
  f.serverMtime = f.localMtime = mtime;
  // The reference f stays valid across this lookup, as std::map does not move its nodes.
  tree_[p].content = std::string(content);
  return f;
}

// Makes the missing parents first, by recursion up to the root, then the entry. On an empty tree
// "/a/b" makes "/" with ID 1000, "/a" with 1001 and "/a/b" with 1002, so the root takes a node and
// an ID too. An existing entry is returned unchanged whatever isDir says; callers that care about
// its kind check beforehand. The caller holds mu_.
baidu::File& FakeRemote::makeLocked(const std::string& path, bool isDir) {
  if (path != "/" && !tree_.count(base::parentDir(path))) makeLocked(base::parentDir(path), true);
  if (auto it = tree_.find(path); it != tree_.end()) return it->second.record;
  Node& n = tree_[path];
  n.record.fsID = nextID_++;
  n.record.path = path;
  n.record.serverFilename = base::lastElement(path);
  n.record.isDir = isDir ? 1 : 0;
  return n.record;
}

void FakeRemote::erase(std::string_view path) {
  std::lock_guard lk(mu_);
  const std::string p = clean(path);
  // Scans the whole map, since paths sharing a prefix with p, such as "/a-b" beside "/a/b", may
  // sort between its descendants. erase() returns the next iterator, so the loop advances only
  // when it keeps an entry.
  for (auto it = tree_.begin(); it != tree_.end();) it = it->first == p || below(it->first, p) ? tree_.erase(it) : ++it;
}

std::optional<std::string> FakeRemote::content(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = tree_.find(clean(path));
  // An empty file gives an empty string, which differs from the nullopt of a directory or a
  // missing path.
  if (it == tree_.end() || it->second.record.isDirectory()) return std::nullopt;
  return it->second.content;
}

std::optional<baidu::File> FakeRemote::record(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = tree_.find(clean(path));
  if (it == tree_.end()) return std::nullopt;
  return it->second.record;
}

void FakeRemote::failOn(const std::string& op, int nth, base::Error err) {
  std::lock_guard lk(mu_);
  // The key counts calls from the creation of the object, not from this registration, so after two
  // lists the next one is number 3. Registering the same op and number again replaces the error.
  failures_.insert_or_assign({op, nth}, std::move(err));
}

void FakeRemote::changeAfter(const std::string& op, int nth, std::function<void(FakeRemote&)> change) {
  std::lock_guard lk(mu_);
  // Several changes may wait for the same call; they run in the order they were added.
  changes_.push_back({op, nth, std::move(change)});
}

std::vector<std::string> FakeRemote::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeRemote::count(const std::string& op) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

bool FakeRemote::keptPartSize() const {
  std::lock_guard lk(mu_);
  return keptPartSize_;
}

// Called before the lock is taken, because it locks by itself. A call that is forced to fail is
// logged and counted like the others, so it uses up its number and the next call gets the
// following one.
std::optional<base::Error> FakeRemote::enter(const std::string& op, std::string_view path) {
  std::lock_guard lk(mu_);
  calls_.push_back(op + " " + std::string(path));
  // Incremented before the lookup, which makes the first call number 1.
  const int nth = ++counts_[op];
  if (auto it = failures_.find({op, nth}); it != failures_.end()) return it->second;
  return std::nullopt;
}

// Takes the due changes out of the list under the lock, then runs them without it, since a change
// receives this object and may call its locking methods. Being already removed, a change that
// calls the same op does not start itself again.
void FakeRemote::leave(const std::string& op) {
  std::vector<std::function<void(FakeRemote&)>> due;
  {
    std::lock_guard lk(mu_);
    const int done = counts_[op];
    for (auto it = changes_.begin(); it != changes_.end();) {
      // Not an equality test: two threads may both enter before either leaves, so the count can
      // read 2 while the change for call 1 is still waiting.
      if (it->op == op && it->nth <= done) {
        due.push_back(std::move(it->change));
        it = changes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& change : due) change(*this);
}

// Direct children only, in the path order of the map. The root is excluded by name because it can
// have a node of its own. The caller holds mu_.
std::vector<baidu::File> FakeRemote::childrenLocked(const std::string& dir) const {
  std::vector<baidu::File> out;
  for (const auto& [path, node] : tree_)
    if (path != "/" && base::parentDir(path) == dir) out.push_back(node.record);
  return out;
}

std::string FakeRemote::apiPath(std::string_view path) const { return base::cleanPath(path); }
std::string FakeRemote::remotePath(std::string_view path) const { return clean(path); }

base::Result<std::vector<baidu::File>> FakeRemote::list(const base::Context& ctx, std::string_view path) {
  std::vector<baidu::SkippedEntry> skipped;
  return list(ctx, path, skipped);
}

base::Result<std::vector<baidu::File>> FakeRemote::list(const base::Context& ctx, std::string_view path,
                                                        std::vector<baidu::SkippedEntry>&) {
  const std::string p = clean(path);
  // The lambda is invoked on the spot, so its early returns all lead to leave() below and its lock
  // is released by then. The answer is already copied out, so a change run by leave() shows only
  // in later calls.
  auto answer = [&]() -> base::Result<std::vector<baidu::File>> {
    if (auto err = enter("list", p)) return base::fail(*err);
    if (ctx.done()) return base::fail(*ctx.err());
    std::lock_guard lk(mu_);
    // The root is listed without a lookup, so an empty tree gives an empty list and not an error.
    if (p != "/") {
      auto it = tree_.find(p);
      if (it == tree_.end()) return base::fail(notFound(path));
      if (!it->second.record.isDirectory()) return base::fail(fmt::format("list {}: not a directory", path));
    }
    return childrenLocked(p);
  }();
  leave("list");
  return answer;
}

base::Result<baidu::File> FakeRemote::stat(const base::Context&, std::string_view path) {
  const std::string p = clean(path);
  auto answer = [&]() -> base::Result<baidu::File> {
    if (auto err = enter("stat", p)) return base::fail(*err);
    // The root's record is built here, so stat succeeds before anything has been added; its fsID
    // is left at the default even if the root has a node.
    if (p == "/") {
      baidu::File root;
      root.path = "/";
      root.isDir = 1;
      return root;
    }
    std::lock_guard lk(mu_);
    auto it = tree_.find(p);
    if (it == tree_.end()) return base::fail(notFound(path));
    return it->second.record;
  }();
  leave("stat");
  return answer;
}

// An unknown ID is a success holding an empty optional, unlike stat, which answers a not-found
// error for an unknown path.
base::Result<std::optional<baidu::File>> FakeRemote::statID(const base::Context&, std::int64_t fsID) {
  auto answer = [&]() -> base::Result<std::optional<baidu::File>> {
    if (auto err = enter("statID", std::to_string(fsID))) return base::fail(*err);
    std::lock_guard lk(mu_);
    for (const auto& [path, node] : tree_)
      if (node.record.fsID == fsID) return std::optional<baidu::File>(node.record);
    return std::optional<baidu::File>();
  }();
  leave("statID");
  return answer;
}

base::Result<baidu::File> FakeRemote::mkdir(const base::Context&, std::string_view path) {
  const std::string p = clean(path);
  auto answer = [&]() -> base::Result<baidu::File> {
    if (auto err = enter("mkdir", p)) return base::fail(*err);
    std::lock_guard lk(mu_);
    // A directory already there is an error as much as a file is; ensureDirectory is the call that
    // accepts one. Missing parents are made, not refused.
    if (tree_.count(p)) return base::fail(fmt::format("mkdir {}: file already exists", path));
    return makeLocked(p, true);
  }();
  leave("mkdir");
  return answer;
}

base::Status FakeRemote::ensureDirectory(const base::Context&, std::string_view path) {
  const std::string p = clean(path);
  auto answer = [&]() -> base::Status {
    if (auto err = enter("ensureDirectory", p)) return base::fail(*err);
    std::lock_guard lk(mu_);
    if (auto it = tree_.find(p); it != tree_.end() && !it->second.record.isDirectory())
      return base::fail(fmt::format("remote path exists and is not a directory: {}", path));
    if (p != "/") makeLocked(p, true);
    return {};
  }();
  leave("ensureDirectory");
  return answer;
}

// Goes through ensureDirectory for each level, from the top down, so those calls show in the log
// and counts as well: "/a/b" logs "mkdirAll /a/b", "ensureDirectory /a" and "ensureDirectory
// /a/b". A failure forced on the second ensureDirectory therefore stops it with "/a" made. No lock
// is held here, as ensureDirectory takes it.
base::Status FakeRemote::mkdirAll(const base::Context& ctx, std::string_view path) {
  const std::string p = clean(path);
  if (auto err = enter("mkdirAll", p)) return base::fail(*err);
  base::Status st;
  std::vector<std::string> chain;
  for (std::string prefix = p; prefix != "/"; prefix = base::parentDir(prefix)) chain.insert(chain.begin(), prefix);
  for (const auto& dir : chain) {
    if (st = ensureDirectory(ctx, dir); !st) break;
  }
  leave("mkdirAll");
  return st;
}

base::Status FakeRemote::deletePath(const base::Context&, std::string_view path) {
  const std::string p = clean(path);
  auto answer = [&]() -> base::Status {
    // Logged and counted as "delete", which is the name failOn and changeAfter need.
    if (auto err = enter("delete", p)) return base::fail(*err);
    if (p == "/") return base::fail("refusing to delete the configured remote root");
    std::lock_guard lk(mu_);
    if (!tree_.count(p)) return base::fail(notFound(path));
    for (auto it = tree_.begin(); it != tree_.end();)
      it = it->first == p || below(it->first, p) ? tree_.erase(it) : ++it;
    return {};
  }();
  leave("delete");
  return answer;
}

base::Status FakeRemote::move(const base::Context& ctx, std::string_view from, std::string_view to) {
  return relocate(ctx, "move", from, to);
}

base::Status FakeRemote::moveReplacing(const base::Context& ctx, std::string_view from, std::string_view to) {
  return relocate(ctx, "moveReplacing", from, to, true);
}

base::Status FakeRemote::copy(const base::Context& ctx, std::string_view from, std::string_view to) {
  return relocate(ctx, "copy", from, to);
}

// Shared by move, moveReplacing and copy; op is both the name in the log and what tells a copy
// from a move. Both paths go into one log entry, such as "move /a /b".
base::Status FakeRemote::relocate(const base::Context&, const std::string& op, std::string_view from,
                                  std::string_view to, bool replacing) {
  const std::string src = clean(from), dst = clean(to);
  auto answer = [&]() -> base::Status {
    if (auto err = enter(op, src + " " + dst)) return base::fail(*err);
    std::lock_guard lk(mu_);
    // Checked before the target is cleared, so a missing source leaves the target in place.
    if (!tree_.count(src)) return base::fail(notFound(from));
    // With equal paths, clearing the target would remove the source itself; the clearing is
    // skipped and the call ends in the "already exists" error.
    if (replacing && src != dst)
      for (auto it = tree_.begin(); it != tree_.end();)
        it = it->first == dst || below(it->first, dst) ? tree_.erase(it) : ++it;
    if (tree_.count(dst)) return base::fail(fmt::format("{} {}: file already exists", op, to));
    // The new nodes are gathered apart, so the map is not changed while it is being walked.
    std::vector<std::pair<std::string, Node>> moved;
    for (const auto& [path, node] : tree_) {
      if (path != src && !below(path, src)) continue;
      Node n = node;
      // Keeps what follows the source path: moving "/a" to "/b" turns "/a/x" into "/b" plus "/x",
      // and "/a" itself into "/b" plus nothing.
      n.record.path = dst + path.substr(src.size());
      n.record.serverFilename = base::lastElement(n.record.path);
      // A copy is a new entry with its own ID, while a moved one keeps its ID and can still be
      // found by statID.
      if (op == "copy") n.record.fsID = nextID_++;
      moved.emplace_back(n.record.path, std::move(n));
    }
    if (op != "copy")
      for (auto it = tree_.begin(); it != tree_.end();)
        it = it->first == src || below(it->first, src) ? tree_.erase(it) : ++it;
    makeLocked(base::parentDir(dst), true);
    for (auto& [path, node] : moved) tree_[path] = std::move(node);
    return {};
  }();
  leave(op);
  return answer;
}

base::Result<baidu::Quota> FakeRemote::quota(const base::Context&) {
  auto answer = [&]() -> base::Result<baidu::Quota> {
    if (auto err = enter("quota", "")) return base::fail(*err);
    std::lock_guard lk(mu_);
    // quotaAnswer is a public field that tests set without the lock, so it must not be written
    // while another thread may be calling this.
    return quotaAnswer;
  }();
  leave("quota");
  return answer;
}

// One call in the log however many files are given, with their paths joined by commas: "prefetch
// /a,/b". The tree is not consulted, so only a forced error makes it fail.
base::Status FakeRemote::prefetchDownloadLinks(const base::Context&, const std::vector<baidu::File>& files) {
  std::string names;
  for (const auto& f : files) names += (names.empty() ? "" : ",") + f.path;
  auto err = enter("prefetch", names);
  leave("prefetch");
  if (err) return base::fail(*err);
  return {};
}

base::Status FakeRemote::resolveDownload(const base::Context&, const baidu::File& file) {
  auto err = enter("resolve", file.path);
  leave("resolve");
  if (err) return base::fail(*err);
  return {};
}

base::Result<std::unique_ptr<base::HTTPResponse>> FakeRemote::open(const base::Context& ctx, const baidu::File& file,
                                                                   std::int64_t offset, std::int64_t length,
                                                                   baidu::ContentVersion*) {
  auto answer = [&]() -> base::Result<std::unique_ptr<base::HTTPResponse>> {
    if (auto err = enter("open", fmt::format("{} {}+{}", file.path, offset, length))) return base::fail(*err);
    if (ctx.done()) return base::fail(*ctx.err());
    std::lock_guard lk(mu_);
    auto it = tree_.find(clean(apiPath(file.path)));
    if (it == tree_.end() || it->second.record.isDirectory()) return base::fail(notFound(file.path));
    const std::string& bytes = it->second.content;
    // An offset past the end is cut to the size, giving an empty body and not an error. A length
    // of 0 means up to the end. With 10 bytes, offset 8 and length 5 give from 8 and n 2; offset
    // 20 gives from 10 and n 0.
    const auto from = static_cast<size_t>(std::min<std::int64_t>(offset, static_cast<std::int64_t>(bytes.size())));
    const size_t n = length == 0 ? bytes.size() - from : std::min(static_cast<size_t>(length), bytes.size() - from);
    // The body is a copy, so a response already opened keeps its bytes when the tree changes.
    return std::unique_ptr<base::HTTPResponse>(
        std::make_unique<Answer>(bytes.substr(from, n), offset != 0 || length != 0));
  }();
  leave("open");
  return answer;
}

base::Result<baidu::File> FakeRemote::upload(const base::Context& ctx, const baidu::UploadSource& source,
                                             std::string_view path, const baidu::UploadProgress& progress) {
  const std::string p = clean(path);
  auto answer = [&]() -> base::Result<baidu::File> {
    if (auto err = enter("upload", p)) return base::fail(*err);
    if (ctx.done()) return base::fail(*ctx.err());
    if (source.size == 0) return base::fail("Baidu Netdisk API does not allow empty files");
    std::string bytes(static_cast<size_t>(source.size), '\0');
    // pread reads from the start whatever the descriptor's position and does not move it. A file
    // shorter than the stated size fails here, before the tree is touched.
    if (::pread(source.fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
      return base::fail("read local file: short read");
    if (progress) progress(source.size, source.size);
    // Called with no lock held, since addFile takes it; an entry already at the path is replaced.
    return addFile(p, bytes, source.modTime.unix());
  }();
  leave("upload");
  return answer;
}

// Shares the name "upload" with the other overload, so both advance the same count for failOn and
// changeAfter.
base::Result<baidu::File> FakeRemote::upload(const base::Context& ctx, int fd, std::int64_t size, std::string_view path,
                                             const baidu::UploadProgress& progress, const base::Time& modTime,
                                             baidu::UploadPlan* plan, baidu::OnExisting onExisting) {
  const std::string p = clean(path);
  auto answer = [&]() -> base::Result<baidu::File> {
    if (auto err = enter("upload", p)) return base::fail(*err);
    if (ctx.done()) return base::fail(*ctx.err());
    if (size == 0) return base::fail("Baidu Netdisk API does not allow empty files");
    std::string bytes(static_cast<size_t>(size), '\0');
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
      return base::fail("read local file: short read");
    const std::string md5 = base::md5Hex(bytes);
    {
      // The check and the storing share one lock, which must end before addFile below. A refused
      // upload returns before its bytes are stored, so it gives recreate nothing to use.
      std::lock_guard lk(mu_);
      if (onExisting == baidu::OnExisting::Fail && tree_.count(p)) {
        baidu::APIError exists;
        exists.errNo = -8;
        exists.errorMsg = "file already exists";
        return base::fail(exists.toError());
      }
      uploaded_[md5] = bytes;
    }
    // With a single part, the part's checksum is also that of the whole content. The last checksum
    // covers the first 262144 bytes; for a shorter file substr yields everything, so it equals the
    // other two.
    if (plan) *plan = baidu::UploadPlan{size, size, {md5}, md5, base::md5Hex(bytes.substr(0, 256 << 10))};
    if (progress) progress(size, size);
    return addFile(p, bytes, modTime.unix());
  }();
  leave("upload");
  return answer;
}

base::Result<baidu::File> FakeRemote::recreate(const base::Context&, const baidu::UploadPlan& plan,
                                               std::string_view path, const base::Time& modTime) {
  const std::string p = clean(path);
  auto answer = [&]() -> base::Result<baidu::File> {
    if (auto err = enter("recreate", p)) return base::fail(*err);
    std::string bytes;
    {
      std::lock_guard lk(mu_);
      // Looked up by checksum in a store apart from the tree, so it works even after the uploaded
      // file was moved or erased.
      auto it = uploaded_.find(plan.contentMD5);
      if (it == uploaded_.end()) return base::fail(fmt::format("recreate {}: the service asks for the bytes", path));
      // Copied out so that the lock can be released before addFile takes it again.
      bytes = it->second;
    }
    return addFile(p, bytes, modTime.unix());
  }();
  leave("recreate");
  return answer;
}

// Only records that it was called: the duration is ignored, the flag is not reset, and without
// enter() the call is absent from the log and counts.
void FakeRemote::keepUploadPartSize(std::chrono::steady_clock::duration) {
  std::lock_guard lk(mu_);
  keptPartSize_ = true;
}

}  // namespace netdrift::testing
