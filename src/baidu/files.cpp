// Listing, metadata, file management and download.
#include <fmt/format.h>

#include "baidu/client.h"
#include "baidu/content_check.h"
#include "baidu/listing.h"
#include "base/path.h"
#include "base/url.h"

namespace netdrift::baidu {

namespace {
constexpr int kPageSize = 1000;
constexpr auto kDownloadLinkLifetime = std::chrono::seconds(3000);
constexpr size_t kDownloadErrorBodyLimit = 64 << 10;

// Go-style path.Dir and path.Base of a clean rooted path.
std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return base::cleanPath(p.substr(0, slash + 1));
}

Decoder intoFile(File& out) {
  return [&out](const base::Json& j) -> base::Status {
    auto f = File::fromJSON(j);
    if (!f) return base::fail(f.error());
    out = std::move(*f);
    return {};
  };
}
}  // namespace

// ---- listing and metadata ----

base::Result<std::vector<File>> Client::List(const base::Context& ctx, std::string_view path) {
  std::vector<SkippedEntry> skipped;
  return List(ctx, path, skipped);
}

base::Result<std::vector<File>> Client::List(const base::Context& ctx, std::string_view path,
                                             std::vector<SkippedEntry>& skipped) {
  const std::string dir = RemotePath(path);
  // A full page means another follows, so the next is asked for at once and the full one is
  // parsed meanwhile on the parser's thread; the short last page is parsed here.
  std::optional<ListPageParser> parser;
  for (int start = 0;; start += kPageSize) {
    if (parser && parser->failed()) return base::fail(parser->finish(skipped).error());  // no use reading on
    base::Values query{{"method", {"list"}},
                       {"dir", {dir}},
                       {"start", {std::to_string(start)}},
                       {"limit", {std::to_string(kPageSize)}},
                       {"order", {"name"}}};
    ListAnswerReader reader(kPageSize);
    if (auto st = request(ctx, "GET", xpanFile(), &query, nullptr, reader); !st) return base::fail(st.error());
    if (auto kept = reader.takeKept()) {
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
      return std::move(reader.files());
    }
    auto all = parser->finish(skipped);
    if (!all) return base::fail(all.error());
    keepSkipped();
    std::vector<File>& last = reader.files();
    all->insert(all->end(), std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
    return all;
  }
}

base::Result<File> Client::Stat(const base::Context& ctx, std::string_view path) {
  return StatThrough(path, [&](const std::string& parent) -> base::Result<Listing> {
    auto entries = List(ctx, parent);
    if (!entries) return base::fail(entries.error());
    return std::make_shared<const std::vector<File>>(std::move(*entries));
  });
}

base::Result<File> Client::StatThrough(std::string_view path, const ParentLister& listParent) const {
  const std::string mapped = RemotePath(path);
  if (mapped == root) {  // the root is known without asking
    File f;
    f.Path = mapped;
    f.ServerFilename = base::lastElement(mapped);
    f.IsDir = 1;
    return f;
  }
  auto entries = listParent(parentOf(APIPath(mapped)));
  if (!entries) return base::fail(entries.error());
  const std::string name = base::lastElement(mapped);
  for (const auto& entry : **entries) {
    if (entry.Path == mapped || entry.Name() == name) return entry;
  }
  return base::fail(base::wrapText(fmt::format("{}: {}", ErrNotFound().message(), path), ErrNotFound()));
}

// ---- directory creation and file management ----

base::Result<File> Client::Mkdir(const base::Context& ctx, std::string_view path) {
  base::Values query{{"method", {"create"}}};
  base::Values form{{"path", {RemotePath(path)}}, {"size", {"0"}}, {"isdir", {"1"}}, {"rtype", {"3"}}};
  File created;
  if (auto st = request(ctx, "POST", xpanFile(), &query, &form, intoFile(created)); !st) return base::fail(st.error());
  return created;
}

base::Status Client::EnsureDirectory(const base::Context& ctx, std::string_view path) {
  auto entry = Stat(ctx, path);
  if (!entry) {
    if (base::is(entry.error(), ErrNotFound())) {
      if (auto made = Mkdir(ctx, path); !made)
        return base::fail(base::wrap(fmt::format("create remote directory {}", path), made.error()));
      return {};
    }
    return base::fail(base::wrap(fmt::format("check remote directory {}", path), entry.error()));
  }
  if (!entry->IsDirectory()) return base::fail(fmt::format("remote path exists and is not a directory: {}", path));
  return {};
}

base::Status Client::MkdirAll(const base::Context& ctx, std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string clean = base::cleanPath("/" + std::string(path));
  if (clean == "/") return {};
  std::string prefix;
  size_t i = 1;
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    prefix.append(1, '/').append(clean, i, j - i);
    if (auto st = EnsureDirectory(ctx, prefix); !st) return st;
    i = j + 1;
  }
  return {};
}

