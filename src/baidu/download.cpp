// Download links and the content behind them.
#include "baidu/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "baidu/trace.h"
#include "base/format.h"
#include "base/outside_text.h"
#include "base/url.h"

namespace netdrift::baidu {

namespace {
constexpr auto kDownloadLinkLifetime = std::chrono::seconds(3000);
constexpr size_t kDownloadErrorBodyLimit = 64 << 10;
// File records asked for in one metadata call: the service takes up to a hundred ids.
constexpr size_t kLinksPerCall = 100;
}  // namespace

namespace {
// The service's own domain: its API, sign-in and transfer hosts are all under it.
constexpr std::string_view kServiceDomain = "baidu.com";

// A host as libcurl gives it, in lower case and without the dot that may end a full name.
std::string comparableHost(std::string host) {
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// A name under `domain` written in the plain letters of a host name, so that no escape or
// unusual character can make another host look like one of the domain.
bool underDomain(std::string_view host, std::string_view domain) {
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string_view::npos) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}
}  // namespace

Downloads::Downloads(Caller& caller, std::string metadataEndpoint, std::string userAgent,
                     const std::vector<std::string>& endpoints)
    : caller_(caller), metadataEndpoint_(std::move(metadataEndpoint)), userAgent_(std::move(userAgent)) {
  for (const auto& endpoint : endpoints) {
    auto u = base::URL::parse(endpoint);
    if (!u) continue;
    if (auto host = u->get(base::URL::Part::Host); host && !host->empty()) tokenHosts_.push_back(comparableHost(*host));
  }
}

namespace {
// The access token rides in the link's query, so a link elsewhere than the service (a record
// another party wrote, an endpoint that lies) would hand it over: it goes only over https to
// the service's hosts, or over http to such a host on this machine (the emulator's links).
base::Status checkLinkHost(const base::URL& u, const std::vector<std::string>& tokenHosts, const std::string& path) {
  const std::string scheme = u.get(base::URL::Part::Scheme).value_or("");
  const std::string written = u.get(base::URL::Part::Host).value_or("");
  const std::string host = comparableHost(written);
  const std::string shown = base::escapeControls(written.substr(0, 100));
  const bool own = underDomain(host, kServiceDomain) ||
                   (!host.empty() && std::find(tokenHosts.begin(), tokenHosts.end(), host) != tokenHosts.end());
  if (!own)
    return base::fail(fmt::format(
        "download {}: refusing a link to {}: the access token goes only to the service's hosts", path, shown));
  if (scheme != "https" && !(scheme == "http" && base::isLoopbackHost(host)))
    return base::fail(fmt::format("download {}: refusing a link to {} over {}: the access token goes only over https",
                                  path, shown, base::escapeControls(scheme.substr(0, 20))));
  return {};
}

// Sets access_token in a link's query, written anew in the standard encoding; fails for text
// that is not an absolute URL. The rest of the link stays as the service wrote it (libcurl's
// own text of it would fold dot segments and rewrite numeric hosts).
base::Result<std::string> withAccessToken(const std::string& link, const std::string& token) {
  const base::URLText text = base::splitURL(link);
  base::Values values = base::parseQuery(text.query);
  values["access_token"] = {token};
  std::string out = std::string(text.head) + "?" + base::encodeValues(values);
  if (text.hasFragment) out += "#" + std::string(text.fragment);
  return out;
}

// A ranged answer must hold the range asked for, of the file as listed; any answer must be of
// the version the transfer began with.
base::Status checkAnswer(const base::HTTPResponse& answer, const File& file, std::int64_t offset, std::int64_t length,
                         ContentVersion* version) {
  const bool ranged = offset > 0 || length > 0;
  if (answer.status() == 206) {
    if (!ranged)
      return base::fail(
          base::wrapText(fmt::format("{}: a part for a whole file", errWrongRange().message()), errWrongRange()));
    if (auto st = checkContentRange(answer, offset, length, file.size); !st) return st;
  } else if (ranged && file.size > 0) {
    // The whole file instead of a range: skipped up to the offset, so it must be the file listed.
    const std::string announced = answer.header("Content-Length");
    if (!announced.empty() && announced != std::to_string(file.size))
      return base::fail(base::wrapText(fmt::format("{}: the file has {} bytes, not the {} listed",
                                                   errContentChanged().message(), announced.substr(0, 20), file.size),
                                       errContentChanged()));
  }
  if (version) return version->check(answer);
  return {};
}
}  // namespace

namespace {
// The metadata answer for ids the service does not hold: "some files do not exist" (a failed
// batch), "not found" and "file does not exist".
bool heldNoMore(const base::Error& err) {
  const auto* api = base::as<APIError>(err);
  if (!api) return false;
  const int code = api->effectiveErrno();
  return code == 12 || code == -9 || code == 31066;
}
}  // namespace

base::Result<std::vector<File>> Downloads::askLinks(const base::Context& ctx, const std::vector<std::int64_t>& ids) {
  base::OrderedJSON fsIDs = base::OrderedJSON::array();
  for (std::int64_t id : ids) fsIDs.push_back(id);
  base::Values query{{"method", {"filemetas"}}, {"fsids", {base::encodeJSON(fsIDs)}}, {"dlink", {"1"}}};
  std::vector<File> records;
  auto st =
      caller_.request(ctx, "GET", metadataEndpoint_, &query, nullptr, [&records](const base::JSON& j) -> base::Status {
        auto files = filesFromListAnswer(j);
        if (!files) return base::fail(files.error());
        records = std::move(*files);
        return {};
      });
  if (!st) return base::fail(st.error());
  return records;
}

base::Result<std::string> Downloads::keepLink(const File& record) {
  if (record.dlink.empty()) return base::fail("Baidu returned no download URL");
  auto u = base::URL::parse(record.dlink);
  if (!u) return base::fail(base::wrap("parse download URL", u.error()));
  if (auto st = checkLinkHost(*u, tokenHosts_, record.path); !st) return base::fail(st.error());
  auto link = withAccessToken(record.dlink, caller_.session().token());
  if (!link) return base::fail(base::wrap("parse download URL", link.error()));
  std::lock_guard lk(mu_);
  links_[record.fsID] = CachedLink{*link, {}, base::Time::now().add(kDownloadLinkLifetime)};
  return *link;
}

base::Result<std::string> Downloads::link(const base::Context& ctx, const File& file) {
  if (file.fsID == 0) return base::fail("file has no fs_id");
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(file.fsID);
    if (it != links_.end() && base::Time::now().before(it->second.expiresAt)) return it->second.url;
  }
  auto records = askLinks(ctx, {file.fsID});
  if (!records && !heldNoMore(records.error())) return base::fail(records.error());
  if (!records || records->empty())
    return base::fail(
        base::wrapText(fmt::format("{}: fs_id {}", errVersionGone().message(), file.fsID), errVersionGone()));
  // The record answered is the file's own, whatever fs_id it carries.
  File record = records->front();
  record.fsID = file.fsID;
  record.path = file.path;
  return keepLink(record);
}

