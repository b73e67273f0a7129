#include "transfer/shared_listing.h"

#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"

namespace netdrift::transfer {

struct sharedListings::flight {
  base::Context ctx = base::Context::Background();
  std::size_t waiters = 0;
  std::optional<base::Result<Entries>> result;
  std::condition_variable done;  // the result is in, or a waiter's context ended
  std::thread thread;
};

namespace {

Entries shared(std::vector<baidu::File>&& files) {
  return std::make_shared<const std::vector<baidu::File>>(std::move(files));
}

}  // namespace

sharedListings::sharedListings(std::shared_ptr<baidu::Client> c)
    : client(std::move(c)), stop(base::Context::Background().withCancel()) {}

sharedListings::~sharedListings() {
  stop.cancel();
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(mu);
    threadsDone.wait(lk, [&] { return running == 0; });
    threads.swap(finished);
  }
  for (auto& t : threads) t.join();
}

base::Result<Entries> sharedListings::List(const base::Context& ctx, std::string_view path) {
  const std::string key = client->RemotePath(path);
  std::shared_ptr<flight> f;
  std::vector<std::thread> reap;
  {
    std::lock_guard lk(mu);
    if (auto it = inFlight.find(key); it != inFlight.end()) {
      f = it->second;
    } else {
      f = std::make_shared<flight>();
      f->ctx = stop.withCancel();
      try {
        // Under the lock, so that the thread finds its handle and its entry in place.
        f->thread = std::thread([this, f, key] { run(f, key); });
        inFlight.emplace(key, f);
        ++running;
      } catch (const std::system_error&) {
        f.reset();
      }
      reap.swap(finished);
    }
    if (f) ++f->waiters;
  }
  for (auto& t : reap) t.join();  // they have finished their work; this only collects them

  if (!f) {  // no thread to spare: this caller lists on its own
    auto files = client->List(ctx, path);
    if (!files) return base::fail(files.error());
    return shared(std::move(*files));
  }

  auto wake = ctx.onDone([this, f] {
    std::lock_guard lk(mu);
    f->done.notify_all();
  });
  std::unique_lock lk(mu);
  f->done.wait(lk, [&] { return f->result.has_value() || ctx.done(); });
  --f->waiters;
  if (f->result) return *f->result;
  // The last one to leave takes the listing along: nobody is left to read it. It leaves the
  // table at once, so that a later caller starts afresh rather than joining a cancelled one.
  bool abandoned = f->waiters == 0;
  if (abandoned) {
    if (auto it = inFlight.find(key); it != inFlight.end() && it->second == f) inFlight.erase(it);
  }
  lk.unlock();
  if (abandoned) f->ctx.cancel();
  return base::fail(*ctx.err());
}

void sharedListings::run(const std::shared_ptr<flight>& f, const std::string& key) {
  auto files = client->List(f->ctx, client->APIPath(key));
  base::Result<Entries> result = files ? base::Result<Entries>(shared(std::move(*files))) : base::fail(files.error());
  std::lock_guard lk(mu);
  f->result = std::move(result);
  f->done.notify_all();
  if (auto it = inFlight.find(key); it != inFlight.end() && it->second == f) inFlight.erase(it);
  finished.push_back(std::move(f->thread));
  --running;
  threadsDone.notify_all();
}

base::Result<baidu::File> sharedListings::Stat(const base::Context& ctx, std::string_view path) {
  return client->StatThrough(path, [&](const std::string& parent) { return List(ctx, parent); });
}

std::size_t sharedListings::waiting(std::string_view path) const {
  const std::string key = client->RemotePath(path);
  std::lock_guard lk(mu);
  auto it = inFlight.find(key);
  return it == inFlight.end() ? 0 : it->second->waiters;
}

}  // namespace netdrift::transfer
