/*
 * Runs the emulator's HTTP side and the class that programs use to control it. Each request goes
 * through Impl::handle, which names its endpoint, counts it, takes any fault due, waits out the
 * link's latency, lets dispatch pick the handler and finally logs the result. The public methods
 * work on the same store, tokens, clock, faults and log as the handlers, so a test can seed files
 * or change settings while the server runs. The store has to be opened before use, which start,
 * the seeding calls and handle do through ensureOpen. The log and the counters share logMu.
 */
#include "emulator/emulator.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fd_io.h"
#include "base/path.h"
#include "emulator/impl.h"

namespace netdrift::emulator {

namespace fs = std::filesystem;

namespace {

// The log keeps the most recent requests only, so that a long-running emulator stays small.
constexpr size_t kLogLimit = 100000;

bool isSecretKey(std::string_view key) {
  return key == "access_token" || key == "refresh_token" || key == "client_secret" || key == "code";
}

// Works on a copy, since the handlers still need the real values. The keys stay, so the log shows
// that a token was sent without showing which.
std::string redactedQuery(const base::Values& query) {
  base::Values copy = query;
  for (auto& [key, values] : copy)
    if (isSecretKey(key))
      for (auto& v : values) v = "REDACTED";
  return base::encodeValues(copy);
}

// The endpoint name of a request, as faults and counters know it.
std::string classify(const httpd::Request& req) {
  // The names returned here are what dispatch compares, what faults are matched by and what the
  // counters use as keys, so a new endpoint has to be added both here and in dispatch.
  const std::string& p = req.path;
  auto method = [&] {
    auto it = req.query.find("method");
    return it == req.query.end() || it->second.empty() ? std::string() : it->second.front();
  };
  // The slash is part of the prefix, so "/_emulatorx" is not taken for the control interface.
  if (p == "/_emulator" || p.rfind("/_emulator/", 0) == 0) return "control";
  if (p == "/oauth/2.0/authorize" || p == "/oauth/2.0/authorize/approve") return "authorize";
  if (p == "/oauth/2.0/token") return "token";
  if (p == "/api/quota") return "quota";
  if (p == "/rest/2.0/xpan/file") {
    std::string m = method();
    // An unknown method on a known path becomes "file", "multimedia" or "nas". dispatch answers
    // those with "invalid method", while an unknown path gets a 404.
    if (m == "list" || m == "create" || m == "filemanager" || m == "precreate") return m;
    return "file";
  }
  if (p == "/rest/2.0/xpan/multimedia") return method() == "filemetas" ? "filemetas" : "multimedia";
  if (p == "/rest/2.0/xpan/nas") return method() == "uinfo" ? "uinfo" : "nas";
  if (p == "/rest/2.0/pcs/superfile2") return "superfile2";
  if (p == "/file/download") return "download";
  if (p == "/file/bytes") return "bytes";
  return "unknown";
}

}  // namespace

// ---- helpers shared by the handlers ----

std::string Call::query(std::string_view key) const {
  // A repeated parameter gives its first value, and an absent one looks the same as an empty one.
  // Handlers that must refuse a missing value therefore test for an empty string.
  auto it = req.query.find(std::string(key));
  return it == req.query.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string Call::formValue(std::string_view key) const {
  auto it = form.find(std::string(key));
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

// Prefers the Host header, so that an address built on it is one the client has already reached;
// without the header it falls back to the server's own base.
std::string Call::selfBase() const {
  std::string host = req.header("Host");
  return host.empty() ? serverBase : "http://" + host;
}

void sendJSON(httpd::ResponseWriter& w, int status, const base::OrderedJSON& body) {
  httpd::sendText(w, status, "application/json; charset=utf-8", base::encodeJSON(body));
}

// The HTTP status is 200 even though this is a failure; a client has to read errno in the body.
void sendErrno(Call& c, int errnoValue, std::string_view message) {
  base::OrderedJSON j;
  j["errno"] = errnoValue;
  j["errmsg"] = message;
  j["request_id"] = c.requestID;
  sendJSON(c.w, 200, j);
}

// Here the caller picks the HTTP status: checkToken passes 200, while an unknown endpoint gives
// 404 and a store that cannot be opened gives 500.
void sendErrorCode(Call& c, int httpStatus, int code, std::string_view message) {
  base::OrderedJSON j;
  j["error_code"] = code;
  j["error_msg"] = message;
  j["request_id"] = c.requestID;
  sendJSON(c.w, httpStatus, j);
}

// The server keeps small bodies in memory and spools large ones to a file; this hides the
// difference from callers that need the text whole. The file is read from offset 0, whatever the
// descriptor's position.
base::Result<std::string> wholeBody(const httpd::Request& req) {
  if (!req.bodyFile) return req.body;
  std::string out(static_cast<size_t>(req.bodyFile->size), '\0');
  auto got = base::preadFull(req.bodyFile->fd, out.data(), out.size(), 0);
  // A file that ends before its recorded size counts as a failure, since `out` would otherwise end
  // in zero bytes that were never sent.
  if (!got || *got < out.size())
    return base::fail(fmt::format("read request body: {}", !got ? std::strerror(got.error()) : "short file"));
  return out;
}

base::OrderedJSON entryJSON(const Entry& e) {
  base::OrderedJSON j;
  j["fs_id"] = e.fsID;
  j["path"] = e.path;
  j["server_filename"] = e.name;
  j["size"] = e.size;
  j["isdir"] = e.isDir ? 1 : 0;
  j["category"] = e.category;
  j["server_ctime"] = e.serverCtime;
  j["server_mtime"] = e.serverMtime;
  j["local_ctime"] = e.localCtime;
  j["local_mtime"] = e.localMtime;
  // Directories have no "md5" key, as in createdJSON. The two records differ otherwise: this one
  // has "server_filename" and both pairs of times.
  if (!e.isDir) j["md5"] = e.md5;
  return j;
}

// Goes by the text after the last dot, in lower case: "Movie.MP4" gives 1, and "a.tar.gz" is
// looked up as "gz", which is not in the table, and gives 6. A name without a dot, or ending in
// one, gives 6 as well.
int categoryOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return 6;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  static const std::map<std::string, int, std::less<>> kTable = {
      {"mp4", 1},  {"mkv", 1},  {"avi", 1},  {"mov", 1},  {"wmv", 1}, {"flv", 1}, {"rmvb", 1},
      {"ts", 1},   {"mp3", 2},  {"flac", 2}, {"wav", 2},  {"aac", 2}, {"ogg", 2}, {"m4a", 2},
      {"ape", 2},  {"jpg", 3},  {"jpeg", 3}, {"png", 3},  {"gif", 3}, {"bmp", 3}, {"webp", 3},
      {"heic", 3}, {"svg", 3},  {"txt", 4},  {"md", 4},   {"pdf", 4}, {"doc", 4}, {"docx", 4},
      {"xls", 4},  {"xlsx", 4}, {"ppt", 4},  {"pptx", 4}, {"csv", 4}, {"rtf", 4}, {"epub", 4},
      {"exe", 5},  {"apk", 5},  {"dmg", 5},  {"msi", 5},  {"deb", 5}, {"rpm", 5}, {"torrent", 7},
  };
  auto it = kTable.find(ext);
  return it == kTable.end() ? 6 : it->second;
}

// ---- the server side ----

Emulator::Impl::Impl(Options o)
    : opts(std::move(o)),
      tokens(clock, opts.tokenTTL),
      vipType(opts.vipType),
      rateLimit(std::max<std::int64_t>(opts.rateLimit, 0)),
      latencyMs(std::clamp<std::int64_t>(opts.latency.count(), 0, kMaxLatencyMs)),
      // Request ids look like the service's: large numbers that differ between runs.
      nextRequestID(170000000000000000 +
                    static_cast<std::int64_t>(std::stoull(base::randomHex(4), nullptr, 16)) * 1000) {
  // Reads `opts`, not `o`, which was moved from in the initializer list.
  store.setQuota(opts.quota);
  store.setUploadTTL(opts.uploadIDTTL);
}

// The store is opened once, by whichever caller comes first, and concurrent callers wait until the
// status is set. A failed open is not tried again: later calls return the same error.
base::Status Emulator::Impl::ensureOpen() {
  std::call_once(openOnce, [&] { openStatus = store.open(opts.dataDir); });
  return openStatus;
}

void Emulator::Impl::handle(httpd::Request& req, httpd::ResponseWriter& raw) {
  TrackingWriter w(raw);
  // The request ID is drawn here, so the handler's answer and any error sent for this request
  // carry the same number.
  Call c{req, w, classify(req), std::nullopt, nextRequestID++, {}, base()};
  // A context of the request's own, which ends when the client goes away or, through the link on
  // the next line, when the emulator stops. The waits below watch it.
  c.ctx = req.ctx.withCancel();
  // The callback holds its own copy of the context, so it does not depend on the `c` in this stack
  // frame.
  auto stopLink = lifeContext().onDone([ctx = c.ctx] { ctx.cancel(); });
  // Tests only the start of the header, because a charset may follow the type.
  if (req.method == "POST" && req.header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    // A form too large to hold in memory reached us as a file; one that cannot be read is
    // treated as empty, and the handler refuses the missing values.
    if (auto body = wholeBody(req)) c.form = base::parseQuery(*body);
  }
  LogRecord rec;
  {
    // The count and the sequence number are taken under one lock, so clearing the log sees either
    // both or neither. The count therefore goes up on arrival, while the record follows when the
    // answer is done.
    std::lock_guard lk(logMu);
    counts[c.endpoint]++;
    rec.seq = nextSeq++;
  }
  // Control requests and unknown paths never use up a fault, so a script can inspect the emulator
  // without disturbing a fault waiting for an API call.
  if (c.endpoint != "control" && c.endpoint != "unknown") c.fault = faults.take(c.endpoint);

  rec.timeMs = clock.nowMs();
  rec.method = req.method;
  rec.path = req.path;
  rec.query = redactedQuery(req.query);
  rec.endpoint = c.endpoint;
  rec.faulted = c.fault.has_value();

  bool answered = false;
  // The link's latency comes before anything else of the answer, a fault's doing included;
  // the control interface is the test's own line and is never held back.
  if (std::chrono::milliseconds latency{latencyMs.load()}; latency.count() > 0 && c.endpoint != "control") {
    // waitFor returns true when the context ended before the time was up.
    if (c.ctx.waitFor(latency)) {
      w.abort();  // the client went away or the emulator is stopping: no answer at all
      answered = true;
    }
  }
  if (c.fault && !answered) {
    // The kinds fall into three groups. Status and DropBeforeBody take the place of the handler,
    // so the request has no effect on the store. The body kinds only prepare the writer and Delay
    // only waits, after which the handler runs as usual. The last three are left for the handlers
    // to act on.
    switch (c.fault->kind) {
      case FaultKind::Status: {
        const std::string& body = c.fault->body;
        if (body.empty()) {
          base::OrderedJSON j;
          j["error_code"] = 31212;
          j["error_msg"] = "service unavailable";
          j["request_id"] = c.requestID;
          sendJSON(w, c.fault->status, j);
        } else {
          // The type is chosen from the first character alone: a body starting with a brace or
          // square bracket goes out as JSON, even if it does not parse.
          bool json = body.front() == '{' || body.front() == '[';
          httpd::sendText(w, c.fault->status, json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8",
                          body);
        }
        answered = true;
        break;
      }
      case FaultKind::DropBeforeBody:
        w.abort();
        answered = true;
        break;
      case FaultKind::DropDuringBody:
        // Set before the handler writes anything. The handler still does its work, so a cut answer
        // to create leaves the file stored, and the client has to find out whether its call took
        // effect.
        w.cutAfter(c.fault->bytes);
        break;
      case FaultKind::ShortBody:
        w.shortBy(c.fault->bytes);
        break;
      case FaultKind::EmptyBody:
        w.emptyBody();
        break;
      case FaultKind::CorruptBody:
        w.corruptAt(c.fault->bytes);
        break;
      case FaultKind::Delay:
        // Comes on top of the link's latency, which has already been waited out.
        if (c.ctx.waitFor(c.fault->delay)) {  // the client went away or the emulator is stopping
          w.abort();
          answered = true;
        }
        break;
      case FaultKind::InvalidToken:
      case FaultKind::ExpiredLink:
      case FaultKind::NoRecord:
        break;  // the handlers act on these
    }
  }
  if (!answered) {
    // Opening can fail, for instance on an unusable data directory; the request then gets a 500
    // instead of a handler working on a store that is not open.
    if (auto st = ensureOpen(); !st)
      sendErrorCode(c, 500, 31023, st.error().message());
    else
      dispatch(c);
  }
  w.finish();
  // Status 0 in the log means the connection was dropped before a header went out, so the client
  // saw no status. An answer cut off later keeps the status that was sent.
  rec.status = w.aborted() && !w.headerSent() ? 0 : w.status();
  // Records are added as requests finish, so the log is in order of completion; `seq` gives the
  // order of arrival.
  record(std::move(rec));
}

void Emulator::Impl::dispatch(Call& c) {
  const std::string& e = c.endpoint;
  if (e == "control") return control(c);
  // One endpoint name covers two paths, so a fault on "authorize" can hit either the page or its
  // approval. The path tells them apart here.
  if (e == "authorize") return c.req.path == "/oauth/2.0/authorize" ? authorizePage(c) : approve(c);
  if (e == "token") return token(c);
  if (e == "quota") return quota(c);
  if (e == "uinfo") return uinfo(c);
  if (e == "list") return list(c);
  if (e == "create") return create(c);
  if (e == "precreate") return precreate(c);
  if (e == "filemanager") return filemanager(c);
  if (e == "filemetas") return filemetas(c);
  if (e == "download") return download(c);
  if (e == "bytes") return bytes(c);
  if (e == "superfile2") return superfile2(c);
  if (e == "file" || e == "multimedia" || e == "nas") {
    // The token is checked before the method is refused, so a client with a bad token learns that
    // first.
    if (!checkToken(c, false)) return;
    return sendErrno(c, 2, "invalid method");
  }
  sendErrorCode(c, 404, 31066, "no such endpoint");
}

void Emulator::Impl::record(LogRecord rec) {
  std::lock_guard lk(logMu);
  // If a request took seq 7 and the log is cleared while nextSeq is 9, clearedBefore becomes 9 and
  // the record is dropped when the request ends. Its count was cleared as well, so log and
  // counters stay in step.
  if (rec.seq < clearedBefore) return;  // counted before the log was cleared: gone with it
  log.push_back(std::move(rec));
  // One record is added per call, so removing one from the front is enough to keep the limit.
  if (log.size() > kLogLimit) log.pop_front();
}

// The caller must already hold logMu; taking it again here would deadlock. Sequence numbers go on
// from where they were, which is what lets record recognise requests that began before the
// clearing.
void Emulator::Impl::clearLogLocked() {
  log.clear();
  counts.clear();
  clearedBefore = nextSeq;
}

// ---- the public face ----

Emulator::Emulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The server's callback holds a plain pointer to Impl, so the server has to be shut down before
// impl_ is destroyed.
Emulator::~Emulator() { stop(); }

base::Result<std::string> Emulator::start(std::string_view address) {
  if (impl_->server) return base::fail("emulator already started");
  if (auto st = impl_->ensureOpen(); !st) return base::fail(base::wrap("prepare data directory", st.error()));
  {
    std::lock_guard lk(impl_->baseMu);
    // stop cancels the life context for good, so a restart needs a new one; with the old one, each
    // request's context would be cancelled at once and its waits would abort the answer.
    if (impl_->life.done()) impl_->life = base::Context::background().withCancel();
  }
  httpd::ServerOptions so;
  so.readHeaderTimeout = std::chrono::seconds(30);
  // A part of up to 32 MiB plus its form framing, or a seeded file sent to the control interface.
  so.bodyLimit = 64ull << 20;
  // Parts go to disk on arrival, so that parallel uploads do not hold them in memory; form
  // posts stay well below the threshold.
  so.spoolDir = impl_->store.dataDir() + "/spool";
  // Bodies beyond 1 MiB go to a file, which is why handlers read them through wholeBody or
  // bodyFile and not through `body` alone.
  so.spoolThreshold = 1u << 20;
  auto server = std::make_unique<httpd::Server>(
      [impl = impl_.get()](httpd::Request& req, httpd::ResponseWriter& w) { impl->handle(req, w); }, so);
  // On failure the new server is simply dropped and impl_->server stays empty, so start can be
  // called again, perhaps with another address.
  if (auto st = server->start(address); !st) return base::fail(base::wrap("start emulator", st.error()));
  // The address is read back from the started server, not copied from the argument, so it is the
  // one actually in use.
  std::string url = "http://" + server->address();
  {
    std::lock_guard lk(impl_->baseMu);
    impl_->baseURL = url;
  }
  impl_->server = std::move(server);
  return url;
}

void Emulator::stop() {
  // Makes a second stop, or one without a start, do nothing; the destructor relies on this.
  if (!impl_->server) return;
  // Latency and pacing waits end now; answers that are only moving bytes get the grace below.
  impl_->lifeContext().cancel();
  // Running answers get up to two seconds to finish, and close then ends whatever is left.
  // Clearing the pointer afterwards is what allows another start.
  auto ctx = base::Context::background().withTimeout(std::chrono::seconds(2));
  (void)impl_->server->shutdown(ctx);
  impl_->server->close();
  impl_->server.reset();
}

std::string Emulator::baseURL() const { return impl_->base(); }

const std::string& Emulator::dataDir() const {
  (void)impl_->ensureOpen();
  // The store is opened first, so this can be asked before start; a failure to open is not
  // reported here but by start or the seeding calls.
  return impl_->store.dataDir();
}

namespace {
// Keeps the service's number in the text, as in "file name is not allowed (errno -7)", because
// base::Error is built from a message alone.
base::Error serviceError(const ServiceError& e) {
  return base::Error::make(fmt::format("{} (errno {})", e.message, e.code));
}

base::Result<std::string> cleanRemote(std::string_view path) {
  if (path.empty() || path.front() != '/') return base::fail(fmt::format("remote path must be absolute: {}", path));
  return base::cleanPath(path);
}
}  // namespace

// Can be called before start, as it opens the store itself. The content is staged first and then
// committed under its path; a file already there is replaced, and `mtime` serves as both local
// times.
base::Result<Entry> Emulator::seedFile(std::string_view path, std::string_view content, std::int64_t mtime) {
  if (auto st = impl_->ensureOpen(); !st) return base::fail(st.error());
  auto p = cleanRemote(path);
  if (!p) return base::fail(p.error());
  auto staged = impl_->store.stageBytes(content);
  if (!staged) return base::fail(staged.error());
  auto e = impl_->store.commitFile(*p, std::move(*staged), OnConflict::Overwrite, mtime, mtime, false);
  if (!e) return base::fail(serviceError(e.error()));
  return *e;
}

base::Result<Entry> Emulator::seedLocalFile(std::string_view path, const std::string& localPath) {
  if (auto st = impl_->ensureOpen(); !st) return base::fail(st.error());
  auto p = cleanRemote(path);
  if (!p) return base::fail(p.error());
  struct stat sb {};
  // Supplies the times for the commit below. st_ctime is the time of the last inode change on
  // POSIX systems, not the creation time, and it becomes the entry's local ctime.
  if (::stat(localPath.c_str(), &sb) != 0)
    return base::fail(fmt::format("stat {}: {}", localPath, std::strerror(errno)));
  auto staged = impl_->store.stageLocalFile(localPath);
  if (!staged) return base::fail(staged.error());
  auto e = impl_->store.commitFile(*p, std::move(*staged), OnConflict::Overwrite, sb.st_ctime, sb.st_mtime, false);
  if (!e) return base::fail(serviceError(e.error()));
  return *e;
}

// Walks the local tree and recreates it under `remoteDir`. It stops at the first entry that cannot
// be stored and leaves what was seeded before that in place.
base::Status Emulator::seedTree(const std::string& localDir, std::string_view remoteDir) {
  if (auto st = impl_->ensureOpen(); !st) return base::fail(st.error());
  auto root = cleanRemote(remoteDir);
  if (!root) return base::fail(root.error());
  std::error_code ec;
  if (!fs::is_directory(localDir, ec)) return base::fail(fmt::format("seed: {} is not a directory", localDir));
  fs::recursive_directory_iterator it(localDir, ec), end;
  if (ec) return base::fail(fmt::format("seed {}: {}", localDir, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::fail(fmt::format("seed {}: {}", localDir, ec.message()));
    std::string rel = fs::relative(it->path(), localDir, ec).generic_string();
    std::string remote = base::joinPath(*root, rel);
    // The iterator yields a directory before its contents, so parents exist by the time their
    // files arrive, and empty directories are kept too. A link to a directory becomes an empty
    // one, as the iterator does not follow links by default. Sockets, pipes and the like match
    // neither branch and are passed over.
    if (it->is_directory(ec)) {
      auto e = impl_->store.makeDir(remote, OnConflict::ReturnExisting);
      if (!e) return base::fail(serviceError(e.error()));
    } else if (it->is_regular_file(ec)) {
      if (auto e = seedLocalFile(remote, it->path().string()); !e) return base::fail(e.error());
    }
  }
  return {};
}

base::Result<Entry> Emulator::mkdir(std::string_view path) {
  if (auto st = impl_->ensureOpen(); !st) return base::fail(st.error());
  auto p = cleanRemote(path);
  if (!p) return base::fail(p.error());
  // An existing directory is returned as it is, so tests can call this without checking first.
  auto e = impl_->store.makeDir(*p, OnConflict::ReturnExisting);
  if (!e) return base::fail(serviceError(e.error()));
  return *e;
}

base::Status Emulator::remove(std::string_view path) {
  auto p = cleanRemote(path);
  if (!p) return base::fail(p.error());
  auto r = impl_->store.remove(*p);
  if (!r) return base::fail(serviceError(r.error()));
  return {};
}

// A relative path gives the same empty result as an entry that does not exist; use list where the
// reason matters.
std::optional<Entry> Emulator::stat(std::string_view path) const {
  auto p = cleanRemote(path);
  if (!p) return std::nullopt;
  return impl_->store.stat(*p);
}

base::Result<std::vector<Entry>> Emulator::list(std::string_view dir) const {
  auto p = cleanRemote(dir);
  if (!p) return base::fail(p.error());
  auto r = impl_->store.list(*p);
  if (!r) return base::fail(serviceError(r.error()));
  return *r;
}

base::Result<std::string> Emulator::readFile(std::string_view path) const {
  auto e = stat(path);
  if (!e || e->isDir) return base::fail(fmt::format("no file at {}", path));
  auto f = impl_->store.openFile(e->fsID);
  if (!f) return base::fail(serviceError(f.error()));
  // Sized from the opened file's own entry, not from the stat above, so buffer and descriptor
  // belong to the same file. The whole content is held in memory.
  std::string out(static_cast<size_t>((*f)->entry.size), '\0');
  auto got = base::preadFull((*f)->fd, out.data(), out.size(), 0);
  if (!got || *got < out.size())
    return base::fail(fmt::format("read {}: {}", path, !got ? std::strerror(got.error()) : "short file"));
  return out;
}

std::int64_t Emulator::usedBytes() const { return impl_->store.used(); }

TokenPair Emulator::issueTokens(bool expired) { return impl_->tokens.issue(expired); }
std::string Emulator::issueCode(std::string_view redirectURI) { return impl_->tokens.newCode(redirectURI); }
void Emulator::expireAccessTokens() { impl_->tokens.expireAll(); }
void Emulator::revokeTokens() { impl_->tokens.revokeAll(); }
bool Emulator::accessTokenValid(std::string_view token) const {
  return impl_->tokens.check(token) == TokenState::Valid;
}
bool Emulator::refreshTokenValid(std::string_view token) const { return impl_->tokens.refreshValid(token); }

void Emulator::setVipType(int vipType) { impl_->vipType = vipType; }
// The quota is not checked against what is stored; with more used than allowed, the quota call
// reports 0 free.
void Emulator::setQuota(std::int64_t bytes) { impl_->store.setQuota(bytes); }
void Emulator::advanceClock(std::chrono::seconds by) { impl_->clock.advance(by); }
void Emulator::setRateLimit(std::int64_t bytesPerSecond) {
  // A negative rate becomes 0, the same rule the constructor applies to its options.
  impl_->rateLimit = std::max<std::int64_t>(bytesPerSecond, 0);
}
void Emulator::setLatency(std::chrono::milliseconds latency) {
  // Clamped to 0..kMaxLatencyMs, so that this, the constructor and the control interface agree on
  // the range.
  impl_->latencyMs = std::clamp<std::int64_t>(latency.count(), 0, kMaxLatencyMs);
}
std::int64_t Emulator::rateLimit() const { return impl_->rateLimit.load(); }
std::chrono::milliseconds Emulator::latency() const { return std::chrono::milliseconds(impl_->latencyMs.load()); }
// No value returns precreate to its ordinary answer. An empty vector is different: it forces an
// answer that asks for no parts.
void Emulator::setPrecreateBlockList(std::optional<std::vector<int>> partNumbers) {
  std::lock_guard lk(impl_->settingsMu);
  impl_->precreateBlockList = std::move(partNumbers);
}

void Emulator::addFault(const Fault& fault) { impl_->faults.add(fault); }
void Emulator::clearFaults() { impl_->faults.clear(); }

// Returns a copy made under the lock, so the caller can read it while requests go on. A request
// still being answered is counted already but not yet in here.
std::vector<LogRecord> Emulator::requestLog() const {
  std::lock_guard lk(impl_->logMu);
  return {impl_->log.begin(), impl_->log.end()};
}

void Emulator::clearLog() {
  std::lock_guard lk(impl_->logMu);
  impl_->clearLogLocked();
}

std::map<std::string, std::int64_t> Emulator::callCounts() const {
  std::lock_guard lk(impl_->logMu);
  return {impl_->counts.begin(), impl_->counts.end()};
}

std::int64_t Emulator::callCount(std::string_view endpoint) const {
  std::lock_guard lk(impl_->logMu);
  // find leaves the map alone, while operator[] would add a zero entry for a name never called,
  // which callCounts would then show.
  auto it = impl_->counts.find(endpoint);
  return it == impl_->counts.end() ? 0 : it->second;
}

base::Result<Fault> parseFault(std::string_view json) {
  auto doc = base::parseJSON(json);
  if (!doc) return base::fail(base::wrap("parse fault", doc.error()));
  if (!doc->is_object()) return base::fail("parse fault: not a JSON object");
  Fault f;
  // These defaults stand for the keys left out, so a body with just an endpoint describes a status
  // fault with a count of 1.
  std::string kind = "status";
  std::int64_t bytes = 0, delayMs = 0, seed = 1;
  int count = 1;
  // The fields are all read before the loop looks at the results, and the first failure in the
  // order written here is the one reported.
  for (auto st : {base::readField(*doc, "endpoint", f.endpoint), base::readField(*doc, "kind", kind),
                  base::readField(*doc, "status", f.status), base::readField(*doc, "body", f.body),
                  base::readField(*doc, "bytes", bytes), base::readField(*doc, "delay_ms", delayMs),
                  base::readField(*doc, "errno", f.errnoValue), base::readField(*doc, "count", count),
                  base::readField(*doc, "probability", f.probability), base::readField(*doc, "seed", seed)}) {
    if (!st) return base::fail(base::wrap("parse fault", st.error()));
  }
  static const std::map<std::string, FaultKind, std::less<>> kKinds = {
      {"status", FaultKind::Status},
      {"drop_before_body", FaultKind::DropBeforeBody},
      {"drop_during_body", FaultKind::DropDuringBody},
      {"short_body", FaultKind::ShortBody},
      {"empty_body", FaultKind::EmptyBody},
      {"corrupt_body", FaultKind::CorruptBody},
      {"delay", FaultKind::Delay},
      {"invalid_token", FaultKind::InvalidToken},
      {"expired_link", FaultKind::ExpiredLink},
      {"no_record", FaultKind::NoRecord},
  };
  auto it = kKinds.find(kind);
  if (it == kKinds.end()) return base::fail(fmt::format("parse fault: unknown kind {}", base::quote(kind)));
  // `bytes` is read as a signed number so that a negative one can be caught here; cast to unsigned
  // first, -1 would turn into 18446744073709551615.
  if (bytes < 0 || delayMs < 0 || count < 0 || f.probability < 0 || f.probability > 1)
    return base::fail("parse fault: negative bytes, delay or count, or a probability outside 0..1");
  f.kind = it->second;
  f.bytes = static_cast<std::uint64_t>(bytes);
  f.delay = std::chrono::milliseconds(delayMs);
  f.count = count;
  // The seed has no range of its own, so a negative one is accepted and wraps: -1 becomes the
  // largest 64-bit value.
  f.seed = static_cast<std::uint64_t>(seed);
  return f;
}

}  // namespace netdrift::emulator
