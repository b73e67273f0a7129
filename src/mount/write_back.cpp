/*
 * Uploads closed files in the background from a local queue, so that a close need not wait for the
 * service. Staging a file writes its bytes to the queue and gives its entry a due time; one thread
 * picks the entries that are due and hands them to an executor, whose jobs take the path, send the
 * bytes and settle the entry. A failed try is repeated after a growing pause, and the last failure
 * moves the bytes to the recovery directory. The entries, holds, hand-overs and outcomes are
 * shared under `mu_`, with `changed_` waking whoever waits on them; service calls and changes to a
 * node's waiting content happen outside that lock.
 */
#include "mount/write_back.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "baidu/content_check.h"
#include "baidu/trace.h"
#include "base/digest.h"
#include "base/fd_io.h"
#include "base/outside_text.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "mount/dir_node.h"
#include "mount/file_node.h"

namespace netdrift::mount {

// Puts the local time between stem and extension, in the same directory: "/a/report.txt" becomes
// "/a/report (conflict STAMP).txt". The stamp is exact to the second and holds no colons.
std::string conflictPath(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
  const std::string leaf = base::lastElement(path);
  const std::string dir = path.substr(0, path.size() - leaf.size());
  const auto dot = leaf.rfind('.');
  // Only the last dot counts: "x.tar.gz" splits into "x.tar" and ".gz", while ".profile" has its
  // dot at 0 and stays whole, with the conflict mark at its end.
  const bool extension = dot != std::string::npos && dot != 0;  // a leading dot starts a name
  const std::string stem = extension ? leaf.substr(0, dot) : leaf;
  const std::string ext = extension ? leaf.substr(dot) : "";
  return dir + fmt::format("{} (conflict {}){}", stem, stamp, ext);
}

// Ends in one of three ways: saved at `path`, saved under a conflict name with `beside` set, or an
// error. An `opened` without an fs_id stands for a file that was new, so the upload may then only
// create and never replace.
base::Result<SavedUpload> saveReplacing(baidu::Remote& client, const base::Context& ctx, int fd, std::int64_t size,
                                        const std::string& path, const base::Time& modTime, const baidu::File& opened) {
  SavedUpload saved;
  saved.target = path;
  baidu::UploadPlan& checksums = saved.checksums;
  auto onExisting = baidu::OnExisting::Fail;
  if (opened.fsID != 0) {
    // Asked right before the upload: only the version that was opened may be replaced. Another
    // one there fails the creation below.
    auto held = heldAt(client, ctx, opened, path);
    // Without an answer it is unknown whether the opened version is still there, so nothing is
    // sent.
    if (!held) return base::fail(held.error());
    if (*held) onExisting = baidu::OnExisting::Replace;
  }
  auto uploaded = client.upload(ctx, fd, size, path, {}, modTime, &checksums, onExisting);
  if (uploaded) {
    saved.file = std::move(*uploaded);
    saved.path = path;
    return saved;
  }
  // Only a name already taken leads to a conflict copy; every other failure goes back to the
  // caller, who may try again.
  if (!baidu::isExistsError(uploaded.error())) return base::fail(uploaded.error());
  auto now = statIfPresent(client, ctx, path);
  // These very bytes are there already: an earlier try of this upload stored them though its
  // answer did not say so, or another client saved the same content. Nothing needs keeping apart.
  if (now && *now && !(*now)->isDirectory() && (*now)->size == size && !checksums.contentMD5.empty() &&
      (*now)->md5 == checksums.contentMD5) {
    saved.file = **now;
    saved.path = path;
    return saved;
  }
  // Made or saved by another client since the file was opened.
  if (now) saved.kept = *now;
  saved.path = conflictPath(path);
  saved.beside = true;
  // The conflict name may not replace anything either: should it be taken too, the whole save
  // fails.
  auto beside = client.upload(ctx, fd, size, saved.path, {}, modTime, &checksums, baidu::OnExisting::Fail);
  if (!beside) return base::fail(beside.error());
  saved.file = std::move(*beside);
  return saved;
}

namespace {

// The MD5 of the first `size` bytes of `fd`.
base::Result<std::string> contentMD5(int fd, std::int64_t size, const std::string& path) {
  // Reads in pieces of 1 MiB at explicit offsets, so a file of 2.5 MiB takes three reads. A file
  // that ends before `size` gives the hash of what was there.
  base::MD5 md5;
  std::string buf(1 << 20, '\0');
  for (std::int64_t at = 0; at < size;) {
    auto got = base::preadFull(fd, buf.data(), buf.size(), static_cast<off_t>(at));
    if (!got) return base::fail(base::osError("read", path, got.error()));
    if (*got == 0) break;
    md5.update(buf.data(), *got);
    at += static_cast<std::int64_t>(*got);
  }
  return md5.hex();
}

// Carries just the fs_id and MD5, which is what the check before an upload compares. An fs_id of 0
// means that the file replaces nothing.
baidu::File openedVersion(const PendingEntry& e) {
  baidu::File opened;
  opened.fsID = e.openedFsid;
  opened.md5 = e.openedMD5;
  return opened;
}

}  // namespace

WriteBack::WriteBack(FileSystem& fs, PendingUploads queue, WriteBackOptions options)
    : fs_(fs), queue_(std::move(queue)), options_(options), ctx_(base::Context::background().withCancel()) {}

// The order matters: the flag is set under the lock so that the dispatching thread cannot miss it
// between its check and its wait, and that thread is joined before the executor it submits to is
// shut down. Uploads that fail once `ctx_` is cancelled leave their records in the queue for the
// next mount.
WriteBack::~WriteBack() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  ctx_.cancel();
  if (deadlines_.joinable()) deadlines_.join();
  if (uploads_) (void)uploads_->shutdown();
}