base::Status Downloads::prefetchLinks(const base::Context& ctx, const std::vector<File>& files) {
  std::vector<std::int64_t> wanted;
  {
    std::lock_guard lk(mu_);
    const base::Time now = base::Time::now();
    for (const auto& f : files) {
      if (f.fsID == 0 || f.isDirectory()) continue;
      auto it = links_.find(f.fsID);
      if (it == links_.end() || !now.before(it->second.expiresAt)) wanted.push_back(f.fsID);
    }
  }
  for (size_t from = 0; from < wanted.size(); from += kLinksPerCall) {
    const auto to = std::min(wanted.size(), from + kLinksPerCall);
    auto records = askLinks(ctx, std::vector<std::int64_t>(wanted.begin() + from, wanted.begin() + to));
    if (!records) return base::fail(records.error());
    // Only records of files asked for are kept: an id the answer made up has no file here.
    std::vector<std::int64_t> asked(wanted.begin() + from, wanted.begin() + to);
    std::sort(asked.begin(), asked.end());
    for (const auto& record : *records)
      if (std::binary_search(asked.begin(), asked.end(), record.fsID)) (void)keepLink(record);
  }
  return {};
}

base::Status Downloads::resolve(const base::Context& ctx, const File& file) {
  auto link = this->link(ctx, file);
  if (!link) return base::fail(link.error());
  {
    std::lock_guard lk(mu_);
    if (auto it = links_.find(file.fsID); it != links_.end() && !it->second.byteURL.empty()) return {};
  }
  base::HTTPRequest req;
  req.url = *link;
  req.headers.emplace_back("User-Agent", userAgent_);
  // Should the link serve the bytes itself, one byte is all that comes.
  req.headers.emplace_back("Range", "bytes=0-0");
  req.followRedirects = false;
  auto resp = caller_.send(ctx, req);
  if (!resp) return base::fail(base::wrap(fmt::format("download {}", file.path), resp.error()));
  const std::string target = (*resp)->redirectURL();
  const int status = (*resp)->status();
  (*resp)->close();
  if (status >= 300 && status < 400 && !target.empty()) keepByteURL(file.fsID, *link, target);
  return {};
}

