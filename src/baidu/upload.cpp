// Upload transfer: pre-creation, the parts in parallel with their retries, and creation.
#include "baidu/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>

#include "baidu/trace.h"
#include "base/digest.h"
#include "base/fd_io.h"
#include "base/format.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "base/worker_group.h"

namespace netdrift::baidu {

namespace {

constexpr size_t kPartAnswerLimit = 1 << 20;
// Uploads made in all when the service's answer to the creation names no stored file.
constexpr int kCreateAttempts = 3;

// Is, or is wrapped by, the error of a creation answered without the file's record.
const base::Error& errNoRecord() {
  static const base::Error kError = base::Error::make("Baidu answered without the created file's record");
  return kError;
}

std::string blockListJSON(const std::vector<std::string>& md5s) {
  base::JSON list = base::JSON::array();
  for (const auto& m : md5s) list.push_back(m);
  return list.dump();
}

base::Result<std::string> randomBoundary() {
  auto hex = base::secureRandomHex(30);
  if (!hex) return base::fail("read random bytes for the form boundary");
  return *hex;
}

// A file name as a quoted form parameter: quotes and backslashes escaped; line breaks, which
// would end the header, written as browsers write them.
std::string formFileName(std::string_view name) {
  std::string out;
  for (char ch : name) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// The MD5 of `length` bytes of `fd` at `offset`, read now.
base::Result<std::string> partDigest(int fd, std::int64_t offset, std::int64_t length) {
  base::MD5 md5;
  std::vector<char> buf(static_cast<size_t>(std::min<std::int64_t>(length, 1 << 20)));
  for (std::int64_t done = 0; done < length;) {
    const size_t want =
        static_cast<size_t>(std::min<std::int64_t>(length - done, static_cast<std::int64_t>(buf.size())));
    auto n = base::preadSome(fd, buf.data(), want, static_cast<off_t>(offset + done));
    if (!n) return base::fail(base::wrap("read upload source", base::Error::make(base::errnoText(n.error()))));
    if (*n == 0) return base::fail(errChangedWhileUploaded());
    md5.update(buf.data(), *n);
    done += static_cast<std::int64_t>(*n);
  }
  return md5.hex();
}

// The service answers a part with the MD5 of what it received: bytes that changed on the way
// would otherwise be stored under the checksums of the plan. An answer that names none is taken
// as it is. The file's part is read again before the service is blamed: a part that no longer
// matches the plan was changed in the file while it was sent.
base::Status checkPartDigest(const std::string& answer, int fd, std::int64_t offset, std::int64_t length,
                             std::int64_t part, const std::string& wantMD5) {
  auto parsed = base::parseJSON(answer);
  if (!parsed || !parsed->is_object()) return {};
  const base::JSON* md5 = base::findKey(*parsed, "md5");
  if (!md5 || !md5->is_string() || md5->get<std::string>().empty()) return {};
  std::string got = md5->get<std::string>();
  for (auto& ch : got) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (got == wantMD5) return {};
  auto now = partDigest(fd, offset, length);
  if (!now) return base::fail(base::wrap(fmt::format("upload part {}", part), now.error()));
  if (*now != wantMD5) return base::fail(errChangedWhileUploaded());
  return base::fail(fmt::format("upload part {}: Baidu received other bytes than were sent (MD5 {}, sent {})", part,
                                base::quote(got.substr(0, 64)), wantMD5));
}

// The parts that pre-creation asks for must each be a part of the plan, once: a list that
// repeats or invents parts would send bytes twice or out of the file.
base::Status checkWantedParts(const std::vector<std::int64_t>& wanted, std::int64_t partCount) {
  std::vector<bool> seen(static_cast<size_t>(partCount));
  for (std::int64_t n : wanted) {
    if (n < 0 || n >= partCount) return base::fail(fmt::format("Baidu requested invalid part {}", n));
    if (seen[static_cast<size_t>(n)]) return base::fail(fmt::format("Baidu requested part {} twice", n));
    seen[static_cast<size_t>(n)] = true;
  }
  return {};
}

// The record the service made must be the file that was sent: another size or path means the
// upload did not store these bytes there. A value the answer leaves out is not compared, except
// the identity: without it the answer names no file, and what the service holds is unknown.
base::Status checkCreated(const File& created, const std::string& path, std::int64_t size) {
  if (created.fsID == 0)
    return base::fail(base::wrapText(fmt::format("create {}: {}", path, errNoRecord().message()), errNoRecord()));
  if (created.size != 0 && created.size != size)
    return base::fail(fmt::format("Baidu created {} with {} bytes instead of {}", path, created.size, size));
  if (!created.path.empty() && created.path != path)
    return base::fail(fmt::format("Baidu created {} instead of {}", base::quote(created.path), path));
  return {};
}

// The service's answer to an upload id it does not know, or whose parts it no longer holds:
// sending under that id again cannot help.
bool isUnknownUploadError(const base::Error& err) {
  constexpr int kUploadMissing = 31363;
  const auto* api = base::as<APIError>(err);
  return api && api->effectiveErrno() == kUploadMissing;
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// Can the upload of `point` go on with the file as it is now, planned as `plan` for `path`? The
// part checksums show a change that kept the size and the modification time.
bool resumable(const UploadResumePoint& point, const std::string& path, const FileState& now, const UploadPlan& plan) {
  if (point.remotePath != path || point.size != now.size || point.mtimeNs != nanoseconds(now.mtime)) return false;
  if (point.partSize != plan.partSize || point.partMD5 != plan.partMD5 || point.uploadID.empty()) return false;
  const auto count = static_cast<std::int64_t>(plan.partMD5.size());
  return std::all_of(point.partsDone.begin(), point.partsDone.end(),
                     [count](std::int64_t n) { return n >= 0 && n < count; });
}

// Marks part `n` done in `point`, keeping the list ascending and each part once.
void markDone(UploadResumePoint& point, std::int64_t n) {
  auto at = std::lower_bound(point.partsDone.begin(), point.partsDone.end(), n);
  if (at == point.partsDone.end() || *at != n) point.partsDone.insert(at, n);
}

base::Result<FileState> fileState(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return base::fail(base::wrap("stat upload source", base::Error::make(base::errnoText(errno))));
  return FileState{st.st_size, st.st_mtim};
}

// The file must still be the `size` bytes it was when the upload began: bytes appended or
// changed since were not all sent, and sending again would race the writer once more.
base::Status checkUnchanged(int fd, const FileState& before, std::int64_t size) {
  auto now = fileState(fd);
  if (!now) return base::fail(now.error());
  if (now->size != size || now->mtime.tv_sec != before.mtime.tv_sec || now->mtime.tv_nsec != before.mtime.tv_nsec)
    return base::fail(errChangedWhileUploaded());
  return {};
}

// Sends one part. The body streams from the file: only the form's framing is held in memory.
// The answer's service error number comes back beside the status, for the call path to see a
// refused token.
Caller::Try uploadPart(Caller& caller, const ClientOptions& options, const base::Context& ctx, int fd,
                       std::int64_t offset, std::int64_t length, const std::string& fileName, const std::string& path,
                       std::int64_t part, const std::string& uploadID, const std::string& token,
                       const std::string& wantMD5) {
  auto boundary = randomBoundary();
  if (!boundary) return {base::fail(boundary.error())};
  const std::string prefix = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      *boundary, formFileName(fileName));
  const std::string suffix = fmt::format("\r\n--{}--\r\n", *boundary);

  base::Values query{{"method", {"upload"}}, {"access_token", {token}}, {"type", {"tmpfile"}},
                     {"path", {path}},       {"uploadid", {uploadID}},  {"partseq", {std::to_string(part)}}};
  base::HTTPRequest req;
  req.method = "POST";
  req.url = options.uploadBase + "/rest/2.0/pcs/superfile2?" + base::encodeValues(query);
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + *boundary);
  req.headers.emplace_back("User-Agent", options.userAgent);
  const std::int64_t total = static_cast<std::int64_t>(prefix.size() + suffix.size()) + length;
  req.bodyLength = total;
  // The stream position walks prefix, part, suffix; each attempt builds its own reader, so a
  // retry always starts at the part's first byte.
  std::int64_t pos = 0;
  const std::int64_t prefixEnd = static_cast<std::int64_t>(prefix.size());
  const std::int64_t partEnd = prefixEnd + length;
  req.body = [&](char* buf, size_t size) -> base::Result<size_t> {
    if (pos < prefixEnd) {
      size_t n = std::min<size_t>(size, static_cast<size_t>(prefixEnd - pos));
      std::copy_n(prefix.data() + pos, n, buf);
      pos += static_cast<std::int64_t>(n);
      return n;
    }
    if (pos < partEnd) {
      size_t want = std::min<size_t>(size, static_cast<size_t>(partEnd - pos));
      auto n = base::preadSome(fd, buf, want, static_cast<off_t>(offset + (pos - prefixEnd)));
      if (!n) return base::fail(base::wrap("read upload source", base::Error::make(base::errnoText(n.error()))));
      if (*n == 0) return base::fail(errChangedWhileUploaded());  // shorter than when it was hashed
      pos += static_cast<std::int64_t>(*n);
      return *n;
    }
    size_t n = std::min<size_t>(size, static_cast<size_t>(total - pos));
    std::copy_n(suffix.data() + (pos - partEnd), n, buf);
    pos += static_cast<std::int64_t>(n);
    return n;
  };

  auto resp = caller.send(ctx, req);
  if (!resp) return {base::fail(base::wrap(fmt::format("upload part {}", part), resp.error()))};
  base::ScopeGuard closer([&r = **resp] { r.close(); });
  auto body = readAnswer(**resp, kPartAnswerLimit);
  if (!body) return {base::fail(base::wrap(fmt::format("read upload part {} response", part), body.error()))};
  APIError apiErr = APIError::fromBody(*body);
  const int status = (*resp)->status();
  if (const int code = apiErr.effectiveErrno(); code != 0)
    return {base::fail(base::wrap(fmt::format("upload part {}", part), caller.session().redacted(apiErr).toError())),
            code};
  if (status >= 200 && status <= 299) return {checkPartDigest(*body, fd, offset, length, part, wantMD5)};
  return {base::fail(fmt::format("upload part {}: HTTP {}: {}", part, (*resp)->statusLine(),
                                 caller.session().outsideText(base::trimSpace(*body))))};
}

// rtype 3 replaces a file at the path; 0 fails the call when anything is there.
const char* rtypeOf(OnExisting onExisting) { return onExisting == OnExisting::Replace ? "3" : "0"; }

}  // namespace

bool isExistsError(const base::Error& err) {
  constexpr int kExists = -8;
  const auto* api = base::as<APIError>(err);
  return api && api->effectiveErrno() == kExists;
}

const base::Error& errChangedWhileUploaded() {
  static const base::Error kError = base::Error::make("the file changed while it was uploaded");
  return kError;
}

Uploader::Uploader(Caller& caller, const Paths& paths, const ClientOptions& options)
    : caller_(caller), paths_(paths), options_(options) {}

base::Result<File> Uploader::uploadFile(const base::Context& ctx, const std::string& localPath,
                                        std::string_view remotePath, const UploadProgress& progress) {
  int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::wrap("open local file", base::osError("open", localPath, errno)));
  base::ScopeGuard closer([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::wrap("stat local file", base::osError("stat", localPath, errno)));
  auto uploaded = upload(ctx, fd, st.st_size, remotePath, progress,
                         base::Time::fromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec), 0));
  if (!uploaded && base::is(uploaded.error(), errChangedWhileUploaded()))
    return base::fail(base::wrapText(fmt::format("{} changed while it was uploaded", localPath), uploaded.error()));
  return uploaded;
}

