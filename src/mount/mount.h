// Mounting the remote tree: mount, serve until unmounted or cancelled, unmount.
#pragma once

#include <memory>
#include <string>

#include "baidu/remote.h"
#include "base/context.h"
#include "cache/content_cache.h"
#include "mount/nodes.h"
#include "mount/write_back.h"

namespace netdrift::mount {

struct Options {
  bool readOnly = false;  // the "ro" option, and every change answered EROFS
  std::string name;       // the mount's source ("fsname"); empty means "netdrift"
  // Where the mount tells of what it did with the user's bytes on its own: a write it could
  // not upload, kept for recovery, and a stale mount it detached. Empty: standard error.
  NoticeSink notice{};
  // How long the kernel keeps entries and attributes, and the mount its listings.
  Freshness freshness{};
  // Where it stages writes and keeps what it could not upload; the program passes
  // LocalDirectories::fromEnvironment().
  LocalDirectories directories{};
  // The mount's own folder on this machine: the content cache, and in its "pending" folder the
  // upload queue.
  std::string cacheDir{};
  // The most bytes of file content kept on local disk in `cacheDir`, reused by later mounts
  // with the same folder; 0 keeps none and reads ask the service every time.
  std::int64_t cacheSize = 0;
  // With a delay, a close puts the file into the queue and its upload starts that long after
  // the last close; zero: every close uploads and reports the outcome.
  WriteBackOptions writeBack{};
  // A part of the line the mount prints on SIGUSR1 and at exit, about what it keeps on disk
  // (the content cache); none: nothing is said of it.
  std::function<std::string()> cacheStats{};
};

// The content cache `opts` asks for, or null when it asks for none.
base::Result<std::shared_ptr<cache::ContentCache>> openContentCache(const Options& opts);

// The file system's root object for the client.
std::shared_ptr<FileSystem> createFileSystem(std::shared_ptr<baidu::Remote> client, const Options& opts);

// Mounts at `mountpoint` and serves until the file system is unmounted from outside or `ctx`
// ends; then asks for the unmount and returns once the requests in flight (a final upload)
// have been answered.
base::Status mount(const base::Context& ctx, std::shared_ptr<baidu::Remote> client, const std::string& mountpoint,
                   const Options& opts);

}  // namespace netdrift::mount
