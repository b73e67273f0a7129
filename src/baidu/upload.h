// The upload of a file over the call path, and for the client's own files and its tests the
// plan of a file (part size and the service's checksums). Callers outside the module use
// Client::uploadFile and Client::upload.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/caller.h"
#include "baidu/options.h"
#include "baidu/paths.h"
#include "baidu/types.h"
#include "baidu/upload_journal.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace netdrift::baidu {

inline constexpr std::int64_t kMinPartSize = 4 << 20;
inline constexpr std::int64_t kSliceSize = 256 << 10;
inline constexpr int kMaxParts = 2048;
inline constexpr int kPartAttempts = 6;

// Told after every part sent: the bytes of this upload's parts sent so far, and the file's size.
// Called from the upload's workers, one call at a time.
using UploadProgress = std::function<void(std::int64_t sent, std::int64_t total)>;

// One local file cut into parts, with the checksums the service asks for at pre-creation.
struct UploadPlan {
  std::int64_t size = 0;
  std::int64_t partSize = 0;
  std::vector<std::string> partMD5;
  std::string contentMD5;
  std::string sliceMD5;  // of the first 256 KiB
};

// What an upload does when the service holds an entry at its path already.
enum class OnExisting {
  Replace,  // the upload takes its place
  Fail,     // the upload fails with the service's "exists" answer (isExistsError)
};

// The service's answer that an entry is at the path already.
bool isExistsError(const base::Error& err);

// What shows that an upload's local file changed: its size and modification time.
struct FileState {
  std::int64_t size = 0;
  timespec mtime{};
};

// Is, or is wrapped by, the error of an upload whose local file changed while it was sent (its
// size, its modification time or a part's bytes): sending it again would not help.
const base::Error& errChangedWhileUploaded();

struct PrecreateResponse {
  int returnType = 0;
  std::string uploadID;
  std::vector<std::int64_t> blockList;
  File info;
};

// One pass over the first `size` bytes of `fd` from its start. The whole-file digest runs on a
// thread of its own beside the part digests, fed the same read buffers.
base::Result<UploadPlan> buildUploadPlan(const base::Context& ctx, int fd, std::int64_t size, std::int64_t partSize);

// The part size of a membership level ("vip_type").
std::int64_t partSizeForLevel(int vipType);

class Uploader {
 public:
  Uploader(Caller& caller, const Paths& paths, const ClientOptions& options);

  // A local file, or an open one (`fd` readable by position from several threads), becomes the
  // remote file at `remotePath`, replacing a file there. `progress` may be empty.
  base::Result<File> uploadFile(const base::Context& ctx, const std::string& localPath, std::string_view remotePath,
                                const UploadProgress& progress);
  // With a `journal`, a file of several parts keeps its resume point there while it is sent, and
  // an upload that finds one continues it when the file and the service still allow.
  base::Result<File> upload(const base::Context& ctx, int fd, std::int64_t size, std::string_view remotePath,
                            const UploadProgress& progress, const base::Time& modTime, UploadPlan* planOut = nullptr,
                            OnExisting onExisting = OnExisting::Replace, UploadJournal* journal = nullptr);
  base::Result<File> recreate(const base::Context& ctx, const UploadPlan& plan, std::string_view remotePath,
                              const base::Time& modTime);
  // The part size: the configured one, else by the account's membership level, asked each time
  // unless keepPartSize said otherwise.
  base::Result<std::int64_t> partSize(const base::Context& ctx);
  // From now on the level's part size, once asked, answers for `age` (uploads starting together
  // wait for the one call), instead of a membership call per upload.
  void keepPartSize(std::chrono::steady_clock::duration age);

 private:
  // One try of the upload of a planned file: pre-creation, the parts the service asks for,
  // and creation.
  base::Result<File> send(const base::Context& ctx, int fd, const std::string& path, std::int64_t mtime,
                          const UploadPlan& plan, const FileState& before, const UploadProgress& progress,
                          OnExisting onExisting, UploadJournal* journal);
  // The upload continued from the journal's point: none when there is no point, or the upload
  // must be made afresh (the point was refused).
  std::optional<base::Result<File>> resumeFromJournal(const base::Context& ctx, int fd, const std::string& path,
                                                      std::int64_t mtime, const UploadPlan& plan,
                                                      const FileState& before, const UploadProgress& progress,
                                                      OnExisting onExisting, UploadJournal& journal);
  // The upload of `point` continued under its upload id: the parts it lacks, then creation.
  base::Result<File> resume(const base::Context& ctx, int fd, const std::string& path, std::int64_t mtime,
                            const UploadPlan& plan, const FileState& before, const UploadProgress& progress,
                            OnExisting onExisting, UploadResumePoint point, UploadJournal& journal);
  // The parts, then the file's check and the creation, under an upload id whose progress
  // `point` (when given) tracks; `resumed` when the id comes from an earlier run.
  base::Result<File> finish(const base::Context& ctx, int fd, const std::string& path, std::int64_t mtime,
                            const UploadPlan& plan, const FileState& before, const UploadProgress& progress,
                            OnExisting onExisting, const std::string& uploadID, const std::vector<std::int64_t>& parts,
                            UploadResumePoint* point, UploadJournal* journal, bool resumed = false);
  base::Result<PrecreateResponse> precreate(const base::Context& ctx, const std::string& path, std::int64_t modTime,
                                            const UploadPlan& plan, OnExisting onExisting = OnExisting::Replace);
  // `partSent`, when given, is told each part sent, one call at a time. With `resumed` (an
  // upload id of an earlier run), a part the service answers with an unknown upload id is not
  // tried again: the service forgot it.
  base::Status uploadPartsParallel(const base::Context& ctx, int fd, const std::string& path,
                                   const std::string& uploadID, const UploadProgress& progress, const UploadPlan& plan,
                                   const std::vector<std::int64_t>& parts,
                                   const std::function<void(std::int64_t)>& partSent = {}, bool resumed = false);
  base::Status uploadPartWithRetry(const base::Context& ctx, int fd, const std::string& path,
                                   const std::string& uploadID, std::int64_t part, std::int64_t offset,
                                   std::int64_t length, const std::string& wantMD5, bool resumed = false);
  base::Result<File> createUploadedFile(const base::Context& ctx, const std::string& path, const std::string& uploadID,
                                        const UploadPlan& plan, std::int64_t modTime,
                                        OnExisting onExisting = OnExisting::Replace);
  std::string xpanFile() const { return options_.apiBase + "/rest/2.0/xpan/file"; }

  base::Result<std::int64_t> askPartSize(const base::Context& ctx);

  Caller& caller_;
  const Paths& paths_;
  const ClientOptions& options_;
  // Held across the membership call when the part size is kept; guards the three below.
  std::mutex keptMu_;
  std::chrono::steady_clock::duration keepFor_{0};
  std::int64_t keptPartSize_ = 0;  // 0 until asked
  std::chrono::steady_clock::time_point keptAt_{};
};

}  // namespace netdrift::baidu
