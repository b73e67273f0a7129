// The one client of the service per process: what the rest of the program holds to reach the
// service (tokens, paths under the remote root, files, downloads and uploads), with all of its
// state behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/options.h"
#include "baidu/remote.h"
#include "baidu/types.h"
#include "baidu/upload.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/time.h"
#include "config/config.h"

namespace netdrift::baidu {

class Session;
class Caller;
class Files;
class Downloads;
class Paths;
class ContentVersion;

class Client : public Remote {
 public:
  // Takes the configuration's values (defaults already applied); checks nothing. `options`
  // adjust the tuning and token hooks gathered from it.
  static std::shared_ptr<Client> create(const config::Config& config, const std::vector<Option>& options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The access token in force now.
  std::string token() const;
  // A refresh that happens whatever the token's state (with the newest refresh token stored).
  base::Status refreshToken(const base::Context& ctx);
  // An outside text (an answer's body or message) fit for an error: the secrets this client
  // holds and the usual secret fields redacted, control characters escaped, the length cut.
  std::string outsideText(std::string_view text) const;
  // An error answer with its outside texts redacted of the secrets this client holds.
  APIError redacted(APIError e) const;

  // Browser authorization: the authorization page's address (state left out when empty), and
  // the exchange of its code for tokens, which puts them in force and hands them to the saver.
  std::string authorizationURL(const std::string& redirectURI, const std::string& state) const;
  base::Result<Token> exchangeCode(const base::Context& ctx, const std::string& code, const std::string& redirectURI);

  // Paths.
  std::string remotePath(std::string_view path) const override;
  std::string apiPath(std::string_view path) const override;
  const std::string& root() const;

  // Listing and metadata.
  base::Result<std::vector<File>> list(const base::Context& ctx, std::string_view path) override;
  // The same, with the entries that had to be left out appended to `skipped`.
  base::Result<std::vector<File>> list(const base::Context& ctx, std::string_view path,
                                       std::vector<SkippedEntry>& skipped) override;
  base::Result<File> stat(const base::Context& ctx, std::string_view path) override;
  // The entry of that fs_id wherever it is now, in one call; none once it is gone.
  base::Result<std::optional<File>> statID(const base::Context& ctx, std::int64_t fsID) override;

  // Directory creation and file management.
  base::Result<File> mkdir(const base::Context& ctx, std::string_view path) override;
  base::Status ensureDirectory(const base::Context& ctx, std::string_view path) override;
  base::Status mkdirAll(const base::Context& ctx, std::string_view path) override;
  base::Status deletePath(const base::Context& ctx, std::string_view path) override;
  base::Status deletePaths(const base::Context& ctx, const std::vector<std::string>& paths) override;
  base::Status move(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status copy(const base::Context& ctx, std::string_view from, std::string_view to) override;
  // Move that replaces an entry already at `to`, in the same one call.
  base::Status moveReplacing(const base::Context& ctx, std::string_view from, std::string_view to) override;

  // Download: a link for the file (cached for 50 minutes), and its content from `offset`
  // (`length` bytes, or to the end when 0). The stream is the caller's to close.
  base::Result<std::string> downloadURL(const base::Context& ctx, const File& file);
  // Many files' links asked ahead, a hundred to a call, so that their opens ask none; a call
  // that fails only leaves its files to ask at their open.
  base::Status prefetchDownloadLinks(const base::Context& ctx, const std::vector<File>& files) override;
  // The file's link followed ahead to the host that serves the bytes (no byte fetched), so that
  // its next open is one request. Opens of a file also remember where its link led.
  base::Status resolveDownload(const base::Context& ctx, const File& file) override;
  base::Status resolveDownloads(const base::Context& ctx, const std::vector<File>& files) override;
  // A ranged answer must hold exactly the bytes asked for, of a file of the listed size; with a
  // `version`, every answer must also be of the version that its first answer was.
  base::Result<std::unique_ptr<base::HTTPResponse>> open(const base::Context& ctx, const File& file,
                                                         std::int64_t offset, std::int64_t length,
                                                         ContentVersion* version = nullptr) override;

  // Capacity.
  base::Result<baidu::Quota> quota(const base::Context& ctx) override;

  // Upload: a local file, or an open one (`fd` readable by position from several threads),
  // becomes the remote file at `remotePath`, replacing a file there. `progress` may be empty.
  base::Result<File> upload(const base::Context& ctx, const UploadSource& source, std::string_view remotePath,
                            const UploadProgress& progress) override;
  base::Result<File> uploadFile(const base::Context& ctx, const std::string& localPath, std::string_view remotePath,
                                const UploadProgress& progress);
  // `plan`, when given, receives the checksums the upload was made with.
  base::Result<File> upload(const base::Context& ctx, int fd, std::int64_t size, std::string_view remotePath,
                            const UploadProgress& progress, const base::Time& modTime, UploadPlan* plan = nullptr,
                            OnExisting onExisting = OnExisting::Replace) override;
  // The file of those checksums made again at `remotePath` with another modification time,
  // from the content the service holds: no byte is sent. Fails when the service asks for any.
  base::Result<File> recreate(const base::Context& ctx, const UploadPlan& plan, std::string_view remotePath,
                              const base::Time& modTime) override;
  // The part size an upload uses: the configured one, else by the account's membership level.
  base::Result<std::int64_t> uploadPartSize(const base::Context& ctx);
  // From now on the membership level's part size, once asked, serves the uploads of the next
  // `age` instead of being asked again by each (for a run of many files, a mount).
  void keepUploadPartSize(std::chrono::steady_clock::duration age) override;

 private:
  Client(const config::Config& config, ClientOptions options);

  // Declared in the order they are built: each part holds references to those above it.
  const ClientOptions options_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<Caller> caller_;
  std::unique_ptr<Paths> paths_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<Downloads> downloads_;
  std::unique_ptr<Uploader> uploader_;
};

}  // namespace netdrift::baidu
