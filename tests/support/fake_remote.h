// The service's tree in memory, behind the interface the transfers and serve take: directories
// and files with their bytes and fs_ids, under the root "/" (records' paths are the user's).
// Its knobs force what the service only does by chance: a call that fails on its Nth time, a
// tree that changes once a call has been answered (a listing that differs between two calls).
// Every call is counted and logged; calls may come from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/remote.h"

namespace netdrift::testing {

class FakeRemote : public baidu::Remote {
 public:
  // A directory at `path`, with its missing parents.
  void addDir(std::string_view path);
  // A file of `content` at `path` (replacing one there), with its missing parents; `mtime` is
  // its recorded modification time in seconds.
  baidu::File addFile(std::string_view path, std::string_view content, std::int64_t mtime = 0);
  void erase(std::string_view path);  // with everything below it
  // The bytes of the file at `path`; none for a directory or nothing.
  std::optional<std::string> content(std::string_view path) const;
  std::optional<baidu::File> record(std::string_view path) const;

  // The `nth` call (from 1) of `op` ("list", "stat", "open", "upload", "mkdir", …, as in the
  // log) answers `err` instead.
  void failOn(const std::string& op, int nth, base::Error err);
  // Once the `nth` call of `op` has been answered, `change` runs (once) on this tree.
  void changeAfter(const std::string& op, int nth, std::function<void(FakeRemote&)> change);
  // "op path" for every call, in order.
  std::vector<std::string> calls() const;
  int count(const std::string& op) const;
  bool keptPartSize() const;
  baidu::Quota quotaAnswer;

  std::string apiPath(std::string_view path) const override;
  std::string remotePath(std::string_view path) const override;
  base::Result<std::vector<baidu::File>> list(const base::Context& ctx, std::string_view path) override;
  base::Result<std::vector<baidu::File>> list(const base::Context& ctx, std::string_view path,
                                              std::vector<baidu::SkippedEntry>& skipped) override;
  base::Result<baidu::File> stat(const base::Context& ctx, std::string_view path) override;
  base::Result<std::optional<baidu::File>> statID(const base::Context& ctx, std::int64_t fsID) override;
  base::Result<baidu::File> mkdir(const base::Context& ctx, std::string_view path) override;
  base::Status ensureDirectory(const base::Context& ctx, std::string_view path) override;
  base::Status mkdirAll(const base::Context& ctx, std::string_view path) override;
  base::Status deletePath(const base::Context& ctx, std::string_view path) override;
  base::Status move(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status moveReplacing(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status copy(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Result<baidu::Quota> quota(const base::Context& ctx) override;
  base::Status prefetchDownloadLinks(const base::Context& ctx, const std::vector<baidu::File>& files) override;
  base::Status resolveDownload(const base::Context& ctx, const baidu::File& file) override;
  // The bytes as the tree holds them at the call, checked against no version: a file changed
  // since its listing answers its new bytes, as a service that kept no validators would.
  base::Result<std::unique_ptr<base::HTTPResponse>> open(const base::Context& ctx, const baidu::File& file,
                                                         std::int64_t offset, std::int64_t length,
                                                         baidu::ContentVersion* version = nullptr) override;
  base::Result<baidu::File> upload(const base::Context& ctx, const baidu::UploadSource& source, std::string_view path,
                                   const baidu::UploadProgress& progress) override;
  // The plan holds the whole file as one part; a file already at `path` with OnExisting::Fail
  // answers the service's "exists" error (isExistsError).
  base::Result<baidu::File> upload(const base::Context& ctx, int fd, std::int64_t size, std::string_view path,
                                   const baidu::UploadProgress& progress, const base::Time& modTime,
                                   baidu::UploadPlan* plan, baidu::OnExisting onExisting) override;
  // From the bytes of any upload so far of that content checksum; none fails.
  base::Result<baidu::File> recreate(const base::Context& ctx, const baidu::UploadPlan& plan, std::string_view path,
                                     const base::Time& modTime) override;
  void keepUploadPartSize(std::chrono::steady_clock::duration age) override;

 private:
  struct Node {
    baidu::File record;
    std::string content;
  };
  struct Change {
    std::string op;
    int nth;
    std::function<void(FakeRemote&)> change;
  };
  // Logs and counts the call; its forced error, if any.
  std::optional<base::Error> enter(const std::string& op, std::string_view path);
  // Runs the changes due after the calls so far (outside the lock).
  void leave(const std::string& op);
  // A move or a copy ("move", "copy") of the entry and everything below it.
  base::Status relocate(const base::Context& ctx, const std::string& op, std::string_view from, std::string_view to,
                        bool replacing = false);
  baidu::File& makeLocked(const std::string& path, bool isDir);
  std::vector<baidu::File> childrenLocked(const std::string& dir) const;

  mutable std::mutex mu_;
  std::map<std::string, Node> tree_;  // by clean path; the root is implied
  std::int64_t nextID_ = 1000;
  std::vector<std::string> calls_;
  std::map<std::string, int> counts_;
  std::map<std::pair<std::string, int>, base::Error> failures_;
  std::vector<Change> changes_;
  std::map<std::string, std::string> uploaded_;  // bytes by their MD5, for recreate
  bool keptPartSize_ = false;
};

}  // namespace netdrift::testing
