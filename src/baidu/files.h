// The file operations over the call path: listing and metadata, directory creation, file
// management and the account's capacity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/caller.h"
#include "baidu/paths.h"
#include "baidu/types.h"
#include "base/context.h"
#include "base/error.h"

namespace netdrift::baidu {

class Files {
 public:
  Files(Caller& caller, const Paths& paths, const std::string& apiBase);

  base::Result<std::vector<File>> list(const base::Context& ctx, std::string_view path,
                                       std::vector<SkippedEntry>& skipped);
  base::Result<File> stat(const base::Context& ctx, std::string_view path);
  base::Result<std::optional<File>> byID(const base::Context& ctx, std::int64_t fsID);
  base::Result<File> mkdir(const base::Context& ctx, std::string_view path);
  base::Status ensureDirectory(const base::Context& ctx, std::string_view path);
  base::Status mkdirAll(const base::Context& ctx, std::string_view path);
  base::Status remove(const base::Context& ctx, std::string_view path);
  // All of `paths` in one call.
  base::Status removeAll(const base::Context& ctx, const std::vector<std::string>& paths);
  // `ondup` says what the service does with an existing target: "fail" or "overwrite".
  base::Status move(const base::Context& ctx, std::string_view from, std::string_view to, std::string_view ondup);
  base::Status copy(const base::Context& ctx, std::string_view from, std::string_view to);
  base::Result<Quota> quota(const base::Context& ctx);

  // The endpoints of file records and of their metadata.
  std::string xpanFile() const { return apiBase_ + "/rest/2.0/xpan/file"; }
  std::string xpanMultimedia() const { return apiBase_ + "/rest/2.0/xpan/multimedia"; }

 private:
  base::Status manage(const base::Context& ctx, const std::string& opera, const std::string& fileList,
                      std::string_view ondup = "fail");

  Caller& caller_;
  const Paths& paths_;
  const std::string apiBase_;
};

}  // namespace netdrift::baidu
