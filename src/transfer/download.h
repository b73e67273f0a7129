// Downloads of one remote file: to a local path, replacing it whole or not at all, or into a file
// the caller holds open. One stream, or ranges over several connections (range_policy.h); either
// way held to the entry's size and to the content's MD5 that the service sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "transfer/ranged.h"

namespace netdrift::transfer {

// Carried by the error of a whole-file copy whose answer was not of the entry's size: `got`
// bytes arrived (or were announced), `want` were expected; `beyond` when the copy stopped at the
// first byte past `want` without counting the rest.
struct SizeMismatch {
  std::int64_t got = 0;
  std::int64_t want = 0;
  bool beyond = false;
};

// Where the bytes of a whole-file copy go, in order.
using ByteWriter = std::function<base::Status(const char* data, size_t size)>;
// Told of each batch of bytes that reached their place; called from the fetch's workers too.
using ByteCounter = std::function<void(std::int64_t bytes)>;

// Copies the whole content of `file` from `from` to `write`, held to the entry's size: the
// service's answers have been seen to end early or run on without any transport error, and a
// file that is silently too short or too long is worse than a failed transfer. Bytes past the
// size are never written.
base::Status copyWholeFile(base::HTTPResponse& from, const baidu::File& file, const ByteWriter& write,
                           const ByteCounter& onBytes = {});

// Copies the whole content of `file` to `write` in order while workers fetch its `ranges` over
// `connections` connections ahead of the writer, through a buffer of kCatWindowPerConnection
// ranges per connection. The bytes are held to the Content-MD5 the service sent with them.
base::Status copyInOrder(const base::Context& ctx, baidu::Remote& client, const baidu::File& file,
                         const std::vector<ByteRange>& ranges, int connections, const ByteWriter& write);

// The transfer of one remote file under way: its one stream already open, or its ranges still
// to be asked for by the workers. A stream cut by a transport failure goes on from its first
// missing byte with a ranged request of the same version, as a range of the workers does, and
// the whole file's bytes are held to the Content-MD5 the service sent with them: a mismatch
// fails the transfer with ErrCorruptTransfer.
class Download {
 public:
  // Opens the file's one stream when `ranges` is empty, so that a refused download is known
  // before anything local is made; ranges are asked for by `writeTo`'s workers.
  static base::Result<Download> start(const base::Context& ctx, baidu::Remote& client, const baidu::File& file,
                                      std::vector<ByteRange> ranges, int connections);
  ~Download();  // closes the stream
  Download(Download&&) = default;
  Download& operator=(Download&&) = delete;

  // The whole file into `fd` at the file's own offsets, from offset 0 on; `name` names `fd` in
  // errors. With ranges, `fd` is read back for the MD5 check. The bytes go to `sink` when one is
  // given (it writes them to `fd` itself), as range 0 for the one stream.
  base::Status writeTo(int fd, const std::string& name, const ByteCounter& onBytes = {}, RangeSink* sink = nullptr);
  // The whole file over its one stream to `write`, in order.
  base::Status copyTo(const ByteWriter& write, const ByteCounter& onBytes = {});
  // The first pause before a stream or range is asked for again (doubled after each attempt
  // that brought nothing); the ranged workers' own by default.
  void setRetryPause(std::chrono::milliseconds pause) { retryPause_ = pause; }

 private:
  Download(const base::Context& ctx, baidu::Remote& client, const baidu::File& file, std::vector<ByteRange> ranges,
           int connections)
      : ctx_(&ctx),
        client_(&client),
        file_(file),
        ranges_(std::move(ranges)),
        connections_(connections),
        version_(std::make_unique<baidu::ContentVersion>()) {}

  const base::Context* ctx_;
  baidu::Remote* client_;
  baidu::File file_;
  std::vector<ByteRange> ranges_;
  int connections_;
  std::chrono::milliseconds retryPause_ = FetchOptions{}.retryPause;
  // Of the first answer; held apart so that a moved download keeps the address its fetch uses.
  std::unique_ptr<baidu::ContentVersion> version_;
  std::unique_ptr<base::HTTPResponse> body_;  // when there are no ranges
};

// The path that a download to `target` replaces: `target` itself or, through symbolic links, the
// file they lead to, so that a link stays and what it names gets the new content. Anything there
// but a regular file is refused: the rename would silently swap a pipe, a device node or a
// directory for a plain file. A path that does not exist (yet) is left to the steps that create
// it, unless a link leads there: a dangling link would have the download create its target's
// missing directories anywhere the link points.
base::Result<std::string> downloadTarget(const std::string& target);

struct DownloadOptions {
  int connections = 1;  // above 1: ranges over that many connections, when the file is large enough
  // Called once the remote entry is known and its bytes are about to flow into the local file.
  std::function<void(const baidu::File& file)> onStart;
  ByteCounter onBytes;
  // Called when the bytes have all arrived or the copy failed, before the file is made durable.
  std::function<void()> onCopied;
  // Seconds since the epoch given to the new file before its rename, so that a later run can
  // tell it unchanged; without it the file keeps the time of its writing.
  std::optional<std::int64_t> modTime;
  // The first pause before bytes that did not come are asked for again (Download::setRetryPause).
  std::chrono::milliseconds retryPause = FetchOptions{}.retryPause;
  // The bytes under way stay in "NAME.netdrift-part" beside the target when the download fails
  // or is interrupted, and a later download of the same remote version to the same target goes
  // on from them; without it a failed download leaves nothing behind.
  bool resume = true;
  // Told, in one line, that a part file left before is not used; standard error by default.
  std::function<void(const std::string& line)> notice;
};

// Downloads the remote file `remotePath` to the local `localPath`: the target is checked before
// any request, its missing directories are made, and the bytes go into a temporary file beside
// it that is synced and renamed over it, so that a failed download leaves the old file as it
// was (and, without `resume`, no temporary file behind).
base::Status downloadFile(const base::Context& ctx, baidu::Remote& client, const std::string& remotePath,
                          const std::string& localPath, const DownloadOptions& options);

// Downloads the remote entry `file`, already looked up, to `target` in the existing directory
// `dir`, the same way: a temporary file beside the target, held to the entry's size, synced and
// renamed over it. The caller has checked `target` and `dir`; nothing is resolved or made here.
base::Status downloadEntry(const base::Context& ctx, baidu::Remote& client, const baidu::File& file,
                           const std::string& dir, const std::string& target, const DownloadOptions& options);

// The same into the directory open as `dirFd`, which `dir` names in messages, the target being
// the name `leaf` in it: the temporary file is made, renamed and the directory flushed relative
// to `dirFd`, so that a link swapped in for the directory's path since it was checked leads
// nowhere.
base::Status downloadEntryAt(const base::Context& ctx, baidu::Remote& client, const baidu::File& file, int dirFd,
                             const std::string& dir, const std::string& leaf, const DownloadOptions& options);

}  // namespace netdrift::transfer