// The entries of an earlier mount are restored first, and the executor must exist before the
// dispatching thread can submit to it. At least one transfer runs, whatever the options say.
void WriteBack::start() {
  resume();
  uploads_ = std::make_unique<base::Executor>(ctx_, static_cast<size_t>(std::max(1, options_.transfers)));
  deadlines_ = std::thread([this] { dispatch(); });
}

void WriteBack::resume() {
  for (auto& record : queue_.load()) {
    const int fd = ::open(queue_.contentPath(record.id).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    const bool readable = fd >= 0 && ::fstat(fd, &st) == 0;
    if (fd >= 0) ::close(fd);
    // A record whose bytes cannot be opened gets no entry, but is not removed from the queue.
    if (!readable) continue;
    // The node is made from the version the upload is to replace, with the waiting file's own name
    // and modification time.
    baidu::File info = openedVersion(record);
    info.path = fs_.client().remotePath(record.remotePath);
    info.serverFilename = base::lastElement(record.remotePath);
    info.localMtime = record.mtimeSeconds;
    auto file = std::dynamic_pointer_cast<FileNode>(fs_.node(record.remotePath, info));
    if (!file) continue;  // the path is the root
    Entry e;
    e.record = std::move(record);
    e.file = std::move(file);
    e.size = st.st_size;
    e.generation = 1;
    // Makes the first try look for these bytes on the service before sending them, as the earlier
    // mount may have stopped after storing them.
    e.resumed = true;
    e.due = std::chrono::steady_clock::now();
    showWaiting(e);
    std::lock_guard lk(mu_);
    // Entries are keyed by the node's address. The entry's shared pointer keeps the node alive, so
    // no other node can have that address while the entry exists.
    const Key key = e.file.get();
    entries_.emplace(key, std::move(e));
  }
}

// Gives the node the queued bytes, size and times to answer with until the upload is settled. The
// descriptor passes to the KeptBytes object; if the content cannot be opened, the node is left as
// it was.
void WriteBack::showWaiting(const Entry& entry) {
  const int fd = ::open(queue_.contentPath(entry.record.id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  FileNode::Waiting w;
  w.bytes = std::make_shared<const KeptBytes>(fd, entry.size);
  w.mtimeSeconds = entry.record.mtimeSeconds;
  w.mtimeNanoseconds = entry.record.mtimeNanoseconds;
  entry.file->setWaiting(std::move(w));
}

// Queues new content for a file, or newer content for one that already waits. The queue is written
// first and without the lock, and only then is the entry changed, so a failed write returns its
// error with the entry as it was.
base::Status WriteBack::stage(const std::shared_ptr<FileNode>& file, int fd, std::int64_t size, const timespec& mtime,
                              const baidu::File& opened) {
  PendingEntry record;
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(file.get()); it != entries_.end()) {
      // The service still holds the version from before the first staging. A file opened at
      // version 7 and closed twice before any upload must still replace 7, whatever `opened` says
      // the second time.
      record = it->second.record;  // its id, and the version it replaces
    } else {
      record.openedFsid = opened.fsID;
      record.openedMD5 = opened.md5;
    }
  }
  record.remotePath = file->path();
  record.mtimeSeconds = mtime.tv_sec;
  record.mtimeNanoseconds = static_cast<std::int32_t>(mtime.tv_nsec);
  if (auto st = queue_.put(record, fd, size); !st) return st;
  Entry shown;
  {
    std::lock_guard lk(mu_);
    outcomes_.erase(file.get());  // of content before this one
    Entry& e = entries_[file.get()];
    e.record = record;
    e.file = file;
    e.size = size;
    // Tells an upload already under way that its bytes are no longer the newest: it started with
    // generation 1, finds 2 when it ends, and so leaves the entry waiting.
    ++e.generation;
    e.tries = 0;
    // Each staging starts the delay anew, so a file saved again and again is sent once it has been
    // left alone for that long.
    e.due = std::chrono::steady_clock::now() + options_.delay;
    shown = e;
  }
  showWaiting(shown);
  changed_.notify_all();
  return {};
}

// The hold is counted before the wait, so the dispatching thread starts no further upload while
// the running one is waited for. Holds nest, and each needs its own letGo(). uploadNow() passes
// over them.
void WriteBack::hold(FileNode& file) {
  std::unique_lock lk(mu_);
  ++holds_[&file];
  changed_.wait(lk, [&] {
    auto it = entries_.find(&file);
    return it == entries_.end() || !it->second.running;
  });
}

void WriteBack::letGo(FileNode& file) {
  {
    std::lock_guard lk(mu_);
    if (auto it = holds_.find(&file); it != holds_.end() && --it->second <= 0) holds_.erase(it);
    // The delay starts again from the moment of letting go, rather than from the last staging.
    if (auto it = entries_.find(&file); it != entries_.end())
      it->second.due = std::chrono::steady_clock::now() + options_.delay;
  }
  changed_.notify_all();
}

bool WriteBack::waiting(const FileNode& file) const {
  std::lock_guard lk(mu_);
  return entries_.contains(&file);
}

// The version the waiting upload will replace; a record with fs_id 0 when nothing waits or the
// file is new.
baidu::File WriteBack::replacing(const FileNode& file) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(&file);
  return it == entries_.end() ? baidu::File{} : openedVersion(it->second.record);
}