base::Result<File> Uploader::upload(const base::Context& ctx, int fd, std::int64_t size, std::string_view remotePath,
                                    const UploadProgress& progress, const base::Time& modTime, UploadPlan* planOut,
                                    OnExisting onExisting, UploadJournal* journal) {
  if (size == 0) return base::fail("Baidu Netdisk API does not allow empty files");
  auto partSize = this->partSize(ctx);
  if (!partSize) return base::fail(partSize.error());
  // The part count follows from the size alone: a file the service cannot take is refused
  // before it is read, not after hashing gigabytes.
  const std::int64_t partCount = *partSize >= kMinPartSize ? (size + *partSize - 1) / *partSize : 0;
  if (partCount > kMaxParts)
    return base::fail(fmt::format("file needs {} parts; Baidu allows at most {} with the selected {} MiB part size",
                                  partCount, kMaxParts, *partSize / (1 << 20)));
  auto before = fileState(fd);
  if (!before) return base::fail(before.error());
  if (before->size != size) return base::fail(errChangedWhileUploaded());
  auto plan = buildUploadPlan(ctx, fd, size, *partSize);
  if (!plan) return base::fail(plan.error());
  if (planOut) *planOut = *plan;
  const std::string path = paths_.remote(remotePath);
  const std::int64_t mtime = modTime.unix();
  // One part is sent again as quickly as it would be resumed: only larger files keep a point.
  if (journal && plan->partMD5.size() < 2) {
    journal->forget();  // what an earlier, larger version of the file left
    journal = nullptr;
  }
  if (journal) {
    if (auto resumed = resumeFromJournal(ctx, fd, path, mtime, *plan, *before, progress, onExisting, *journal))
      return std::move(*resumed);
  }
  // A creation answered without the file's record may or may not have stored it: the upload
  // is made again, and the service completes it from the content or the parts it holds.
  for (int attempt = 0;; ++attempt) {
    auto sent = send(ctx, fd, path, mtime, *plan, *before, progress, onExisting, journal);
    if (journal && (sent || base::is(sent.error(), errChangedWhileUploaded()))) journal->forget();
    if (sent || !base::is(sent.error(), errNoRecord())) return sent;
    if (attempt == kCreateAttempts - 1)
      return base::fail(base::wrapText(
          fmt::format("upload failed after {} attempts: {}", kCreateAttempts, sent.error().message()), sent.error()));
    if (auto slept = base::sleepContext(ctx, options_.uploadRetryDelay(attempt)); !slept)
      return base::fail(slept.error());
  }
}

