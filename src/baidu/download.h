// Downloads over the call path: a file's download link, cached while it lasts, and its content
// from an offset.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "baidu/caller.h"
#include "baidu/content_check.h"
#include "baidu/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/time.h"

namespace netdrift::baidu {

class Downloads {
 public:
  // `metadataEndpoint` answers for file records with their links.
  Downloads(Caller& caller, std::string metadataEndpoint, std::string userAgent);

  // A link for the file (cached for 50 minutes).
  base::Result<std::string> link(const base::Context& ctx, const File& file);
  // The file's content from `offset` (`length` bytes, or to the end when 0); a link the host
  // refuses is dropped from the cache and asked for anew, once.
  base::Result<std::unique_ptr<base::HttpResponse>> open(const base::Context& ctx, const File& file,
                                                         std::int64_t offset, std::int64_t length,
                                                         ContentVersion* version);

 private:
  struct CachedLink {
    std::string url;
    base::Time expiresAt;
  };

  Caller& caller_;
  const std::string metadataEndpoint_;
  const std::string userAgent_;
  std::mutex mu_;  // guards links_
  std::map<std::int64_t, CachedLink> links_;  // by fs_id
};

}  // namespace netdrift::baidu
