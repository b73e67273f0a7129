// Reads a list answer ({"errno":0,"list":[{...},...]}) straight into File records, without
// building a document tree first: listing pages are the largest answers the client reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/caller.h"
#include "base/worker_group.h"

namespace netdrift::baidu {

class ListAnswerReader : public AnswerReader {
 public:
  // With a page size, an answer that holds a full page (as counted cheaply) is not parsed
  // here but kept as text for parseKept(), so that the caller can ask for the next page at once.
  explicit ListAnswerReader(size_t deferredPageSize = 0) : deferredPageSize_(deferredPageSize) {}

  APIError scan(std::string_view body) override;
  base::Status decode() override;
  void keep(std::string&& body) override;
  std::vector<File>& files() { return files_; }
  std::vector<SkippedEntry>& skipped() { return skipped_; }
  // Whether the last answer held a "list" array: a successful answer without one lists
  // nothing that can be trusted, not an empty directory.
  bool listed() const { return listed_; }

  // The text of a full page kept by the last answer, or nothing when that answer was parsed.
  std::optional<std::string> takeKept();
  // Parses a kept page as the request pipeline would have, appending its records to `into`.
  static base::Status parseKept(std::string_view body, std::vector<File>& into, std::vector<SkippedEntry>& skipped);

 private:
  size_t deferredPageSize_;
  bool deferred_ = false;
  std::optional<std::string> kept_;
  bool listed_ = false;
  std::vector<File> files_;
  std::vector<SkippedEntry> skipped_;
  std::optional<base::Error> error_;
};

// The error of a successful list answer that holds no "list" array.
base::Error noListError();

// The number of entries in a list answer's "list" array counted by bracket depth alone, far
// cheaper than a parse; nothing when the text does not look like a list answer.
std::optional<size_t> countListEntries(std::string_view body);

// Parses kept listing pages in order on a thread of its own while the next pages are fetched.
class ListPageParser {
 public:
  ListPageParser();
  ~ListPageParser();  // drops what is not parsed yet
  ListPageParser(const ListPageParser&) = delete;
  ListPageParser& operator=(const ListPageParser&) = delete;

  void add(std::string page);
  // Whether a page added so far has failed (without waiting for the others).
  bool failed() const;
  // Waits for every page added; their records in order, or the first page's failure. The
  // entries left out of those pages are appended to `skipped`.
  base::Result<std::vector<File>> finish(std::vector<SkippedEntry>& skipped);

 private:
  // Touched by the parser's one worker only, until finish() has joined it.
  std::vector<File> files_;
  std::vector<SkippedEntry> skipped_;
  // One worker, so pages are parsed in the order added; a failed page ends it, dropping the
  // rest. Last, so that it starts after everything it uses.
  base::Executor parser_;
};

}  // namespace netdrift::baidu
