// A directory as a page for browsers: the path with a link to each parent, then one row per
// entry with a link, its size and its date, in an order the reader picks by the column heads.
// Plain HTML with a little CSS, readable on a phone, without any script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/types.h"
#include "base/format.h"
#include "httpd/server.h"

namespace netdrift::serve {

// Whether an Accept value ranks text/html (or application/xhtml+xml) above application/json,
// q-values honoured. "*/*" counts for JSON but not for the page: a client that takes anything
// (curl, scripts) keeps the JSON, a browser, which names HTML, gets the page.
bool prefersHTML(std::string_view accept);

enum class SortKey { Name, Size, Date };

// The order of the rows, from the query "sort=name|size|date" and "order=asc|desc"; anything
// else is the default, by name ascending. Directories come first in every order.
struct ListingOrder {
  SortKey key = SortKey::Name;
  bool descending = false;
};
ListingOrder listingOrderFrom(const base::Values& query);

// Sizes in binary units with one decimal below 10 ("512 B", "1.5 KiB", "23 MiB").
std::string humanSize(std::int64_t bytes);

// The whole page for the directory at `path` (cleaned, rooted) holding `files`.
std::string listingPage(std::string_view path, std::vector<baidu::File> files, ListingOrder order);

// Answers a directory request with the page (headers only for HEAD).
void sendListingPage(httpd::ResponseWriter& w, const httpd::Request& r, const std::vector<baidu::File>& files);

}  // namespace netdrift::serve