base::Result<File> Uploader::send(const base::Context& ctx, int fd, const std::string& path, std::int64_t mtime,
                                  const UploadPlan& plan, const FileState& before, const UploadProgress& progress,
                                  OnExisting onExisting, UploadJournal* journal) {
  auto pre = precreate(ctx, path, mtime, plan, onExisting);
  if (!pre) return base::fail(pre.error());
  if (pre->returnType == 2) {
    if (auto st = checkCreated(pre->info, path, plan.size); !st) return base::fail(st.error());
    return pre->info;
  }
  if (pre->uploadID.empty()) return base::fail("Baidu precreate response contains no uploadid");
  const auto count = static_cast<std::int64_t>(plan.partMD5.size());
  if (auto st = checkWantedParts(pre->blockList, count); !st) return base::fail(st.error());
  std::vector<std::int64_t> parts = pre->blockList;
  if (parts.empty())
    for (std::int64_t i = 0; i < count; ++i) parts.push_back(i);
  if (!journal)
    return finish(ctx, fd, path, mtime, plan, before, progress, onExisting, pre->uploadID, parts, nullptr, nullptr);
  // The parts the service did not ask for it holds already under this id.
  UploadResumePoint point{path, plan.size, nanoseconds(before.mtime), plan.partSize, plan.partMD5, pre->uploadID, {}};
  std::vector<bool> wanted(static_cast<size_t>(count));
  for (std::int64_t n : parts) wanted[static_cast<size_t>(n)] = true;
  for (std::int64_t i = 0; i < count; ++i)
    if (!wanted[static_cast<size_t>(i)]) point.partsDone.push_back(i);
  journal->save(point);
  return finish(ctx, fd, path, mtime, plan, before, progress, onExisting, pre->uploadID, parts, &point, journal);
}

