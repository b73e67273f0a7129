// Which file owns what, behind the facade:
//   options.cpp   the tuning gathered from the configuration, the Option functions
//   session.cpp   the token pair, its lock (here and shared with other processes), renewal,
//                 authorization codes, and keeping held secrets out of outside texts
//   caller.cpp    the one call path: token on every request, retries, refused-token renewal
//   paths.cpp     the mapping between paths under the remote root and the service's paths
//   files.cpp     listing, metadata, directory creation, file management, capacity
//   download.cpp  download links (and their cache) and the content behind them
//   upload.cpp, upload_plan.cpp   the part size, the file's plan, the parts and their creation
#include "baidu/client.h"

#include <fmt/format.h>

#include "baidu/caller.h"
#include "baidu/download.h"
#include "baidu/files.h"
#include "baidu/paths.h"
#include "baidu/session.h"
#include "base/outside_text.h"

namespace netdrift::baidu {

// Members are initialised in the order client.h declares them, whatever order is written here, so
// moving a declaration there can make `*session_` or `*caller_` dereference a pointer that is
// still null. The first initialiser moves `options` away, which is why those after it read
// `options_`. Session and Caller are given the same shared HTTP client, and everything below
// Caller reaches the service through it.
Client::Client(const config::Config& config, ClientOptions options)
    : options_(std::move(options)),
      session_(std::make_unique<Session>(base::HTTPClient::shared(), config, options_)),
      caller_(std::make_unique<Caller>(base::HTTPClient::shared(), *session_, options_)),
      paths_(std::make_unique<Paths>(options_.root)),
      files_(std::make_unique<Files>(*caller_, *paths_, options_.apiBase)),
      downloads_(std::make_unique<Downloads>(
          *caller_, files_->xpanMultimedia(), options_.userAgent,
          std::vector<std::string>{options_.apiBase, options_.oauthBase, options_.uploadBase})),
      uploader_(std::make_unique<Uploader>(*caller_, *paths_, options_)) {}

// Defined here and not in the header because unique_ptr needs the complete Session, Caller, Paths,
// Files and Downloads types to delete them, and client.h only declares those names. Members are
// destroyed in reverse order of declaration, so the uploader and downloads go before the caller
// and session they refer to.
Client::~Client() = default;

// The configuration supplies the starting values and the options then run over them in the order
// given, so when two options set the same field the later one wins. The changes must be made here,
// before construction, because `options_` is const afterwards.
std::shared_ptr<Client> Client::create(const config::Config& cfg, const std::vector<Option>& options) {
  ClientOptions o = ClientOptions::fromConfig(cfg);
  for (const auto& option : options) option(o);
  // The constructor is private, so std::make_shared could not call it; `new` inside this member
  // function can.
  return std::shared_ptr<Client>(new Client(cfg, std::move(o)));
}

// Returned by value, so a string the caller keeps does not follow a later renewal. Ask again for
// each use instead of storing it.
std::string Client::token() const { return session_->token(); }
base::Status Client::refreshToken(const base::Context& ctx) { return session_->refresh(ctx); }
std::string Client::outsideText(std::string_view text) const { return session_->outsideText(text); }
APIError Client::redacted(APIError e) const { return session_->redacted(std::move(e)); }

std::string Client::authorizationURL(const std::string& redirectURI, const std::string& state) const {
  return session_->authorizationURL(redirectURI, state);
}

// `redirectURI` must be the same one that was given to authorizationURL(), since OAuth ties a code
// to the redirect address it was issued for.
base::Result<Token> Client::exchangeCode(const base::Context& ctx, const std::string& code,
                                         const std::string& redirectURI) {
  return session_->exchangeCode(ctx, code, redirectURI);
}

std::string Client::remotePath(std::string_view path) const { return paths_->remote(path); }
std::string Client::apiPath(std::string_view path) const { return paths_->api(path); }
// The reference points into state this client owns, so it must not be kept beyond the client's
// life.
const std::string& Client::root() const { return paths_->root(); }

// The list of left-out entries is dropped on return, so a caller of this overload cannot tell a
// complete listing from one with gaps. Code that acts on an entry being absent, such as deleting a
// local counterpart, should use the overload that takes `skipped`.
base::Result<std::vector<File>> Client::list(const base::Context& ctx, std::string_view path) {
  std::vector<SkippedEntry> skipped;
  return files_->list(ctx, path, skipped);
}

base::Result<std::vector<File>> Client::list(const base::Context& ctx, std::string_view path,
                                             std::vector<SkippedEntry>& skipped) {
  return files_->list(ctx, path, skipped);
}

base::Result<File> Client::stat(const base::Context& ctx, std::string_view path) { return files_->stat(ctx, path); }

// The answer has two layers: an error when the lookup failed, and a success holding an empty
// optional when the entry is gone. Callers must test both before reading the File.
base::Result<std::optional<File>> Client::statID(const base::Context& ctx, std::int64_t fsID) {
  return files_->byID(ctx, fsID);
}

base::Result<File> Client::mkdir(const base::Context& ctx, std::string_view path) { return files_->mkdir(ctx, path); }

base::Status Client::ensureDirectory(const base::Context& ctx, std::string_view path) {
  return files_->ensureDirectory(ctx, path);
}

base::Status Client::mkdirAll(const base::Context& ctx, std::string_view path) { return files_->mkdirAll(ctx, path); }
base::Status Client::deletePath(const base::Context& ctx, std::string_view path) { return files_->remove(ctx, path); }

// Differs from moveReplacing() only in the last argument, which says what becomes of an entry
// already at `to`. It is a plain string, so the compiler will not catch a misspelt one.
base::Status Client::move(const base::Context& ctx, std::string_view from, std::string_view to) {
  return files_->move(ctx, from, to, "fail");
}

base::Status Client::moveReplacing(const base::Context& ctx, std::string_view from, std::string_view to) {
  return files_->move(ctx, from, to, "overwrite");
}

base::Status Client::copy(const base::Context& ctx, std::string_view from, std::string_view to) {
  return files_->copy(ctx, from, to);
}

base::Result<baidu::Quota> Client::quota(const base::Context& ctx) { return files_->quota(ctx); }

// The link holds a token of its own, so it should not be put into logs or messages as it stands.
base::Result<std::string> Client::downloadURL(const base::Context& ctx, const File& file) {
  return downloads_->link(ctx, file);
}

base::Status Client::prefetchDownloadLinks(const base::Context& ctx, const std::vector<File>& files) {
  return downloads_->prefetchLinks(ctx, files);
}

base::Status Client::resolveDownload(const base::Context& ctx, const File& file) {
  return downloads_->resolve(ctx, file);
}

// To tie several ranges into one transfer, pass the same `version` object to each open; with null,
// nothing links one open's answer to another's. For example, offset 100 with length 50 asks for
// bytes 100 to 149.
base::Result<std::unique_ptr<base::HTTPResponse>> Client::open(const base::Context& ctx, const File& file,
                                                               std::int64_t offset, std::int64_t length,
                                                               ContentVersion* version) {
  return downloads_->open(ctx, file, offset, length, version);
}

base::Result<File> Client::uploadFile(const base::Context& ctx, const std::string& localPath,
                                      std::string_view remotePath, const UploadProgress& progress) {
  return uploader_->uploadFile(ctx, localPath, remotePath, progress);
}

base::Result<File> Client::upload(const base::Context& ctx, int fd, std::int64_t size, std::string_view remotePath,
                                  const UploadProgress& progress, const base::Time& modTime, UploadPlan* plan,
                                  OnExisting onExisting) {
  return uploader_->upload(ctx, fd, size, remotePath, progress, modTime, plan, onExisting);
}

// Unpacks the source for the uploader. The plan argument is null, so the checksums are not handed
// back, and a file already at `remotePath` is replaced. Unlike the descriptor overload above, this
// one also passes the source's journal.
base::Result<File> Client::upload(const base::Context& ctx, const UploadSource& source, std::string_view remotePath,
                                  const UploadProgress& progress) {
  auto uploaded = uploader_->upload(ctx, source.fd, source.size, remotePath, progress, source.modTime, nullptr,
                                    OnExisting::Replace, source.journal);
  // Only this one failure gets a new message, naming the source; success and other errors are
  // returned unchanged. The original error stays wrapped inside, so callers can still recognise it
  // with base::is(). The name is escaped because a file name may contain newlines or other control
  // characters, which would garble the message.
  if (!uploaded && base::is(uploaded.error(), errChangedWhileUploaded()))
    return base::fail(base::wrapText(fmt::format("{} changed while it was uploaded", base::escapeControls(source.name)),
                                     uploaded.error()));
  return uploaded;
}

// `plan` is one that an earlier upload() filled through its `plan` argument. The UploadSource
// overload yields none, so a caller that means to recreate a file later must use the descriptor
// overload.
base::Result<File> Client::recreate(const base::Context& ctx, const UploadPlan& plan, std::string_view remotePath,
                                    const base::Time& modTime) {
  return uploader_->recreate(ctx, plan, remotePath, modTime);
}

base::Result<std::int64_t> Client::uploadPartSize(const base::Context& ctx) { return uploader_->partSize(ctx); }

void Client::keepUploadPartSize(std::chrono::steady_clock::duration age) { uploader_->keepPartSize(age); }

}  // namespace netdrift::baidu