// The new path is read off the tree, so the node must already be in its new place. The entry keeps
// the change even when the queue cannot record it; that failure only gives a notice.
void WriteBack::moved(const FileNode& file, const std::optional<baidu::File>& replacedOnService) {
  PendingEntry record;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(&file);
    if (it == entries_.end()) return;
    PendingEntry& r = it->second.record;
    r.remotePath = file.path();
    // A new file renamed over the service's file takes its place: the upload replaces exactly
    // the version that was there, and nothing that came after it.
    if (r.openedFsid == 0 && replacedOnService && !replacedOnService->isDirectory()) {
      r.openedFsid = replacedOnService->fsID;
      r.openedMD5 = replacedOnService->md5;
    }
    record = r;
  }
  if (auto st = queue_.update(record); !st)
    fs_.notice(fmt::format("netdrift: {}: {}", base::escapeControls(record.remotePath),
                           base::escapeControls(st.error().message())));
}

// For a renamed directory: each waiting file's path is read again, as the rename changed it
// without touching the file's own node. The nodes are copied out first, and each entry is looked
// up again afterwards because it may have been settled or cancelled meanwhile.
void WriteBack::movedBeneath() {
  std::vector<std::pair<const FileNode*, std::shared_ptr<FileNode>>> files;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, e] : entries_) files.emplace_back(key, e.file);
  }
  std::vector<PendingEntry> changed;
  for (const auto& [key, file] : files) {
    const std::string now = file->path();  // the tree's lock, never under `mu_`
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.record.remotePath == now) continue;
    it->second.record.remotePath = now;
    changed.push_back(it->second.record);
  }
  for (const auto& record : changed) (void)queue_.update(record);
}

// Changes only the time: the bytes, the generation and the due time stay. The waiting content is
// shown again because it carries the time the node reports.
void WriteBack::timeSet(FileNode& file, const timespec& mtime) {
  Entry shown;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(&file);
    if (it == entries_.end()) return;
    it->second.record.mtimeSeconds = mtime.tv_sec;
    it->second.record.mtimeNanoseconds = static_cast<std::int32_t>(mtime.tv_nsec);
    shown = it->second;
  }
  (void)queue_.update(shown.record);
  showWaiting(shown);
}

