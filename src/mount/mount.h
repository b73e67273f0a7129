// Mounting the remote tree: mount, serve until unmounted or cancelled, unmount.
#pragma once

#include <memory>
#include <string>

#include "baidu/client.h"
#include "base/context.h"
#include "mount/nodes.h"

namespace netdrift::mount {

struct Options {
  bool ReadOnly = false;  // the "ro" option, and every change answered EROFS
  std::string Name;       // the mount's source ("fsname"); empty means "netdrift"
};

// The file system's root object for the client; only ReadOnly is used.
std::shared_ptr<FileSystem> New(std::shared_ptr<baidu::Client> client, const Options& opts);

// Mounts at `mountpoint` and serves until the file system is unmounted from outside or `ctx`
// ends; then asks for the unmount and returns once the requests in flight (a final upload)
// have been answered.
base::Status Mount(const base::Context& ctx, std::shared_ptr<baidu::Client> client, const std::string& mountpoint,
                   const Options& opts);

}  // namespace netdrift::mount