namespace {
// Where the bytes of `link` are served, judged from where another link of the same form led
// (`exampleLink` to `exampleBytes`): the byte host took that link's query as it was, so it takes
// this one's at the same place, or, when the redirect changed only the host, at this link's own
// path. None when the links differ in more than their query and path, or the redirect rewrote
// the query (a signature of its own, say). The query carries the access token: it goes only to
// the host the service's own redirect sent it to.
std::optional<std::string> byteURLLike(const std::string& link, const std::string& exampleLink,
                                       const std::string& exampleBytes) {
  const base::URLText l = base::splitURL(link), ex = base::splitURL(exampleLink), eb = base::splitURL(exampleBytes);
  if (l.hasFragment || ex.hasFragment || eb.hasFragment || !l.hasQuery || !ex.hasQuery || !eb.hasQuery) return {};
  if (eb.query != ex.query || !eb.hasAuthority || eb.hasUserinfo) return {};
  if (l.head == ex.head) return std::string(eb.head) + "?" + std::string(l.query);
  const bool sameOrigin = l.scheme == ex.scheme && l.host == ex.host && !l.hasUserinfo && !ex.hasUserinfo;
  if (!sameOrigin || eb.path != ex.path) return {};
  const std::string_view byteOrigin = eb.head.substr(0, eb.head.size() - eb.path.size());
  return std::string(byteOrigin) + std::string(l.path) + "?" + std::string(l.query);
}
}  // namespace

base::Status Downloads::resolveShared(const base::Context& ctx, const std::vector<File>& files) {
  if (files.empty()) return {};
  if (auto st = resolve(ctx, files.front()); !st) return st;
  std::lock_guard lk(mu_);
  auto first = links_.find(files.front().fsID);
  // Made only from where a link was seen to lead: none when the link serves the bytes itself,
  // nor from an address made so, which no answer has shown to work.
  if (first == links_.end() || first->second.byteURL.empty() || first->second.derived) return {};
  const std::string exampleLink = first->second.url, exampleBytes = first->second.byteURL;
  const base::Time now = base::Time::now();
  for (size_t i = 1; i < files.size(); ++i) {
    auto it = links_.find(files[i].fsID);
    if (it == links_.end() || !it->second.byteURL.empty() || !now.before(it->second.expiresAt)) continue;
    if (auto url = byteURLLike(it->second.url, exampleLink, exampleBytes)) {
      it->second.byteURL = std::move(*url);
      it->second.derived = true;
    }
  }
  return {};
}

base::Result<Downloads::Source> Downloads::source(const base::Context& ctx, const File& file) {
  if (file.fsID != 0) {
    std::lock_guard lk(mu_);
    auto it = links_.find(file.fsID);
    if (it != links_.end() && base::Time::now().before(it->second.expiresAt) && !it->second.byteURL.empty())
      return Source{it->second.byteURL, it->second.derived};
  }
  auto url = link(ctx, file);
  if (!url) return base::fail(url.error());
  return Source{std::move(*url), false};
}

