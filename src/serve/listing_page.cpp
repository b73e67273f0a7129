/*
 * Decides whether a client is shown a directory as a web page, and builds and sends that page. The
 * Accept header is weighed by giving HTML and JSON a quality each and comparing the two. For the
 * page, the query yields a sort key and direction, the rows are sorted by them, and the column
 * heads link back with the query that yields the next order. Text from paths and file names is
 * HTML-escaped on its way into the markup, and links are percent-encoded before that.
 */
#include "serve/listing_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/html.h"
#include "base/path.h"

namespace netdrift::serve {

namespace {

// The q-value of one media range's parameters ("q=0.5"), 1 without one, nothing when it is not
// a number in [0, 1].
std::optional<double> qualityOf(std::string_view params) {
  // Parameters other than q are passed over, and the first q found settles the result.
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = base::trimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string num(base::trimSpace(p.substr(2)));
    char* end = nullptr;
    double q = std::strtod(num.c_str(), &end);
    // The end pointer must reach the end of the text, so "0.5x" is refused as well as "" and
    // "1.5". The caller then drops the whole media range instead of assuming a quality for it.
    if (num.empty() || end != num.c_str() + num.size() || q < 0 || q > 1) return std::nullopt;
    return q;
  }
  return 1.0;
}

// The quality a client gives `type`: that of the most specific range matching it, 0 when none
// does. `anyCounts` says whether "*/*" may be that range.
double qualityFor(std::string_view accept, std::string_view type, bool anyCounts) {
  std::string_view major = type.substr(0, type.find('/'));
  int best = -1;  // 0: */*, 1: major/*, 2: the type itself
  double q = 0;
  std::string_view rest = accept;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view range = base::trimSpace(item.substr(0, semi));
    auto quality = qualityOf(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    if (!quality) continue;
    int rank = -1;
    if (base::equalFold(range, type))
      rank = 2;
    else if (range.size() == major.size() + 2 && base::equalFold(range.substr(0, major.size()), major) &&
             range.substr(major.size()) == "/*")
      rank = 1;
    else if (range == "*/*" && anyCounts)
      rank = 0;
    if (rank > best) {
      best = rank;
      q = *quality;
    }
  }
  return q;
}

// A directory's path must not be empty, since back() needs a character to look at. The check for
// an existing slash keeps the root from becoming "//".
std::string href(std::string_view path, bool directory) {
  std::string out = base::pathEscape(path);
  if (directory && out.back() != '/') out += '/';
  return out;
}

// The path as links: "/" for the root, then each element leading to its own directory.
std::string breadcrumbs(std::string_view path) {
  std::string out = "<a href=\"/\">/</a>";
  std::string sofar;
  std::string_view rest = path;
  while (!rest.empty()) {
    if (rest.front() == '/') {
      // The slash before the next element is left on `rest` below and removed here, which also
      // skips repeated slashes.
      rest.remove_prefix(1);
      continue;
    }
    auto slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // `sofar` grows by one element a turn: for "/a/b" the links lead to "/", "/a/" and "/a/b/".
    sofar += '/';
    sofar += elem;
    out += fmt::format("<a href=\"{}\">{}</a>/", base::htmlEscape(href(sofar, true)), base::htmlEscape(elem));
  }
  return out;
}

// These words go into the column links and come back through listingOrderFrom, so "size" and
// "date" must be spelled alike in both.
const char* keyName(SortKey k) {
  switch (k) {
    case SortKey::Size:
      return "size";
    case SortKey::Date:
      return "date";
    case SortKey::Name:
      break;
  }
  return "name";
}

// A column head: a link to the order by it, the other way round when it is the order already.
std::string columnHead(const char* label, SortKey key, const ListingOrder& now) {
  bool current = now.key == key;
  // Only the current column in ascending order links to the descending one. Sorted by size
  // ascending, Size links to "?sort=size&order=desc"; once descending, it links to "?sort=size"
  // again. The arrow shows the present order, not the one the link leads to.
  bool descending = current && !now.descending;
  const char* mark = !current ? "" : now.descending ? " &#8595;" : " &#8593;";
  return fmt::format("<a href=\"?sort={}{}\">{}</a>{}", keyName(key), descending ? "&amp;order=desc" : "", label, mark);
}

void sortRows(std::vector<baidu::File>& files, const ListingOrder& order) {
  // Equal sizes or times fall through to the name, so the order of such rows does not depend on
  // how the files were handed in.
  auto before = [&](const baidu::File& a, const baidu::File& b) {
    switch (order.key) {
      case SortKey::Size:
        if (a.size != b.size) return a.size < b.size;
        break;
      case SortKey::Date:
        if (a.modTime().unix() != b.modTime().unix()) return a.modTime().unix() < b.modTime().unix();
        break;
      case SortKey::Name:
        break;
    }
    return a.name() < b.name();
  };
  std::stable_sort(files.begin(), files.end(), [&](const baidu::File& a, const baidu::File& b) {
    // Tested before the direction is applied, so directories stay on top in descending order too.
    if (a.isDirectory() != b.isDirectory()) return a.isDirectory();
    // Descending swaps the arguments instead of negating the result: a negated "less" would put
    // two equal rows each before the other, which std::stable_sort does not allow.
    return order.descending ? before(b, a) : before(a, b);
  });
}

// Handed to fmt::format as an argument, not as part of the format string, so its braces need no
// doubling.
constexpr std::string_view kStyle =
    "body{font:16px/1.4 system-ui,sans-serif;margin:0 auto;max-width:60em;padding:.5em}"
    "h1{font-size:1.1em;word-break:break-all}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{padding:.4em .3em;text-align:left;border-bottom:1px solid #ddd}"
    "td:first-child{word-break:break-all}"
    "td+td,th+th{text-align:right;white-space:nowrap}"
    "a{text-decoration:none}"
    ".d{color:#555}"
    "@media(max-width:30em){body{padding:.3em}.d{font-size:.8em}}";

}  // namespace