std::optional<base::Result<File>> Uploader::resumeFromJournal(const base::Context& ctx, int fd, const std::string& path,
                                                              std::int64_t mtime, const UploadPlan& plan,
                                                              const FileState& before, const UploadProgress& progress,
                                                              OnExisting onExisting, UploadJournal& journal) {
  auto point = journal.load();
  if (!point) return std::nullopt;
  if (!resumable(*point, path, before, plan)) {
    journal.refuse();
    return std::nullopt;
  }
  auto resumed = resume(ctx, fd, path, mtime, plan, before, progress, onExisting, std::move(*point), journal);
  if (resumed) {
    journal.forget();
    return resumed;
  }
  if (isUnknownUploadError(resumed.error())) {
    journal.refuse();
    return std::nullopt;
  }
  // A creation answered without the file's record is made again afresh, as below.
  if (base::is(resumed.error(), errNoRecord())) return std::nullopt;
  // A file changed since can never be continued; anything else may be, by the next run.
  if (base::is(resumed.error(), errChangedWhileUploaded())) journal.forget();
  return resumed;
}

base::Result<File> Uploader::resume(const base::Context& ctx, int fd, const std::string& path, std::int64_t mtime,
                                    const UploadPlan& plan, const FileState& before, const UploadProgress& progress,
                                    OnExisting onExisting, UploadResumePoint point, UploadJournal& journal) {
  std::vector<std::int64_t> missing;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(plan.partMD5.size()); ++i)
    if (!std::binary_search(point.partsDone.begin(), point.partsDone.end(), i)) missing.push_back(i);
  const std::string uploadID = point.uploadID;
  return finish(ctx, fd, path, mtime, plan, before, progress, onExisting, uploadID, missing, &point, &journal, true);
}