void Downloads::dropDerived(std::int64_t fsID, const std::string& byteURL) {
  std::lock_guard lk(mu_);
  if (auto it = links_.find(fsID); it != links_.end() && it->second.derived && it->second.byteURL == byteURL) {
    it->second.byteURL.clear();
    it->second.derived = false;
  }
}

void Downloads::keepByteURL(std::int64_t fsID, const std::string& link, const std::string& byteURL) {
  std::lock_guard lk(mu_);
  if (auto it = links_.find(fsID); it != links_.end() && it->second.url == link) {
    it->second.byteURL = byteURL;
    it->second.derived = false;
  }
}

base::Result<std::unique_ptr<base::HTTPResponse>> Downloads::open(const base::Context& ctx, const File& file,
                                                                  std::int64_t offset, std::int64_t length,
                                                                  ContentVersion* version) {
  const bool ranged = offset > 0 || length > 0;
  bool fellBack = false;  // from a derived byte host's address to the link
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto source = this->source(ctx, file);
    if (!source) return base::fail(source.error());
    const std::string* from = &source->url;
    base::HTTPRequest req;
    req.method = "GET";
    req.url = *from;
    req.headers.emplace_back("User-Agent", userAgent_);
    if (ranged) {
      std::string range = fmt::format("bytes={}-", offset);
      if (length > 0) range += std::to_string(offset + length - 1);
      req.headers.emplace_back("Range", range);
      // Bytes of another version than the transfer began with come back whole, as a 200.
      if (version)
        if (std::string validator = version->ifRange(); !validator.empty())
          req.headers.emplace_back("If-Range", validator);
    }
    auto resp = caller_.send(ctx, req);
    std::optional<base::Status> checked;  // of an answer that brings bytes
    if (resp && ((*resp)->status() == 200 || (*resp)->status() == 206))
      checked = checkAnswer(**resp, file, offset, length, version);
    if (source->derived && !fellBack && !ctx.done() && (!checked || !*checked)) {
      // An address made from another file's redirect that does not serve this one: its own
      // link is followed instead, without counting as a try.
      if (resp) (*resp)->close();
      dropDerived(file.fsID, *from);
      fellBack = true;
      --attempt;
      continue;
    }
    if (!resp) return base::fail(base::wrap(fmt::format("download {}", file.path), resp.error()));
    auto& body = *resp;
    const int status = body->status();
    if (checked && !*checked) {
      body->close();
      return base::fail(base::wrap(fmt::format("download {}", file.path), checked->error()));
    }
    if (status == 200 || status == 206) {
      // Later opens of the file (its other ranges, its next reading) skip the redirect.
      if (body->effectiveURL() != *from && !body->effectiveURL().empty())
        keepByteURL(file.fsID, *from, body->effectiveURL());
    }
    if (status == 206) return std::move(body);
    if (status == 200) {
      std::int64_t left = offset;
      char buf[64 << 10];
      while (left > 0) {
        auto n = body->read(buf, static_cast<size_t>(std::min<std::int64_t>(left, sizeof buf)));
        std::optional<base::Error> err;
        if (!n)
          err = n.error();
        else if (*n == 0)
          err = base::Error::make("连接提前结束");
        if (err) {
          body->close();
          return base::fail(base::wrap(fmt::format("seek download {} to {}", file.path, offset), *err));
        }
        left -= static_cast<std::int64_t>(*n);
      }
      return std::move(body);
    }
    auto text = body->readAll(kDownloadErrorBodyLimit);
    body->close();
    if (attempt == 0 && (status == 401 || status == 403 || status == 404)) {
      traceRetry(fmt::format("下载 {}", file.path), attempt,
                 fmt::format("下载链接答复 HTTP {}，换用新链接", body->statusLine()), std::chrono::milliseconds(0));
      std::lock_guard lk(mu_);
      links_.erase(file.fsID);
      continue;
    }
    return base::fail(fmt::format("download {}: HTTP {}: {}", file.path, body->statusLine(),
                                  caller_.session().outsideText(base::trimSpace(text ? *text : std::string()))));
  }
  return base::fail("download: no attempt left");  // not reached: the second attempt always returns
}

}  // namespace netdrift::baidu