base::Status Client::Delete(const base::Context& ctx, std::string_view path) {
  const std::string mapped = RemotePath(path);
  if (mapped == root) return base::fail("refusing to delete the configured remote root");
  base::OrderedJson list = base::OrderedJson::array({mapped});
  return manage(ctx, "delete", base::encodeJSON(list));
}

namespace {
std::string moveList(const std::string& from, const std::string& to) {
  base::OrderedJson entry = base::OrderedJson::object();
  entry["dest"] = parentOf(to);
  entry["newname"] = base::lastElement(to);
  entry["path"] = from;
  return base::encodeJSON(base::OrderedJson::array({entry}));
}
}  // namespace

base::Status Client::Move(const base::Context& ctx, std::string_view from, std::string_view to) {
  const std::string source = RemotePath(from);
  if (source == root) return base::fail("refusing to move the configured remote root");
  return manage(ctx, "move", moveList(source, RemotePath(to)));
}

base::Status Client::MoveReplacing(const base::Context& ctx, std::string_view from, std::string_view to) {
  const std::string source = RemotePath(from);
  if (source == root) return base::fail("refusing to move the configured remote root");
  return manage(ctx, "move", moveList(source, RemotePath(to)), "overwrite");
}

base::Status Client::Copy(const base::Context& ctx, std::string_view from, std::string_view to) {
  return manage(ctx, "copy", moveList(RemotePath(from), RemotePath(to)));
}

base::Status Client::manage(const base::Context& ctx, const std::string& opera, const std::string& fileList,
                            std::string_view ondup) {
  base::Values query{{"method", {"filemanager"}}, {"opera", {opera}}};
  base::Values form{{"async", {"0"}}, {"ondup", {std::string(ondup)}}, {"filelist", {fileList}}};
  return request(ctx, "POST", xpanFile(), &query, &form, nullptr);
}

// ---- download ----

namespace {
// Sets access_token in a link's query, written anew in the standard encoding; fails for text
// that is not an absolute URL. The rest of the link stays as the service wrote it (libcurl's
// own text of it would fold dot segments and rewrite numeric hosts).
base::Result<std::string> withAccessToken(const std::string& link, const std::string& token) {
  if (auto u = base::URL::parse(link); !u) return base::fail(u.error());
  const base::URLText text = base::splitURL(link);
  base::Values values = base::parseQuery(text.query);
  values["access_token"] = {token};
  std::string out = std::string(text.head) + "?" + base::encodeValues(values);
  if (text.hasFragment) out += "#" + std::string(text.fragment);
  return out;
}

// A ranged answer must hold the range asked for, of the file as listed; any answer must be of
// the version the transfer began with.
base::Status checkAnswer(const base::HttpResponse& answer, const File& file, std::int64_t offset,
                         std::int64_t length, ContentVersion* version) {
  const bool ranged = offset > 0 || length > 0;
  if (answer.status() == 206) {
    if (!ranged) return base::fail(base::wrapText(fmt::format("{}: a part for a whole file", ErrWrongRange().message()), ErrWrongRange()));
    if (auto st = checkContentRange(answer, offset, length, file.Size); !st) return st;
  } else if (ranged && file.Size > 0) {
    // The whole file instead of a range: skipped up to the offset, so it must be the file listed.
    const std::string announced = answer.header("Content-Length");
    if (!announced.empty() && announced != std::to_string(file.Size))
      return base::fail(base::wrapText(fmt::format("{}: the file has {} bytes, not the {} listed", ErrContentChanged().message(),
                                                   announced.substr(0, 20), file.Size),
                                       ErrContentChanged()));
  }
  if (version) return version->check(answer);
  return {};
}
}  // namespace

