/*
 * Starts an emulator on loopback and turns test calls into HTTP requests whose outcome comes back
 * as a Reply. Calls to the API pass through api() or postPart(), which add the current access
 * token, and then through send(), which does the transport for fetch() as well. restart() sets the
 * emulator, base URL and token that the other methods share, so it has to run before any of them.
 * upload() chains the calls of a whole upload and stops at the first error number.
 */
#include "emulator_fixture.h"

#include <filesystem>
#include <thread>

#include "base/digest.h"

namespace netdrift::emulator {

// The search runs from the back, so the last of several headers with the same name wins, and
// letter case is ignored. An absent header and an empty one both give an empty string.
std::string Reply::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (base::equalFold(it->first, name)) return it->second;
  return "";
}

// A body that does not parse gives a default JSON value instead of an error.
base::JSON Reply::json() const {
  auto j = base::parseJSON(body);
  return j ? *j : base::JSON();
}

// Zero is also the result for a body that is not a JSON object, including the empty body of a
// failed request, so tests that must tell these apart check status or failed. An errno of 0 does
// not end the search: errno 0 with error_code 5 gives 5.
int Reply::errnum() const {
  auto j = json();
  if (!j.is_object()) return 0;
  if (j.contains("errno") && j["errno"].get<int>() != 0) return j["errno"].get<int>();
  if (j.contains("error_code")) return j["error_code"].get<int>();
  return 0;
}

void EmulatorTest::restart(Options options) {
  // The old emulator is destroyed before the new one is built; assigning alone would construct the
  // second while the first still ran.
  emu.reset();
  emu = std::make_unique<Emulator>(std::move(options));
  // Port 0 lets the system pick a free port, so the real address is known only from the returned
  // URL.
  auto url = emu->start("127.0.0.1:0");
  ASSERT_TRUE(url) << url.error().message();
  base = *url;
  tok = emu->issueTokens();
}