base::Result<File> Uploader::finish(const base::Context& ctx, int fd, const std::string& path, std::int64_t mtime,
                                    const UploadPlan& plan, const FileState& before, const UploadProgress& progress,
                                    OnExisting onExisting, const std::string& uploadID,
                                    const std::vector<std::int64_t>& parts, UploadResumePoint* point,
                                    UploadJournal* journal, bool resumed) {
  std::function<void(std::int64_t)> partSent;
  if (point && journal)
    partSent = [point, journal](std::int64_t n) {
      markDone(*point, n);
      journal->save(*point);
    };
  if (!parts.empty()) {
    if (auto st = uploadPartsParallel(ctx, fd, path, uploadID, progress, plan, parts, partSent, resumed); !st)
      return base::fail(st.error());
  }
  if (auto st = checkUnchanged(fd, before, plan.size); !st) return base::fail(st.error());
  auto created = createUploadedFile(ctx, path, uploadID, plan, mtime, onExisting);
  if (!created) return created;
  if (auto st = checkCreated(*created, path, plan.size); !st) return base::fail(st.error());
  return created;
}

base::Result<File> Uploader::recreate(const base::Context& ctx, const UploadPlan& plan, std::string_view remotePath,
                                      const base::Time& modTime) {
  const std::string path = paths_.remote(remotePath);
  const std::int64_t mtime = modTime.unix();
  auto pre = precreate(ctx, path, mtime, plan);
  if (!pre) return base::fail(pre.error());
  if (pre->returnType == 2) {
    if (auto st = checkCreated(pre->info, path, plan.size); !st) return base::fail(st.error());
    return pre->info;
  }
  if (pre->uploadID.empty()) return base::fail("Baidu precreate response contains no uploadid");
  // An empty list would ask for every part; a list naming parts asks for content we do not send.
  return base::fail(fmt::format("recreate {}: the service asks for the content again", path));
}

base::Result<PrecreateResponse> Uploader::precreate(const base::Context& ctx, const std::string& path,
                                                    std::int64_t modTime, const UploadPlan& plan,
                                                    OnExisting onExisting) {
  base::Values query{{"method", {"precreate"}}};
  base::Values form{{"path", {path}},
                    {"size", {std::to_string(plan.size)}},
                    {"isdir", {"0"}},
                    {"autoinit", {"1"}},
                    {"rtype", {rtypeOf(onExisting)}},
                    {"block_list", {blockListJSON(plan.partMD5)}},
                    {"local_ctime", {std::to_string(modTime)}},
                    {"local_mtime", {std::to_string(modTime)}},
                    {"content-md5", {plan.contentMD5}},
                    {"slice-md5", {plan.sliceMD5}}};
  PrecreateResponse out;
  auto st = caller_.request(ctx, "POST", xpanFile(), &query, &form, [&out](const base::JSON& j) -> base::Status {
    if (auto s = base::expectObject(j, "precreate"); !s) return s;
    if (auto s = base::readField(j, "return_type", out.returnType); !s) return s;
    if (auto s = base::readField(j, "uploadid", out.uploadID); !s) return s;
    if (const base::JSON* list = base::findKey(j, "block_list"); list && !list->is_null()) {
      if (!list->is_array()) return base::fail("block_list is not an array");
      for (const auto& v : *list) {
        if (!v.is_number_integer()) return base::fail("block_list holds a value that is not a part number");
        out.blockList.push_back(v.get<std::int64_t>());
      }
    }
    if (const base::JSON* info = base::findKey(j, "info"); info && !info->is_null()) {
      auto f = File::fromJSON(*info);
      if (!f) return base::fail(f.error());
      out.info = std::move(*f);
    }
    return {};
  });
  if (!st) return base::fail(st.error());
  return out;
}