base::Result<std::string> Client::DownloadURL(const base::Context& ctx, const File& file) {
  if (file.FSID == 0) return base::fail("file has no fs_id");
  {
    std::lock_guard lk(downloadMu);
    auto it = downloadURL.find(file.FSID);
    if (it != downloadURL.end() && base::Time::now().before(it->second.expiresAt)) return it->second.url;
  }
  base::Values query{{"method", {"filemetas"}},
                     {"fsids", {base::encodeJSON(base::OrderedJson::array({file.FSID}))}},
                     {"dlink", {"1"}}};
  std::vector<File> records;
  auto st = request(ctx, "GET", xpanMultimedia(), &query, nullptr, [&records](const base::Json& j) -> base::Status {
    auto files = filesFromListAnswer(j);
    if (!files) return base::fail(files.error());
    records = std::move(*files);
    return {};
  });
  if (!st) return base::fail(st.error());
  if (records.empty() || records.front().DLink.empty()) return base::fail("Baidu returned no download URL");
  auto link = withAccessToken(records.front().DLink, token());
  if (!link) return base::fail(base::wrap("parse download URL", link.error()));
  std::lock_guard lk(downloadMu);
  downloadURL[file.FSID] = cachedDownloadURL{*link, base::Time::now().add(kDownloadLinkLifetime)};
  return *link;
}

base::Result<std::unique_ptr<base::HttpResponse>> Client::Open(const base::Context& ctx, const File& file,
                                                               std::int64_t offset, std::int64_t length,
                                                               ContentVersion* version) {
  const bool ranged = offset > 0 || length > 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto link = DownloadURL(ctx, file);
    if (!link) return base::fail(link.error());
    base::HttpRequest req;
    req.method = "GET";
    req.url = *link;
    req.headers.emplace_back("User-Agent", userAgent);
    if (ranged) {
      std::string range = fmt::format("bytes={}-", offset);
      if (length > 0) range += std::to_string(offset + length - 1);
      req.headers.emplace_back("Range", range);
      // Bytes of another version than the transfer began with come back whole, as a 200.
      if (version)
        if (std::string validator = version->ifRange(); !validator.empty()) req.headers.emplace_back("If-Range", validator);
    }
    auto resp = httpClient.send(ctx, req);
    if (!resp) return base::fail(base::wrap(fmt::format("download {}", file.Path), resp.error()));
    auto& body = *resp;
    const int status = body->status();
    if (status == 200 || status == 206) {
      if (auto st = checkAnswer(*body, file, offset, length, version); !st) {
        body->close();
        return base::fail(base::wrap(fmt::format("download {}", file.Path), st.error()));
      }
    }
    if (status == 206) return std::move(body);
    if (status == 200) {
      std::int64_t left = offset;
      char buf[64 << 10];
      while (left > 0) {
        auto n = body->read(buf, static_cast<size_t>(std::min<std::int64_t>(left, sizeof buf)));
        std::optional<base::Error> err;
        if (!n) err = n.error();
        else if (*n == 0) err = base::Error::New("EOF");
        if (err) {
          body->close();
          return base::fail(base::wrap(fmt::format("seek download {} to {}", file.Path, offset), *err));
        }
        left -= static_cast<std::int64_t>(*n);
      }
      return std::move(body);
    }
    auto text = body->readAll(kDownloadErrorBodyLimit);
    body->close();
    if (attempt == 0 && (status == 401 || status == 403 || status == 404)) {
      std::lock_guard lk(downloadMu);
      downloadURL.erase(file.FSID);
      continue;
    }
    return base::fail(fmt::format("download {}: HTTP {}: {}", file.Path, body->statusLine(),
                                  outsideText(base::trimSpace(text ? *text : std::string()))));
  }
  return base::fail("download: no attempt left");  // not reached: the second attempt always returns
}

}  // namespace netdrift::baidu
