// Listing, metadata, file management and the capacity.
#include "baidu/files.h"

#include <fmt/format.h>

#include "baidu/listing.h"
#include "base/path.h"

namespace netdrift::baidu {

namespace {
// Serves both as the `limit` sent and as the count at which the reader treats a page as full. The
// two must agree: with a smaller limit, the first page would look short and end the listing early.
constexpr int kPageSize = 1000;

Decoder intoFile(File& out) {
  return [&out](const base::JSON& j) -> base::Status {
    auto f = File::fromJSON(j);
    if (!f) return base::fail(f.error());
    out = std::move(*f);
    return {};
  };
}
}  // namespace

// The caller and the paths are held by reference and must outlive this object; the base address is
// copied.
Files::Files(Caller& caller, const Paths& paths, const std::string& apiBase)
    : caller_(caller), paths_(paths), apiBase_(apiBase) {}

// ---- listing and metadata ----

base::Result<std::vector<File>> Files::list(const base::Context& ctx, std::string_view path,
                                            std::vector<SkippedEntry>& skipped) {
  const std::string dir = paths_.remote(path);
  // A full page means another follows, so the next is asked for at once and the full one is
  // parsed meanwhile on the parser's thread; the short last page is parsed here.
  std::optional<ListPageParser> parser;
  // With 2500 entries, starts 0 and 1000 give full pages for the parser and start 2000 gives 500,
  // which ends the loop. With exactly 2000, the third answer must hold an empty list to end it.
  for (int start = 0;; start += kPageSize) {
    // Once a page has failed the parser drops the queued ones unparsed, so finish() returns soon,
    // and it leaves `skipped` as it was.
    if (parser && parser->failed()) return base::fail(parser->finish(skipped).error());  // no use reading on
    base::Values query{{"method", {"list"}},
                       {"dir", {dir}},
                       {"start", {std::to_string(start)}},
                       {"limit", {std::to_string(kPageSize)}},
                       {"order", {"name"}}};
    ListAnswerReader reader(kPageSize);
    if (auto st = caller_.request(ctx, "GET", xpanFile(), &query, nullptr, reader); !st) return base::fail(st.error());
    if (auto kept = reader.takeKept()) {
      // The thread starts with the first full page, so a directory that fits in one short page
      // never pays for it.
      if (!parser) parser.emplace();
      parser->add(std::move(*kept));
      continue;
    }
    // An empty answer is never decoded; without a list it says nothing of the directory.
    if (!reader.listed()) return base::fail(base::wrap("decode Baidu API response", noListError()));
    auto keepSkipped = [&] {
      skipped.insert(skipped.end(), std::make_move_iterator(reader.skipped().begin()),
                     std::make_move_iterator(reader.skipped().end()));
    };
    if (!parser) {
      keepSkipped();
      // files() returns a reference, so without the move every record would be copied.
      return std::move(reader.files());
    }
    // Waits for all earlier pages. Their records and skipped entries must go in before those of
    // the last page, or the listing would lose its order.
    auto all = parser->finish(skipped);
    if (!all) return base::fail(all.error());
    keepSkipped();
    std::vector<File>& last = reader.files();
    all->insert(all->end(), std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
    return all;
  }
}

base::Result<File> Files::stat(const base::Context& ctx, std::string_view path) {
  const std::string mapped = paths_.remote(path);
  if (mapped == paths_.root()) {  // the root is known without asking
    File f;
    f.path = mapped;
    f.serverFilename = base::lastElement(mapped);
    f.isDir = 1;
    return f;
  }
  std::vector<SkippedEntry> skipped;
  auto entries = list(ctx, base::parentDir(paths_.api(mapped)), skipped);
  if (!entries) return base::fail(entries.error());
  const std::string name = base::lastElement(mapped);
  for (auto& entry : *entries) {
    if (entry.path == mapped || entry.name() == name) return std::move(entry);
  }
  return base::fail(base::wrapText(fmt::format("{}: {}", errNotFound().message(), path), errNotFound()));
}

base::Result<std::optional<File>> Files::byID(const base::Context& ctx, std::int64_t fsID) {
  // The service answers an unknown id with errno 12 ("some files do not exist").
  constexpr int kSomeMissing = 12;
  base::Values query{{"method", {"filemetas"}}, {"fsids", {fmt::format("[{}]", fsID)}}};
  std::vector<File> records;
  auto st =
      caller_.request(ctx, "GET", xpanMultimedia(), &query, nullptr, [&records](const base::JSON& j) -> base::Status {
        auto files = filesFromListAnswer(j);
        if (!files) return base::fail(files.error());
        records = std::move(*files);
        return {};
      });
  if (!st) {
    const auto* api = base::as<APIError>(st.error());
    if (api && api->effectiveErrno() == kSomeMissing) return std::optional<File>();
    return base::fail(st.error());
  }
  for (auto& record : records)
    if (record.fsID == fsID) return std::optional<File>(std::move(record));
  return std::optional<File>();
}

// ---- directory creation and file management ----

base::Result<File> Files::mkdir(const base::Context& ctx, std::string_view path) {
  base::Values query{{"method", {"create"}}};
  base::Values form{{"path", {paths_.remote(path)}}, {"size", {"0"}}, {"isdir", {"1"}}, {"rtype", {"3"}}};
  File created;
  if (auto st = caller_.request(ctx, "POST", xpanFile(), &query, &form, intoFile(created)); !st)
    return base::fail(st.error());
  return created;
}

base::Status Files::ensureDirectory(const base::Context& ctx, std::string_view path) {
  auto entry = stat(ctx, path);
  if (!entry) {
    if (base::is(entry.error(), errNotFound())) {
      if (auto made = mkdir(ctx, path); !made)
        return base::fail(base::wrap(fmt::format("create remote directory {}", path), made.error()));
      return {};
    }
    return base::fail(base::wrap(fmt::format("check remote directory {}", path), entry.error()));
  }
  if (!entry->isDirectory()) return base::fail(fmt::format("remote path exists and is not a directory: {}", path));
  return {};
}

// Walks down from the top, since each level must exist before the next is looked up in it.
// "a/b//c/" is cleaned to "/a/b/c", and the prefix becomes "/a", "/a/b", then "/a/b/c". The first
// failure stops the walk, and directories made before it remain.
base::Status Files::mkdirAll(const base::Context& ctx, std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string clean = base::cleanPath("/" + std::string(path));
  if (clean == "/") return {};
  std::string prefix;
  size_t i = 1;
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    prefix.append(1, '/').append(clean, i, j - i);
    if (auto st = ensureDirectory(ctx, prefix); !st) return st;
    i = j + 1;
  }
  return {};
}

base::Status Files::remove(const base::Context& ctx, std::string_view path) {
  const std::string mapped = paths_.remote(path);
  if (mapped == paths_.root()) return base::fail("refusing to delete the configured remote root");
  base::OrderedJSON list = base::OrderedJSON::array({mapped});
  return manage(ctx, "delete", base::encodeJSON(list));
}

base::Status Files::removeAll(const base::Context& ctx, const std::vector<std::string>& paths) {
  base::OrderedJSON list = base::OrderedJSON::array();
  for (const auto& path : paths) {
    const std::string mapped = paths_.remote(path);
    if (mapped == paths_.root()) return base::fail("refusing to delete the configured remote root");
    list.push_back(mapped);
  }
  return manage(ctx, "delete", base::encodeJSON(list));
}

namespace {
std::string moveList(const std::string& from, const std::string& to) {
  base::OrderedJSON entry = base::OrderedJSON::object();
  entry["dest"] = base::parentDir(to);
  entry["newname"] = base::lastElement(to);
  entry["path"] = from;
  return base::encodeJSON(base::OrderedJSON::array({entry}));
}
}  // namespace

base::Status Files::move(const base::Context& ctx, std::string_view from, std::string_view to, std::string_view ondup) {
  const std::string source = paths_.remote(from);
  if (source == paths_.root()) return base::fail("refusing to move the configured remote root");
  return manage(ctx, "move", moveList(source, paths_.remote(to)), ondup);
}

// The source stays in place, so the root is not refused as it is in move(). `ondup` keeps its
// default, "fail".
base::Status Files::copy(const base::Context& ctx, std::string_view from, std::string_view to) {
  return manage(ctx, "copy", moveList(paths_.remote(from), paths_.remote(to)));
}

namespace {
// A file-manager answer: a failed batch reports the failing entry's own error ("the target
// exists", "the source is missing") rather than the batch's, which says only that one failed.
class BatchAnswerReader : public AnswerReader {
 public:
  APIError scan(std::string_view body) override {
    auto parsed = base::parseJSON(body);
    return parsed ? APIError::ofBatch(*parsed, body) : APIError{};
  }
  base::Status decode() override { return {}; }
};
}  // namespace

base::Status Files::manage(const base::Context& ctx, const std::string& opera, const std::string& fileList,
                           std::string_view ondup) {
  base::Values query{{"method", {"filemanager"}}, {"opera", {opera}}};
  base::Values form{{"async", {"0"}}, {"ondup", {std::string(ondup)}}, {"filelist", {fileList}}};
  BatchAnswerReader reader;
  return caller_.request(ctx, "POST", xpanFile(), &query, &form, reader);
}

base::Result<Quota> Files::quota(const base::Context& ctx) {
  Quota q;
  auto st =
      caller_.request(ctx, "GET", apiBase_ + "/api/quota", nullptr, nullptr, [&q](const base::JSON& j) -> base::Status {
        if (auto s = base::expectObject(j, "quota"); !s) return s;
        if (auto s = base::readField(j, "total", q.total); !s) return s;
        return base::readField(j, "used", q.used);
      });
  if (!st) return base::fail(st.error());
  return q;
}

}  // namespace netdrift::baidu