bool prefersHTML(std::string_view accept) {
  double html = std::max(qualityFor(accept, "text/html", false), qualityFor(accept, "application/xhtml+xml", false));
  return html > 0 && html > qualityFor(accept, "application/json", true);
}

ListingOrder listingOrderFrom(const base::Values& query) {
  ListingOrder o;
  // A missing key and one without values both read as ""; of a repeated key the first value
  // counts.
  auto first = [&](const char* key) -> std::string {
    auto it = query.find(key);
    return it == query.end() || it->second.empty() ? "" : it->second.front();
  };
  std::string sort = first("sort");
  // Any other value, "name" included, leaves the key that ListingOrder starts with.
  if (sort == "size") o.key = SortKey::Size;
  if (sort == "date") o.key = SortKey::Date;
  o.descending = first("order") == "desc";
  return o;
}

std::string humanSize(std::int64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  // Rounding up to the next unit's size reads better in that unit.
  if (v < 9.95) return fmt::format("{:.1f} {}", v, kUnits[unit]);
  if (v >= 1023.5 && unit + 1 < std::size(kUnits)) return fmt::format("1.0 {}", kUnits[unit + 1]);
  return fmt::format("{:.0f} {}", v, kUnits[unit]);
}

// Takes the files by value because it sorts them in place; the caller's list keeps its order.
std::string listingPage(std::string_view path, std::vector<baidu::File> files, ListingOrder order) {
  sortRows(files, order);
  std::string dir = base::cleanPath("/" + std::string(path));
  std::string title = base::htmlEscape(dir);
  std::string out = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{}</title><style>{}</style></head>\n<body><h1>{}</h1>\n<table>\n"
      "<tr><th>{}</th><th>{}</th><th class=\"d\">{}</th></tr>\n",
      title, kStyle, breadcrumbs(dir), columnHead("Name", SortKey::Name, order),
      columnHead("Size", SortKey::Size, order), columnHead("Modified", SortKey::Date, order));
  // The row for the parent is written apart from the sorted ones, so it stays first in any order.
  // The root has no parent and gets none.
  if (dir != "/")
    out += fmt::format("<tr><td><a href=\"{}\">../</a></td><td></td><td class=\"d\"></td></tr>\n",
                       base::htmlEscape(href(base::parentDir(dir), true)));
  for (const auto& f : files) {
    std::string name = f.name();
    bool d = f.isDirectory();
    std::string modified = f.modTime().formatDateTime().substr(0, 16);
    // The link is percent-encoded for the URL and then escaped for the attribute, while the
    // visible name is only HTML-escaped. A directory shows a slash after its name and an empty
    // size cell.
    out += fmt::format("<tr><td><a href=\"{}\">{}{}</a></td><td>{}</td><td class=\"d\">{}</td></tr>\n",
                       base::htmlEscape(href(base::joinPath(dir, name), d)), base::htmlEscape(name), d ? "/" : "",
                       d ? "" : humanSize(f.size), modified);
  }
  out += "</table>\n</body></html>\n";
  return out;
}

void sendListingPage(httpd::ResponseWriter& w, const httpd::Request& r, const std::vector<baidu::File>& files) {
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  // Keeps browsers to the declared type instead of guessing one from the content.
  w.setHeader("X-Content-Type-Options", "nosniff");
  // HEAD is answered before the page is built, hence without the Content-Length that a GET
  // carries.
  if (r.method == "HEAD") {
    w.writeHeader(200);
    return;
  }
  std::string body = listingPage(r.path, files, listingOrderFrom(r.query));
  // The length is known only once the whole page is built, and it must be set before writeHeader
  // sends the headers.
  w.setHeader("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  (void)w.write(body);
}

}  // namespace netdrift::serve
