/*
 * Turns the service's JSON answers into tokens, file entries and API errors, and writes file
 * entries back out as JSON. Successful answers are read strictly, so a field that fails to read
 * fails the whole conversion, while error answers are read leniently, so that a flawed one still
 * yields an APIError. Texts from the service pass through base::outsideText when an error is put
 * into words, not when it is parsed. The functions here share no changing state.
 */
#include "baidu/types.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "baidu/error_texts.h"
#include "base/format.h"
#include "base/outside_text.h"

namespace netdrift::baidu {

base::Result<Token> Token::fromJSON(const base::JSON& j) {
  if (auto st = base::expectObject(j, "token"); !st) return base::fail(st.error());
  Token t;
  // The list is built in full before the loop starts, so all four reads run and the first failure
  // in list order is returned. An empty access token is not refused here:
  // Session::fetchTokenLocked checks for it.
  for (auto st :
       {base::readField(j, "access_token", t.accessToken), base::readField(j, "refresh_token", t.refreshToken),
        base::readField(j, "expires_in", t.expiresIn), base::readField(j, "scope", t.scope)}) {
    if (!st) return base::fail(st.error());
  }
  return t;
}

// The error is built on the first call and shared from then on, which keeps it clear of the
// initialization order of globals.
const base::Error& errNotFound() {
  static const base::Error kError = base::Error::make("remote path not found");
  return kError;
}

// Session::beginRenewal wraps this error when a wait runs out of its own limit, but not when the
// caller's context has ended.
const base::Error& errTokenBusy() {
  static const base::Error kError = base::Error::make("renew the access token: gave up waiting for another renewal");
  return kError;
}

// Without a server name, the last part of the path is used: "/a/b/" gives "b", "///" gives "/",
// and an empty path gives ".".
std::string File::name() const {
  if (!serverFilename.empty()) return serverFilename;
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

base::Time File::modTime() const {
  // Zero counts as not given. The local time wins over the server's, and mtime is the last resort;
  // if that is zero too, the result is the Unix epoch.
  std::int64_t sec = localMtime != 0 ? localMtime : serverMtime != 0 ? serverMtime : mtime;
  return base::Time::fromUnix(sec, 0, 0).inLocal();
}

base::Result<File> File::fromJSON(const base::JSON& j) {
  if (auto st = base::expectObject(j, "file"); !st) return base::fail(st.error());
  File f;
  for (auto st : {base::readField(j, "fs_id", f.fsID), base::readField(j, "category", f.category),
                  base::readField(j, "size", f.size), base::readField(j, "path", f.path),
                  base::readField(j, "server_filename", f.serverFilename), base::readField(j, "md5", f.md5),
                  base::readField(j, "isdir", f.isDir), base::readField(j, "server_ctime", f.serverCtime),
                  base::readField(j, "server_mtime", f.serverMtime), base::readField(j, "local_ctime", f.localCtime),
                  base::readField(j, "local_mtime", f.localMtime), base::readField(j, "ctime", f.ctime),
                  base::readField(j, "mtime", f.mtime), base::readField(j, "dlink", f.dlink)}) {
    if (!st) return base::fail(st.error());
  }
  return f;
}

// Has the same keys, order and dlink rule as appendJSON; a field added to one must be added to the
// other, or the two outputs will differ.
base::OrderedJSON File::toJSON() const {
  base::OrderedJSON j = base::OrderedJSON::object();
  j["fs_id"] = fsID;
  j["category"] = category;
  j["size"] = size;
  j["path"] = path;
  j["server_filename"] = serverFilename;
  j["md5"] = md5;
  j["isdir"] = isDir;
  j["server_ctime"] = serverCtime;
  j["server_mtime"] = serverMtime;
  j["local_ctime"] = localCtime;
  j["local_mtime"] = localMtime;
  j["ctime"] = ctime;
  j["mtime"] = mtime;
  if (!dlink.empty()) j["dlink"] = dlink;
  return j;
}

// Writes straight into the caller's buffer without building a JSON tree, which lets writeFiles
// emit a long list piece by piece.
void File::appendJSON(std::string& out, int indent, int depth) const {
  base::ObjectWriter w(out, indent, depth);
  w.field("fs_id", fsID);
  w.field("category", category);
  w.field("size", size);
  w.field("path", path);
  w.field("server_filename", serverFilename);
  w.field("md5", md5);
  w.field("isdir", isDir);
  w.field("server_ctime", serverCtime);
  w.field("server_mtime", serverMtime);
  w.field("local_ctime", localCtime);
  w.field("local_mtime", localMtime);
  w.field("ctime", ctime);
  w.field("mtime", mtime);
  if (!dlink.empty()) w.field("dlink", dlink);
  w.close();
}

// Passes the array to sink in pieces, cut only between entries, so a piece may exceed slice. With
// slice 1000, no indent and entries of 400 bytes, the first piece goes out after the third entry,
// at 1203 bytes. The first failure of sink ends the writing, leaving whatever it already took as
// an incomplete array. An empty list is written as null, not [].
base::Status writeFiles(const std::vector<File>& files, int indent, size_t slice,
                        const std::function<base::Status(std::string_view)>& sink) {
  if (files.empty()) return sink("null");
  std::string out;
  // Taking the smaller value first keeps the addition from wrapping when slice is SIZE_MAX. Ten
  // files then reserve 4000 + 1024 bytes; this is only an estimate, and the string still grows if
  // needed.
  out.reserve(std::min(slice, files.size() * 400) + 1024);
  out += '[';
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ',';
    if (indent >= 0) out.append("\n").append(static_cast<size_t>(indent), ' ');
    files[i].appendJSON(out, indent, 1);
    if (out.size() >= slice) {
      if (auto st = sink(out); !st) return st;
      // The buffer is reused for the next piece, so sink must use or copy its view before it
      // returns.
      out.clear();
    }
  }
  if (indent >= 0) out += '\n';
  out += ']';
  return sink(out);
}

// No buffer reaches SIZE_MAX, so the sink is called once with the whole text. It cannot return a
// failure, which is why the status is dropped.
std::string encodeFiles(const std::vector<File>& files, int indent) {
  std::string all;
  (void)writeFiles(files, indent, SIZE_MAX, [&all](std::string_view piece) -> base::Status {
    all.append(piece);
    return {};
  });
  return all;
}

base::Result<std::vector<File>> filesFromListAnswer(const base::JSON& j) {
  if (auto st = base::expectObject(j, "list answer"); !st) return base::fail(st.error());
  std::vector<File> files;
  const base::JSON* list = base::findKey(j, "list");
  // A success that lists nothing at all is not an empty list: nothing can be told from it.
  if (!list || list->is_null()) return base::fail("list answer holds no list");
  if (!list->is_array()) return base::fail(base::jsonFieldTypeText(list->type_name(), "list", "array of entries"));
  files.reserve(list->size());
  // One bad entry fails the whole answer, so a caller never gets a shortened list that looks
  // complete. An empty array is valid and gives an empty vector.
  for (const auto& item : *list) {
    auto f = File::fromJSON(item);
    if (!f) return base::fail(f.error());
    files.push_back(std::move(*f));
  }
  return files;
}

// The service's own words are outside text: whatever they echo is redacted and cut. They
// follow the program's words for the number, which say what happened in the user's language.
std::string APIError::text() const {
  const std::string service = !errorMsg.empty() ? base::outsideText(errorMsg)
                              : !errmsg.empty() ? base::outsideText(errmsg)
                                                : std::string();
  std::string message;
  if (auto known = errorNumberText(effectiveErrno(), ofBatchEntry))
    message = service.empty() ? std::string(*known) : fmt::format("{}：{}", *known, service);
  else
    message = service.empty() ? "Baidu API request failed" : service;
  // Stays in place when the answer had no request_id, or one that was neither a number nor a
  // string.
  std::string id = "<nil>";
  if (auto* n = std::get_if<NumberText>(&requestID)) id = n->digits;
  if (auto* s = std::get_if<std::string>(&requestID)) id = base::outsideText(*s);
  return fmt::format("{} (code={}, request_id={})", message, effectiveErrno(), id);
}

std::string OAuthError::text() const {
  return "OAuth error " + base::outsideText(errorCode) + ": " + base::outsideText(errorDescription);
}

APIError APIError::fromBody(std::string_view body) {
  auto parsed = base::parseJSON(body);
  return parsed ? fromJSON(*parsed, body) : APIError{};
}

namespace {
// The text of a number at the top of a document under `key` (letter case aside), as written.
class TopNumberSax : public nlohmann::json_sax<base::JSON> {
 public:
  explicit TopNumberSax(std::string_view key) : key_(key) {}
  std::optional<std::string> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  // The parser also reports integers too large for 64 bits here, and s holds their original
  // digits, which the double would lose. Only the first match at depth 1, directly inside the
  // outermost object, is kept.
  bool number_float(number_float_t, const string_t& s) override {
    if (depth_ == 1 && matches_ && !found) found = s;
    return value();
  }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    matches_ =
        depth_ == 1 && k.size() == key_.size() && std::equal(k.begin(), k.end(), key_.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A match covers only the value right after its key, so it is dropped as soon as a value arrives
  // or, in open(), a container starts.
  bool value() {
    matches_ = false;
    return true;
  }
  bool open() {
    matches_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // Only a view: the text of the key must outlive the handler.
  std::string_view key_;
  int depth_ = 0;
  bool matches_ = false;
};

std::optional<std::string> topNumberText(std::string_view body, std::string_view key) {
  if (body.empty()) return std::nullopt;
  TopNumberSax sax(key);
  (void)base::JSON::sax_parse(body.begin(), body.end(), &sax);  // what was found before a flaw stands
  return sax.found;
}

// Integers are held exactly by the parser and written back digit for digit; a number in any
// other form is kept as the service wrote it.
NumberText numberText(const base::JSON& n, std::string_view body) {
  // Unsigned has to be tested first, because is_number_integer is true for unsigned values as
  // well, and one above the int64 maximum would come out negative.
  if (n.is_number_unsigned()) return {std::to_string(n.get<std::uint64_t>())};
  if (n.is_number_integer()) return {std::to_string(n.get<std::int64_t>())};
  if (auto written = topNumberText(body, "request_id")) return {*written};
  return {n.dump()};
}
}  // namespace

// Read failures are ignored on purpose: a field of the wrong type must not hide the others or
// replace the service's error with a parsing error. Anything but an object gives a default
// APIError.
APIError APIError::fromJSON(const base::JSON& j, std::string_view body) {
  APIError e;
  if (!j.is_object()) return e;
  (void)base::readField(j, "errno", e.errNo);
  (void)base::readField(j, "error_code", e.errorCode);
  (void)base::readField(j, "error_msg", e.errorMsg);
  (void)base::readField(j, "errmsg", e.errmsg);
  if (const base::JSON* id = base::findKey(j, "request_id")) {
    if (id->is_number())
      e.requestID = numberText(*id, body);
    else if (id->is_string())
      e.requestID = id->get<std::string>();
  }
  return e;
}

// Replaces the general batch failure with the first entry that tells a cause. If the entries carry
// 0, 111 and -9, the result takes -9 and its messages, but keeps the request_id of the whole
// answer. With no such entry the batch error is returned unchanged.
APIError APIError::ofBatch(const base::JSON& j, std::string_view body) {
  APIError e = fromJSON(j, body);
  if (e.effectiveErrno() != kBatchFailed) return e;
  const base::JSON* info = base::findKey(j, "info");
  if (!info || !info->is_array()) return e;
  for (const auto& entry : *info) {
    if (!entry.is_object()) continue;
    APIError own = fromJSON(entry);
    // A refused token is the answer's matter; an entry's number never renews it.
    if (own.effectiveErrno() == 0 || own.effectiveErrno() == 111 || own.effectiveErrno() == -6) continue;
    e.errNo = own.effectiveErrno();
    // Cleared so that the batch's own code does not stay beside the entry's number.
    e.errorCode = 0;
    // The answer's own words describe the batch, not the entry.
    e.errorMsg = own.errorMsg;
    e.errmsg = own.errmsg;
    e.ofBatchEntry = true;
    break;
  }
  return e;
}

base::Result<std::string> readAnswer(base::HTTPResponse& answer, size_t limit) {
  // Asking for one byte more than allowed tells a body of exactly limit bytes, which is accepted,
  // from a longer one, which is refused rather than cut short.
  auto body = answer.readAll(limit + 1);
  if (!body || body->size() <= limit) return body;
  if (limit % (1 << 20) == 0) return base::fail(fmt::format("the answer is larger than {} MiB", limit >> 20));
  return base::fail(fmt::format("the answer is larger than {} bytes", limit));
}

}  // namespace netdrift::baidu