// Forgets the waiting bytes and returns the version they were to replace, so that the caller can
// pass it on. `successor` is the file taking this one's place, if any.
baidu::File WriteBack::cancel(const FileNode& file, const FileNode* successor) {
  std::shared_ptr<FileNode> node;
  baidu::File replacing;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(&file);
    if (it == entries_.end()) return replacing;
    replacing = openedVersion(it->second.record);
    if (it->second.running) {
      // Its upload goes on and will store a version at the path: the successor must replace
      // that one, never keep it as another client's.
      auto next = successor ? entries_.find(successor) : entries_.end();
      // Keeps the successor from being sent until this upload has ended. If the upload stores
      // fs_id 12 at the path, handOver() makes 12 the version the successor replaces; sent
      // earlier, it could meet 12 as a stranger's file and be saved beside it.
      if (next != entries_.end()) next->second.after = &file;
      // Outlives the entry, so that the running upload finds out whom to release when it ends.
      // Null means that nobody waits for it.
      handedTo_[&file] = next != entries_.end() ? successor : nullptr;
    }
    // Taken out before the entry is erased, which could otherwise drop the last reference to the
    // node still needed below.
    node = std::move(it->second.file);
    queue_.remove(it->second.record.id);
    entries_.erase(it);
  }
  node->setWaiting(std::nullopt);
  changed_.notify_all();
  return replacing;
}

void WriteBack::superseded(const FileNode& file) { (void)cancel(file); }

// Sends the file at once, past its delay and any hold, and waits for one try to end. A file still
// waiting for the upload it follows is not sent before that one has ended.
base::Status WriteBack::uploadNow(const base::Context& ctx, FileNode& file) {
  // The lock is taken before notifying so that a cancellation cannot fall between the waiter's
  // check and its sleep. drain() does the same.
  auto wake = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    changed_.notify_all();
  });
  std::unique_lock lk(mu_);
  auto it = entries_.find(&file);
  if (it == entries_.end()) return {};
  // Counts the tries that have ended, so a rise shows that one ended even if the entry is still
  // there, to be tried again or with newer content.
  const std::uint64_t before = it->second.finished;
  it->second.forced = true;
  it->second.due = std::chrono::steady_clock::now();
  changed_.notify_all();
  changed_.wait(lk, [&] {
    auto now = entries_.find(&file);
    return ctx.done() || now == entries_.end() || now->second.finished > before;
  });
  if (auto now = entries_.find(&file); now != entries_.end()) {
    now->second.forced = false;
    // The caller learns of this try's failure now, although the entry may stay and be tried again
    // later.
    if (now->second.finished > before && now->second.lastError) return base::fail(*now->second.lastError);
  }
  if (ctx.done()) return base::fail(*ctx.err());
  // The entry is gone. If it was given up after its last try, the error was left here for this
  // call, which takes it out; otherwise it was uploaded or cancelled.
  if (auto failed = outcomes_.find(&file); failed != outcomes_.end()) {
    base::Error err = failed->second;
    outcomes_.erase(failed);
    return base::fail(std::move(err));
  }
  return {};
}

WriteBack::Stats WriteBack::stats() const {
  std::lock_guard lk(mu_);
  Stats s;
  s.count = entries_.size();
  for (const auto& [key, e] : entries_) s.bytes += e.size;
  return s;
}

// True means that nothing waits any more, not that all was uploaded: a file given up after its
// last try leaves the entries too. When `ctx` ends first, what still waits keeps its place in the
// queue.
bool WriteBack::drain(const base::Context& ctx) {
  auto wake = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    changed_.notify_all();
  });
  std::unique_lock lk(mu_);
  urgent_ = true;
  changed_.notify_all();
  changed_.wait(lk, [&] { return ctx.done() || entries_.empty(); });
  return entries_.empty();
}

