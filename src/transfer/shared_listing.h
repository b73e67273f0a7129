// Directory listings shared by the requests that want the same directory at the same time: a
// busy directory is listed once for all the lookups that arrive while its listing runs, instead
// of once per request. Nothing is kept after a listing has been handed out, so no answer is
// staler than a listing of its own would have been.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker_group.h"

namespace netdrift::transfer {

class SharedListings {
 public:
  explicit SharedListings(std::shared_ptr<baidu::Remote> client, std::size_t workers = kWorkers);
  ~SharedListings();  // cancels the listings still running and waits for them
  SharedListings(const SharedListings&) = delete;
  SharedListings& operator=(const SharedListings&) = delete;

  // Remote::list of `path`: joins the listing of the same directory under way, or starts one.
  // Everyone waiting gets that listing's entries or its error. `ctx` bounds only this caller's
  // wait. The listing belongs to no caller: it runs on a worker of the listings' pool under a
  // context of its own, so that the caller who started it can leave as promptly as any other
  // without failing those still waiting; once the last of them has gone nobody would read it,
  // and it is cancelled. With every worker busy the caller lists on its own.
  base::Result<baidu::Listing> list(const base::Context& ctx, std::string_view path);
  // Remote::stat of `path`, its parent listed through `list`.
  base::Result<baidu::File> stat(const base::Context& ctx, std::string_view path);

  // The callers waiting for the listing of `path` now.
  std::size_t waiting(std::string_view path) const;

  // Listings under way at once on the pool; more run on their callers' threads.
  static constexpr std::size_t kWorkers = 32;

 private:
  struct Flight;
  void run(const std::shared_ptr<Flight>& f, const std::string& key);

  std::shared_ptr<baidu::Remote> client_;
  // Parent of every listing's context, so that the destructor can end them all.
  base::Context stop_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> inFlight_;  // by mapped path
  // Last, so that its workers are joined before what they use goes.
  base::Executor workers_;
};

}  // namespace netdrift::transfer
