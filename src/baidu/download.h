// Downloads over the call path: a file's download link, cached while it lasts, and its content
// from an offset.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  // `metadataEndpoint` answers for file records with their links. The access token goes into
  // links only over https to the hosts of `endpoints` (the client's configured addresses) and
  // of the service's own domain, or over http to such a host on this machine.
  Downloads(Caller& caller, std::string metadataEndpoint, std::string userAgent,
            const std::vector<std::string>& endpoints);

  // A link for the file (cached for 50 minutes).
  base::Result<std::string> link(const base::Context& ctx, const File& file);
  // Links for many files at once, a hundred to a call, for those without one cached. A call
  // that fails leaves its files to ask at their open.
  base::Status prefetchLinks(const base::Context& ctx, const std::vector<File>& files);
  // Follows the file's link to the host that serves its bytes without fetching any, so that the
  // next open goes there straight. An answer that is no redirect changes nothing.
  base::Status resolve(const base::Context& ctx, const File& file);
  // Resolves the first of `files` and, where its byte host took its link's query as it was,
  // sends the others' opens there too with their own links' queries: one redirect followed for
  // a directory's files instead of one each. A byte host that refuses such an address, or is
  // gone, leaves that open to follow its own link.
  base::Status resolveShared(const base::Context& ctx, const std::vector<File>& files);
  // The file's content from `offset` (`length` bytes, or to the end when 0); a link the host
  // refuses is dropped from the cache and asked for anew, once.
  base::Result<std::unique_ptr<base::HTTPResponse>> open(const base::Context& ctx, const File& file,
                                                         std::int64_t offset, std::int64_t length,
                                                         ContentVersion* version);

 private:
  struct CachedLink {
    std::string url;
    std::string byteURL;  // where `url` leads, once a fetch or resolve has seen it
    base::Time expiresAt;
    bool derived = false;  // `byteURL` was made from where another link led, not seen
  };
  struct Source {
    std::string url;
    bool derived = false;  // a byte host's address made from another link's redirect
  };

  // Records of `ids` with their links, asked in one call.
  base::Result<std::vector<File>> askLinks(const base::Context& ctx, const std::vector<std::int64_t>& ids);
  // Keeps the record's link; false when the record carries none that can be used.
  base::Result<std::string> keepLink(const File& record);
  // The byte host's address when known, else the link.
  base::Result<Source> source(const base::Context& ctx, const File& file);
  // Forgets a derived byte host's address of `fsID` that failed, keeping the link.
  void dropDerived(std::int64_t fsID, const std::string& byteURL);
  // Notes where `link`, the cached link of `fsID`, led; nothing when the cache moved on.
  void keepByteURL(std::int64_t fsID, const std::string& link, const std::string& byteURL);

  Caller& caller_;
  const std::string metadataEndpoint_;
  const std::string userAgent_;
  std::vector<std::string> tokenHosts_;       // the endpoints' hosts, in lower case
  std::mutex mu_;                             // guards links_
  std::map<std::int64_t, CachedLink> links_;  // by fs_id
};

}  // namespace netdrift::baidu
