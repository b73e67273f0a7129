#include "transfer/shared_listing.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/path.h"

namespace netdrift::transfer {

struct SharedListings::Flight {
  base::Context ctx = base::Context::background();
  std::size_t waiters = 0;
  std::optional<base::Result<baidu::Listing>> result;
  std::condition_variable done;  // the result is in, or a waiter's context ended
};

namespace {

// A directory's path under the root, rooted and clean, so that every spelling of one directory
// joins the same listing.
std::string listingKey(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string rooted(1, '/');
  rooted.append(path);
  return base::cleanPath(rooted);
}

baidu::Listing shared(std::vector<baidu::File>&& files) {
  return std::make_shared<const std::vector<baidu::File>>(std::move(files));
}

}  // namespace

SharedListings::SharedListings(std::shared_ptr<baidu::Remote> c, std::size_t workers)
    : client_(std::move(c)), stop_(base::Context::background().withCancel()), workers_(stop_, workers, workers) {}

SharedListings::~SharedListings() {
  stop_.cancel();
  (void)workers_.shutdown();
}

base::Result<baidu::Listing> SharedListings::list(const base::Context& ctx, std::string_view path) {
  const std::string key = listingKey(path);
  std::shared_ptr<Flight> f;
  {
    std::lock_guard lk(mu_);
    if (auto it = inFlight_.find(key); it != inFlight_.end()) {
      f = it->second;
    } else {
      f = std::make_shared<Flight>();
      f->ctx = stop_.withCancel();
      // Under the lock, so that the listing finds its entry in place; the line has room for
      // every worker, so the hand-over does not wait. A job never fails: its error is its
      // listing's answer, not the pool's end.
      inFlight_.emplace(key, f);
      if (!workers_.trySubmit([this, f, key] {
            run(f, key);
            return base::Status{};
          })) {
        inFlight_.erase(key);
        f.reset();
      }
    }
    if (f) ++f->waiters;
  }

  if (!f) {  // no worker to spare: this caller lists on its own
    auto files = client_->list(ctx, path);
    if (!files) return base::fail(files.error());
    return shared(std::move(*files));
  }

  auto wake = ctx.onDone([this, f] {
    std::lock_guard lk(mu_);
    f->done.notify_all();
  });
  std::unique_lock lk(mu_);
  f->done.wait(lk, [&] { return f->result.has_value() || ctx.done(); });
  --f->waiters;
  if (f->result) return *f->result;
  // The last one to leave takes the listing along: nobody is left to read it. It leaves the
  // table at once, so that a later caller starts afresh rather than joining a cancelled one.
  bool abandoned = f->waiters == 0;
  if (abandoned) {
    if (auto it = inFlight_.find(key); it != inFlight_.end() && it->second == f) inFlight_.erase(it);
  }
  lk.unlock();
  if (abandoned) f->ctx.cancel();
  return base::fail(*ctx.err());
}

void SharedListings::run(const std::shared_ptr<Flight>& f, const std::string& key) {
  auto files = client_->list(f->ctx, key);
  base::Result<baidu::Listing> result =
      files ? base::Result<baidu::Listing>(shared(std::move(*files))) : base::fail(files.error());
  std::lock_guard lk(mu_);
  f->result = std::move(result);
  f->done.notify_all();
  if (auto it = inFlight_.find(key); it != inFlight_.end() && it->second == f) inFlight_.erase(it);
}

base::Result<baidu::File> SharedListings::stat(const base::Context& ctx, std::string_view path) {
  const std::string key = listingKey(path);
  if (key == "/") return client_->stat(ctx, key);  // asks nothing
  auto entries = list(ctx, base::parentDir(key));
  if (!entries) return base::fail(entries.error());
  const std::string name = base::lastElement(key);
  for (const auto& entry : **entries) {
    if (entry.name() == name || client_->apiPath(entry.path) == key) return entry;
  }
  return base::fail(base::wrapText(fmt::format("{}: {}", baidu::errNotFound().message(), path), baidu::errNotFound()));
}

std::size_t SharedListings::waiting(std::string_view path) const {
  const std::string key = listingKey(path);
  std::lock_guard lk(mu_);
  auto it = inFlight_.find(key);
  return it == inFlight_.end() ? 0 : it->second->waiters;
}

}  // namespace netdrift::transfer