base::Status Uploader::uploadPartsParallel(const base::Context& ctx, int fd, const std::string& path,
                                           const std::string& uploadID, const UploadProgress& progress,
                                           const UploadPlan& plan, const std::vector<std::int64_t>& parts,
                                           const std::function<void(std::int64_t)>& partSent, bool resumed) {
  // No line beyond the workers: a part number is handed over only when a worker takes it.
  const size_t workers = std::min<size_t>(parts.size(), static_cast<size_t>(std::max(options_.uploadParts, 1)));
  base::Executor pool(ctx, workers);
  const base::Context& derived = pool.context();
  std::mutex mu;  // guards the uploaded count and the progress calls
  std::int64_t uploaded = 0;

  auto sendPart = [&](std::int64_t n) -> base::Status {
    const std::int64_t offset = n * plan.partSize;
    if (n < 0 || offset >= plan.size) return base::fail(fmt::format("Baidu requested invalid part {}", n));
    const std::int64_t length = std::min(plan.partSize, plan.size - offset);
    if (auto st = uploadPartWithRetry(derived, fd, path, uploadID, n, offset, length,
                                      plan.partMD5[static_cast<size_t>(n)], resumed);
        !st)
      return st;
    std::lock_guard lk(mu);
    uploaded += length;
    if (partSent) partSent(n);
    if (progress) progress(uploaded, plan.size);
    return {};
  };

  for (std::int64_t n : parts)
    if (!pool.submit([&sendPart, n] { return sendPart(n); })) break;
  if (auto err = pool.shutdown()) return base::fail(*err);
  // The pool's context is cancelled only by a failing part (whose error is kept) or through
  // the caller's context, whose error is then the one to report.
  if (auto err = ctx.err()) return base::fail(*err);
  return {};
}

base::Status Uploader::uploadPartWithRetry(const base::Context& ctx, int fd, const std::string& path,
                                           const std::string& uploadID, std::int64_t part, std::int64_t offset,
                                           std::int64_t length, const std::string& wantMD5, bool resumed) {
  const std::string fileName = base::lastElement(path);
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
    if (auto err = ctx.err()) return base::fail(*err);
    // A refused token is renewed and the part sent once more within the same attempt.
    auto st = caller_.authorized(ctx, [&](const std::string& token) {
      return uploadPart(caller_, options_, ctx, fd, offset, length, fileName, path, part, uploadID, token, wantMD5);
    });
    if (st) return {};
    if (base::is(st.error(), errChangedWhileUploaded())) return base::fail(errChangedWhileUploaded());
    // An upload id kept from an earlier run that the service no longer knows will not come back.
    if (resumed && isUnknownUploadError(st.error())) return st;
    last = st.error();
    if (attempt < kPartAttempts - 1) {
      const auto delay = options_.uploadRetryDelay(attempt);
      traceRetry(fmt::format("上传 {}", path), attempt, last->message(), delay);
      if (auto slept = base::sleepContext(ctx, delay); !slept) return slept;
    }
  }
  return base::fail(
      base::wrapText(fmt::format("upload failed after {} attempts: {}", kPartAttempts, last->message()), *last));
}

base::Result<File> Uploader::createUploadedFile(const base::Context& ctx, const std::string& path,
                                                const std::string& uploadID, const UploadPlan& plan,
                                                std::int64_t modTime, OnExisting onExisting) {
  base::Values query{{"method", {"create"}}};
  base::Values form{{"path", {path}},
                    {"size", {std::to_string(plan.size)}},
                    {"isdir", {"0"}},
                    {"rtype", {rtypeOf(onExisting)}},
                    {"uploadid", {uploadID}},
                    {"block_list", {blockListJSON(plan.partMD5)}},
                    {"local_ctime", {std::to_string(modTime)}},
                    {"local_mtime", {std::to_string(modTime)}}};
  File out;
  auto st = caller_.request(ctx, "POST", xpanFile(), &query, &form, [&out](const base::JSON& j) -> base::Status {
    auto f = File::fromJSON(j);
    if (!f) return base::fail(f.error());
    out = std::move(*f);
    return {};
  });
  if (!st) return base::fail(st.error());
  return out;
}

}  // namespace netdrift::baidu
