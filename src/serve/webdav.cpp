#include "serve/webdav.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/html.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "serve/conditional.h"
#include "serve/content_type.h"
#include "serve/trace.h"
#include "serve/xml_reader.h"

namespace netdrift::serve {

namespace {

constexpr std::string_view kDav = "DAV:";

// Text for XML character data and attribute values. XML cannot carry most control characters
// even as references, and a name from the service may hold one (or bytes that are not UTF-8):
// those show as U+FFFD rather than making the whole answer unreadable.
std::string xmlText(std::string_view s) {
  std::string valid = base::replaceInvalidUTF8(s);
  std::string clean;
  clean.reserve(valid.size());
  for (char c : valid) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
      clean += "\xEF\xBF\xBD";
    else
      clean.push_back(c);
  }
  return base::htmlEscape(clean);
}

// The first non-zero of the entry's creation times, else its modification time, in UTC.
std::string creationDate(const baidu::File& f) {
  std::int64_t sec = f.localCtime != 0 ? f.localCtime : f.serverCtime != 0 ? f.serverCtime : f.ctime;
  if (sec == 0) sec = f.modTime().unix();
  auto text = base::Time::fromUnix(sec, 0, 0).formatRFC3339Nano();
  return text ? *text : std::string();
}

using Value = std::optional<std::string>;  // a property's XML content; none: the entry lacks it

// The live properties, in the order allprop and propname give them.
struct LiveProperty {
  std::string_view name;
  std::function<Value(const DAVEntry&)> value;
};

const std::vector<LiveProperty>& liveProperties() {
  static const std::vector<LiveProperty> kProps = {
      {"displayname", [](const DAVEntry& e) -> Value { return xmlText(e.file.name()); }},
      {"resourcetype",
       [](const DAVEntry& e) -> Value { return e.file.isDirectory() ? "<D:collection/>" : std::string(); }},
      // A directory has no content of its own to measure, type or tag.
      {"getcontentlength",
       [](const DAVEntry& e) -> Value {
         if (e.file.isDirectory()) return std::nullopt;
         return std::to_string(e.file.size);
       }},
      {"getlastmodified", [](const DAVEntry& e) -> Value { return e.file.modTime().formatHTTP(); }},
      {"getcontenttype",
       [](const DAVEntry& e) -> Value {
         if (e.file.isDirectory()) return std::nullopt;
         return xmlText(davContentType(e.file));
       }},
      {"getetag",
       [](const DAVEntry& e) -> Value {
         if (e.file.isDirectory()) return std::nullopt;
         return xmlText(davETag(e.file));
       }},
      {"creationdate",
       [](const DAVEntry& e) -> Value {
         std::string d = creationDate(e.file);
         if (d.empty()) return std::nullopt;
         return d;
       }},
  };
  return kProps;
}

Value liveValue(const DAVEntry& e, const PropertyName& p) {
  if (p.space != kDav) return std::nullopt;
  for (const auto& live : liveProperties())
    if (live.name == p.name) return live.value(e);
  return std::nullopt;
}

// The qualified name of a property's element: the standard ones with the answer's D: prefix,
// another namespace's with a prefix of its own, declared on the element (see openTag). A name
// asked for comes back as it came, but as valid text.
std::string qualified(const PropertyName& p) {
  if (p.space == kDav) return "D:" + p.name;
  return (p.space.empty() ? "" : "X:") + xmlText(p.name);
}

std::string openTag(const PropertyName& p) {
  if (p.space == kDav) return "<" + qualified(p);
  if (p.space.empty()) return "<" + qualified(p) + " xmlns=\"\"";
  return "<" + qualified(p) + " xmlns:X=\"" + xmlText(p.space) + "\"";
}

std::string element(const PropertyName& p, const Value& content) {
  if (!content || content->empty()) return openTag(p) + "/>";
  return openTag(p) + ">" + *content + "</" + qualified(p) + ">";
}

void appendPropstat(std::string& out, const std::string& props, std::string_view status) {
  if (props.empty()) return;
  out += "<D:propstat><D:prop>" + props + "</D:prop><D:status>HTTP/1.1 " + std::string(status) +
         "</D:status></D:propstat>";
}

std::string response(const DAVEntry& e, const PropfindQuery& q) {
  std::string found, missing;
  switch (q.kind) {
    case PropfindQuery::Kind::AllProp:
    case PropfindQuery::Kind::PropName:
      for (const auto& live : liveProperties()) {
        auto v = live.value(e);
        if (!v) continue;
        PropertyName p{std::string(kDav), std::string(live.name)};
        found += element(p, q.kind == PropfindQuery::Kind::AllProp ? v : Value());
      }
      break;
    case PropfindQuery::Kind::Prop:
      for (const auto& p : q.props) {
        auto v = liveValue(e, p);
        (v ? found : missing) += element(p, v);
      }
      break;
  }
  std::string out = "<D:response><D:href>" + davHref(e.path, e.file.isDirectory()) + "</D:href>";
  appendPropstat(out, found, "200 OK");
  appendPropstat(out, missing, "404 Not Found");
  return out + "</D:response>\n";
}

// A failure of the service's side, answered as serve's GET answers it.
void sendFailure(httpd::ResponseWriter& w, const httpd::Request& r, const base::Error& err) {
  if (base::is(err, baidu::errNotFound())) return httpd::sendError(w, 404, "404 page not found");
  const bool busy = base::is(err, baidu::errTokenBusy());
  traceFailure(r, busy ? 503 : 502, err);
  if (busy) return httpd::sendError(w, 503, baidu::errTokenBusy().message());
  httpd::sendError(w, 502, err.message());
}

void sendXML(httpd::ResponseWriter& w, int status, const std::string& body) {
  w.setHeader("Content-Type", "application/xml; charset=utf-8");
  w.setHeader("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)w.write(body);  // a failed write means the client left
}

constexpr std::string_view kXMLHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

void answerOptions(httpd::ResponseWriter& w) {
  w.setHeader("DAV", "1");
  w.setHeader("Allow", std::string(kWebDAVMethods));
  // Microsoft's clients look for it before they treat the share as WebDAV at all.
  w.setHeader("MS-Author-Via", "DAV");
  w.setHeader("Content-Length", "0");
  w.writeHeader(200);
}

void answerPropfind(transfer::SharedListings& listings, httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.bodyFile || r.body.size() > kMaxPropfindBody) return httpd::sendError(w, 413, "request body too large");
  // Without a Depth the client asks for the whole tree below, which a share of any size cannot
  // answer in one go; RFC 4918 lets a server refuse it with this precondition.
  std::string depth(base::trimSpace(r.header("Depth")));
  if (depth.empty() || base::equalFold(depth, "infinity"))
    return sendXML(w, 403, std::string(kXMLHead) + "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>\n");
  if (depth != "0" && depth != "1") return httpd::sendError(w, 400, "invalid depth");
  auto query = parsePropfind(r.body);
  if (!query) return httpd::sendError(w, 400, query.error().message());

  std::string path = base::cleanPath("/" + r.path);
  auto file = listings.stat(r.ctx, path);
  if (!file) return sendFailure(w, r, file.error());
  std::vector<DAVEntry> entries{{path, *file}};
  if (depth == "1" && file->isDirectory()) {
    auto children = listings.list(r.ctx, path);
    if (!children) return sendFailure(w, r, children.error());
    for (const auto& child : **children) entries.push_back({base::joinPath(path, child.name()), child});
  }
  sendXML(w, 207, multiStatus(entries, *query));
}

}  // namespace