Reply EmulatorTest::send(const std::string& method, const std::string& target, const base::Values& form,
                         std::vector<std::pair<std::string, std::string>> headers, const std::string* rawBody) {
  base::HTTPRequest req;
  req.method = method;
  // Absolute URLs, such as download links, go out unchanged; anything else is appended to the
  // emulator's base URL.
  req.url = target.rfind("http", 0) == 0 ? target : base + target;
  req.headers = std::move(headers);
  // A raw body takes precedence over the form and gets no Content-Type here, so its caller must
  // supply one.
  if (rawBody) {
    req.bodyData = *rawBody;
  } else if (!form.empty()) {
    req.bodyData = base::encodeValues(form);
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  Reply r;
  auto resp = base::HTTPClient::shared().send(base::Context::background().withTimeout(std::chrono::seconds(30)), req);
  if (!resp) {
    r.failed = true;
    r.error = resp.error();
    return r;
  }
  r.status = (*resp)->status();
  r.headers = (*resp)->headers();
  r.effectiveURL = (*resp)->effectiveURL();
  // The body is read up to a limit of 256 << 20 bytes, which is 256 MiB. If reading fails, status
  // and headers stay filled in while failed is set.
  auto body = (*resp)->readAll(256 << 20);
  if (!body) {
    r.failed = true;
    r.error = body.error();
  } else {
    r.body = std::move(*body);
  }
  return r;
}

Reply EmulatorTest::api(const std::string& method, const std::string& path, base::Values query,
                        const base::Values& form) {
  // This replaces any token in the query, so a call with a different token has to use send()
  // directly.
  query["access_token"] = {tok.accessToken};
  return send(method, path + "?" + base::encodeValues(query), form, {{"User-Agent", "pan.baidu.com"}});
}

std::string EmulatorTest::linkFor(std::int64_t fsID) {
  Reply r = api("GET", "/rest/2.0/xpan/multimedia",
                {{"method", {"filemetas"}}, {"fsids", {"[" + std::to_string(fsID) + "]"}}, {"dlink", {"1"}}});
  auto j = r.json();
  if (r.errnum() != 0 || j["list"].empty()) {
    ADD_FAILURE() << "filemetas: " << r.body;
    return "";
  }
  // The token is joined with an ampersand because the link already carries a query. It is the
  // token of the moment, so a link kept across restart() still holds the old one.
  return j["list"][0]["dlink"].get<std::string>() + "&access_token=" + tok.accessToken;
}

Reply EmulatorTest::fetch(const std::string& url, const std::string& range, const std::string& agent) {
  std::vector<std::pair<std::string, std::string>> headers{{"User-Agent", agent}};
  if (!range.empty()) headers.emplace_back("Range", range);
  return send("GET", url, {}, headers);
}

Reply EmulatorTest::uploadPart(const std::string& path, const std::string& uploadID, int seq,
                               const std::string& content, std::vector<std::pair<std::string, std::string>> headers) {
  std::string boundary = "netdrift-test-boundary";
  return postPart(path, uploadID, seq, partForm(boundary, content), "multipart/form-data; boundary=" + boundary,
                  std::move(headers));
}

Reply EmulatorTest::postPart(const std::string& path, const std::string& uploadID, int seq, const std::string& body,
                             const std::string& contentType, std::vector<std::pair<std::string, std::string>> headers) {
  base::Values q{{"method", {"upload"}},
                 {"type", {"tmpfile"}},
                 {"path", {path}},
                 {"uploadid", {uploadID}},
                 {"partseq", {std::to_string(seq)}},
                 {"access_token", {tok.accessToken}}};
  // These are added after the caller's headers and do not replace them.
  headers.emplace_back("Content-Type", contentType);
  headers.emplace_back("User-Agent", "pan.baidu.com");
  return send("POST", "/rest/2.0/pcs/superfile2?" + base::encodeValues(q), {}, std::move(headers), &body);
}

// The line break before the closing boundary belongs to the delimiter, not to the content, so the
// part keeps its exact bytes.
std::string partForm(const std::string& boundary, const std::string& content) {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"part\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n--" + boundary + "--\r\n";
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload yields an end iterator instead of throwing when the directory cannot
  // be opened. The order of the names is unspecified.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

Reply EmulatorTest::upload(const std::string& path, const std::string& content, size_t partSize,
                           const std::string& rtype) {
  std::string blocks = blockListOf(content, partSize);
  Reply pre = api("POST", "/rest/2.0/xpan/file", {{"method", {"precreate"}}},
                  {{"path", {path}},
                   {"size", {std::to_string(content.size())}},
                   {"isdir", {"0"}},
                   {"autoinit", {"1"}},
                   {"rtype", {rtype}},
                   {"block_list", {blocks}}});
  if (pre.errnum() != 0) return pre;
  std::string id = pre.json()["uploadid"].get<std::string>();
  // Ten bytes with a part size of 4 go out as parts 0, 1 and 2 of 4, 4 and 2 bytes. Empty content
  // sends no part, and partSize must be above zero for the loop to advance.
  for (size_t off = 0, seq = 0; off < content.size(); off += partSize, ++seq) {
    Reply part = uploadPart(path, id, static_cast<int>(seq), content.substr(off, partSize));
    if (part.errnum() != 0) return part;
  }
  return api("POST", "/rest/2.0/xpan/file", {{"method", {"create"}}},
             {{"path", {path}},
              {"size", {std::to_string(content.size())}},
              {"isdir", {"0"}},
              {"rtype", {rtype}},
              {"uploadid", {id}},
              {"block_list", {blocks}}});
}

std::string md5Of(std::string_view data) { return base::md5Hex(data); }

// The slicing must match the loop in upload(), so that entry n is the MD5 of part n; empty content
// gives an empty array.
std::string blockListOf(const std::string& content, size_t partSize) {
  base::JSON list = base::JSON::array();
  for (size_t off = 0; off < content.size(); off += partSize)
    list.push_back(md5Of(std::string_view(content).substr(off, partSize)));
  return list.dump();
}

}  // namespace netdrift::emulator
