// Reads a list answer ({"errno":0,"list":[{...},...]}) straight into File records, without
// building a document tree first: listing pages are the largest answers the client reads.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "baidu/client.h"

namespace netdrift::baidu {

class ListAnswerReader : public AnswerReader {
 public:
  APIError scan(std::string_view body) override;
  base::Status decode() override;
  std::vector<File>& files() { return files_; }
  // Calls `fn` (once, from scan, before the parse) when an answer holds `pageSize` entries.
  void onFullPage(size_t pageSize, std::function<void()> fn) {
    pageSize_ = pageSize;
    onFull_ = std::move(fn);
  }

 private:
  std::vector<File> files_;
  std::optional<base::Error> error_;
  size_t pageSize_ = 0;
  std::function<void()> onFull_;
};

// The number of entries in a list answer's "list" array counted by bracket depth alone, far
// cheaper than a parse; nothing when the text does not look like a list answer. It only
// decides how early the next page is asked for: the parse has the last word.
std::optional<size_t> countListEntries(std::string_view body);

// One page of a listing, requested on a thread of its own, so that the next page can be on
// its way while this one is still being read. The thread starts at once and asks for the page
// when begin() is called (or at once when `now`); a fetch that never begins asks for nothing.
class ListPageFetch {
 public:
  ListPageFetch(Client& client, const base::Context& ctx, std::string dir, int start, int limit, bool now);
  ~ListPageFetch();  // cancels an unfinished request and waits for its thread
  ListPageFetch(const ListPageFetch&) = delete;
  ListPageFetch& operator=(const ListPageFetch&) = delete;

  void begin();
  // Begins `next` as soon as this page's answer is seen to hold a full page (at once if it
  // has been seen already). `next` must outlive this fetch's result().
  void beginWhenFull(ListPageFetch* next);
  // Waits until the page is read; its records, or why it could not be read.
  base::Result<std::vector<File>> result();

 private:
  void run(Client& client, const std::string& dir, int start, int limit);
  void seenFull();

  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool begun_ = false;
  bool full_ = false;
  bool done_ = false;
  ListPageFetch* next_ = nullptr;
  base::Status status_;
  ListAnswerReader reader_;
  std::thread thread_;  // last, so that it starts after everything it uses
};

}  // namespace netdrift::baidu