void WriteBack::dispatch() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<Key> ready;
    for (auto& [key, e] : entries_) {
      // Skips entries being sent, those behind another upload to the same path, and held ones
      // unless uploadNow() asked for them. None of these sets a wake-up time; the change that
      // frees them notifies.
      if (e.running || e.after || (holds_.contains(key) && !e.forced)) continue;
      // An unmount that waits sends what waits at once; a failed try keeps its pause.
      const auto due = urgent_ && e.tries == 0 ? now : e.due;
      if (due <= now) {
        e.running = true;
        ready.push_back(key);
      } else if (!next || due < *next) {
        next = due;
      }
    }
    // Sleeps until the earliest due time, or without limit when no entry has one. Every wake-up
    // scans all entries again, so a notification that changes nothing does no harm.
    if (ready.empty()) {
      if (next)
        changed_.wait_until(lk, *next);
      else
        changed_.wait(lk);
      continue;
    }
    lk.unlock();
    for (Key key : ready) {
      // The job carries only the key and looks the entry up itself, since it may be cancelled
      // before an executor thread is free.
      if (uploads_->submit([this, key] {
            upload(key);
            return base::Status{};
          }))
        continue;
      std::lock_guard again(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) it->second.running = false;
    }
    lk.lock();
  }
}

// Returns a copy, to be used without the lock. For a cancelled entry it also releases the
// successor, with an error as the result because nothing was stored, so that one keeps the version
// it had.
std::optional<WriteBack::Entry> WriteBack::stillWaiting(Key key) {
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    handOver(key, base::fail("upload cancelled before it was sent"));
  }
  changed_.notify_all();
  return std::nullopt;
}

// Each way out goes through finish() or the hand-over in stillWaiting(). Without that, `running`
// would stay set and hold() would wait forever, or a successor would never be sent.
void WriteBack::upload(Key key) {
  auto queued = stillWaiting(key);
  if (!queued) return;
  // The path is held until the node knows what the upload stored: a rename at it waits till
  // then, and so replaces that version, or moves it, as one the mount has seen.
  auto taken = fs_.beginUpload(ctx_, *queued->file);
  if (!taken) {
    finish(key, queued->generation, base::fail(taken.error()));
    return;
  }
  base::ScopeGuard held([&] { fs_.endUpload(*taken); });
  // Removed or replaced while it waited for its path: its bytes went with the file.
  auto snapshot = stillWaiting(key);
  if (!snapshot) return;
  auto saved = send(ctx_, *snapshot, *taken);
  // The generation is that of the second look, so content staged while this job waited for the
  // path counts as the content sent.
  finish(key, snapshot->generation, saved);
}