base::Result<PropfindQuery> parsePropfind(std::string_view body) {
  if (base::trimSpace(body).empty()) return PropfindQuery{};
  auto doc = readXML(body);
  if (!doc) return base::fail(doc.error());
  if (doc->space != kDav || doc->name != "propfind") return base::fail("propfind: the root is not DAV:propfind");
  // Elements of other namespaces are extensions a server that does not know them ignores.
  const XMLElement* asked = nullptr;
  for (const auto& child : doc->children) {
    if (child.space != kDav || child.name == "include") continue;
    if (child.name != "allprop" && child.name != "propname" && child.name != "prop")
      return base::fail(fmt::format("propfind: unexpected element \"{}\"", child.name));
    if (asked) return base::fail("propfind: more than one of allprop, propname and prop");
    asked = &child;
  }
  if (!asked) return base::fail("propfind: none of allprop, propname and prop");
  PropfindQuery q;
  if (asked->name == "allprop") return q;
  if (asked->name == "propname") {
    q.kind = PropfindQuery::Kind::PropName;
    return q;
  }
  q.kind = PropfindQuery::Kind::Prop;
  for (const auto& p : asked->children) {
    PropertyName name{p.space, p.name};
    if (std::find(q.props.begin(), q.props.end(), name) == q.props.end()) q.props.push_back(std::move(name));
  }
  return q;
}

// The tags and types GET sends, so that a WebDAV client's copy and a browser's agree.
std::string davETag(const baidu::File& file) { return entityTag(file); }

std::string davContentType(const baidu::File& file) { return contentTypeFor(file.name()); }

std::string davHref(std::string_view path, bool directory) {
  std::string out = base::pathEscape(path);
  if (out.empty()) out = "/";
  if (directory && out.back() != '/') out.push_back('/');
  return out;
}

std::string multiStatus(const std::vector<DAVEntry>& entries, const PropfindQuery& query) {
  std::string out = std::string(kXMLHead) + "<D:multistatus xmlns:D=\"DAV:\">\n";
  for (const auto& e : entries) out += response(e, query);
  return out + "</D:multistatus>\n";
}

void serveWebDAV(transfer::SharedListings& listings, httpd::ResponseWriter& w, httpd::Request& r) {
  static const std::set<std::string_view> kChanging = {"PUT",  "DELETE",    "MKCOL", "COPY",  "MOVE",
                                                       "POST", "PROPPATCH", "LOCK",  "UNLOCK"};
  if (r.method == "OPTIONS") return answerOptions(w);
  if (r.method == "PROPFIND") return answerPropfind(listings, w, r);
  if (kChanging.count(r.method)) return httpd::sendError(w, 403, "read-only share");
  w.setHeader("Allow", std::string(kWebDAVMethods));
  httpd::sendError(w, 405, "method not allowed");
}

}  // namespace netdrift::serve