base::Result<SavedUpload> WriteBack::send(const base::Context& ctx, const Entry& snapshot, const std::string& path) {
  const std::string content = queue_.contentPath(snapshot.record.id);
  const int fd = ::open(content.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::osError("open", content, errno));
  base::ScopeGuard closed([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::osError("stat", content, errno));
  auto& client = fs_.client();
  const auto modTime = base::Time::fromUnix(snapshot.record.mtimeSeconds, snapshot.record.mtimeNanoseconds, 0);
  if (snapshot.resumed || snapshot.tries > 0) {
    // A try cut short (by a crash, or a lost answer) may have stored the file: its bytes there
    // already are not sent again.
    auto now = statIfPresent(client, ctx, path);
    auto md5 = contentMD5(fd, st.st_size, content);
    // If either the lookup or the hash failed, the upload goes ahead as usual, and its own result
    // decides.
    if (now && *now && md5 && !(*now)->isDirectory() && (*now)->size == st.st_size && (*now)->md5 == *md5) {
      SavedUpload saved;
      saved.target = saved.path = path;
      saved.file = **now;
      return saved;
    }
  }
  fs_.uploadStarted();
  auto saved = saveReplacing(client, ctx, fd, st.st_size, path, modTime, openedVersion(snapshot.record));
  fs_.uploadEnded();
  if (!saved) return base::fail(base::wrap(fmt::format("upload {}", path), saved.error()));
  // The service's answer to a creation carries its own times only; the file keeps ours.
  if (saved->file.localMtime == 0) saved->file.localMtime = snapshot.record.mtimeSeconds;
  return saved;
}

// Called with `mu_` held; the callers notify afterwards. The successor is released whatever the
// result, but takes over the stored version only if that lies at its own path. After a failure or
// a save under a conflict name it keeps the version it had.
void WriteBack::handOver(Key key, const base::Result<SavedUpload>& saved) {
  auto handed = handedTo_.find(key);
  if (handed == handedTo_.end()) return;
  const Key successor = handed->second;
  handedTo_.erase(handed);
  auto next = successor ? entries_.find(successor) : entries_.end();
  // The successor may have been settled or cancelled itself meanwhile, or may wait for a different
  // upload.
  if (next == entries_.end() || next->second.after != key) return;
  Entry& e = next->second;
  e.after = nullptr;
  if (!saved || saved->beside || saved->path != e.record.remotePath) return;
  e.record.openedFsid = saved->file.fsID;
  e.record.openedMD5 = saved->file.md5;
  // Written under the lock: once it is let go the successor may finish and leave the queue.
  (void)queue_.update(e.record);
}

// Settles one try in steps, because recording an upload takes the tree lock and must not happen
// under `mu_`. The entry is therefore looked up twice, and a cancellation seen either time passes
// the result to the successor instead.
void WriteBack::finish(Key key, std::uint64_t generation, const base::Result<SavedUpload>& saved) {
  std::shared_ptr<FileNode> file;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) handOver(key, saved);
    if (it != entries_.end()) file = it->second.file;
  }
  if (!file) {
    changed_.notify_all();
    return;
  }
  if (saved) {
    if (saved->beside)
      fs_.notice(fmt::format("netdrift: {} was changed by another client; kept it, and saved this version as {}",
                             base::escapeControls(saved->target), base::escapeControls(saved->path)));
    // Comes before the waiting bytes are taken from the node below, so that the node already has
    // its new service record when it stops answering from them.
    fs_.recordUpload(*file, saved->target, *saved);
  }
  std::optional<PendingEntry> rewritten;
  bool gone = false;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      handOver(key, saved);  // cancelled while its answer was recorded
    } else {
      Entry& e = it->second;
      e.running = false;
      ++e.finished;
      e.lastError.reset();
      if (saved && e.generation == generation) {
        drop(e.record, std::nullopt);
        outcomes_.erase(key);
        entries_.erase(it);
        gone = true;
      } else if (saved) {
        // Written again during the upload: the next one replaces what this one stored.
        e.record.openedFsid = saved->file.fsID;
        e.record.openedMD5 = saved->file.md5;
        e.resumed = false;
        e.tries = 0;
        rewritten = e.record;
      } else if (!ctx_.done()) {
        e.lastError = saved.error();
        if (++e.tries < options_.tries) {
          // The pause doubles with each failure: with a first pause of 2 s it is 2, 4, then 8 s,
          // and it stops growing at 1024 times the first.
          const auto pause = options_.firstRetry * (1 << std::min(e.tries - 1, 10));
          e.due = std::chrono::steady_clock::now() + pause;
          baidu::traceRetry(fmt::format("后台上传 {}", e.record.remotePath), e.tries - 1, saved.error().message(),
                            pause);
        } else {
          drop(e.record, saved.error());
          outcomes_.insert_or_assign(key, saved.error());
          entries_.erase(it);
          gone = true;
        }
      }
    }
  }
  changed_.notify_all();
  if (rewritten) (void)queue_.update(*rewritten);
  // `file` still holds the node here, although the entry that also held it is gone.
  if (gone) file->setWaiting(std::nullopt);
}

void WriteBack::drop(const PendingEntry& entry, const std::optional<base::Error>& lost) {
  // Kept in the queue when its bytes could not be moved to the recovery directory.
  if (!lost || recover(entry, *lost)) queue_.remove(entry.id);
}

// Returns whether the queue may let go of the bytes. `kept` names where they are in both cases, so
// each notice tells the user where to find them. The background context keeps an unmount from
// cutting the move short.
bool WriteBack::recover(const PendingEntry& entry, const base::Error& err) {
  auto [kept, error] = preserveFailedWrite(base::Context::background(), fs_.directories().recovery,
                                           queue_.contentPath(entry.id), entry.remotePath);
  const std::string name = base::escapeControls(entry.remotePath);
  if (error) {
    // The bytes stay in the queue, under their record, for the next mount.
    fs_.notice(fmt::format(
        "netdrift: upload failed for {}: {}; moving it to the recovery directory failed: {}; the "
        "bytes remain at {}",
        name, base::escapeControls(err.message()), base::escapeControls(error->message()), base::escapeControls(kept)));
    return false;
  }
  fs_.notice(fmt::format("netdrift: upload failed for {}; local recovery file: {}", name, base::escapeControls(kept)));
  return true;
}

}  // namespace netdrift::mount
