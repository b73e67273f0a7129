/*
 * Turns the service's JSON answers into tokens, file entries and errors, and file entries back
 * into JSON. Tokens and entries are read strictly: one field that fails to read fails the value,
 * and one bad entry fails its whole list. Error answers are read leniently, so that a damaged one
 * still yields an error to report. List output runs through `writeFiles`, which passes the text on
 * in slices; `encodeFiles` is the same path with a single slice.
 */
#include "baidu/types.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/outside_text.h"

namespace netdrift::baidu {

base::Result<Token> Token::fromJSON(const base::Json& j) {
  if (auto st = base::expectObject(j, "token"); !st) return base::fail(st.error());
  Token t;
  // The braced list performs all the reads before the loop looks at the first status. An empty
  // access token passes here; `Session` refuses it after parsing.
  for (auto st : {base::readField(j, "access_token", t.AccessToken), base::readField(j, "refresh_token", t.RefreshToken),
                  base::readField(j, "expires_in", t.ExpiresIn), base::readField(j, "scope", t.Scope)}) {
    if (!st) return base::fail(st.error());
  }
  return t;
}

// One object, built on first use and shared by reference with every caller.
const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::New("remote path not found");
  return e;
}

std::string File::Name() const {
  if (!ServerFilename.empty()) return ServerFilename;
  std::string_view p = Path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Trimming stops at one character, so "//" ends as "/" and only a path empty from the start
  // gives "."; "/a/b/" gives "b".
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

base::Time File::ModTime() const {
  // The first non-zero time wins, so 0 counts as not given; with all three 0 the result is second
  // 0.
  std::int64_t sec = LocalMTime != 0 ? LocalMTime : ServerMTime != 0 ? ServerMTime : MTime;
  return base::Time::fromUnix(sec, 0, 0).inLocal();
}

base::Result<File> File::fromJSON(const base::Json& j) {
  if (auto st = base::expectObject(j, "file"); !st) return base::fail(st.error());
  File f;
  for (auto st : {base::readField(j, "fs_id", f.FSID), base::readField(j, "category", f.Category),
                  base::readField(j, "size", f.Size), base::readField(j, "path", f.Path),
                  base::readField(j, "server_filename", f.ServerFilename), base::readField(j, "md5", f.MD5),
                  base::readField(j, "isdir", f.IsDir), base::readField(j, "server_ctime", f.ServerCTime),
                  base::readField(j, "server_mtime", f.ServerMTime), base::readField(j, "local_ctime", f.LocalCTime),
                  base::readField(j, "local_mtime", f.LocalMTime), base::readField(j, "ctime", f.CTime),
                  base::readField(j, "mtime", f.MTime), base::readField(j, "dlink", f.DLink)}) {
    if (!st) return base::fail(st.error());
  }
  return f;
}

base::OrderedJson File::toJSON() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["fs_id"] = FSID;
  j["category"] = Category;
  j["size"] = Size;
  j["path"] = Path;
  j["server_filename"] = ServerFilename;
  j["md5"] = MD5;
  j["isdir"] = IsDir;
  j["server_ctime"] = ServerCTime;
  j["server_mtime"] = ServerMTime;
  j["local_ctime"] = LocalCTime;
  j["local_mtime"] = LocalMTime;
  j["ctime"] = CTime;
  j["mtime"] = MTime;
  // Without a link the key is left out, not written empty. `appendJSON` writes the same keys in
  // the same order, so a field added to one belongs in the other.
  if (!DLink.empty()) j["dlink"] = DLink;
  return j;
}

void File::appendJSON(std::string& out, int indent, int depth) const {
  base::ObjectWriter w(out, indent, depth);
  w.field("fs_id", FSID);
  w.field("category", Category);
  w.field("size", Size);
  w.field("path", Path);
  w.field("server_filename", ServerFilename);
  w.field("md5", MD5);
  w.field("isdir", IsDir);
  w.field("server_ctime", ServerCTime);
  w.field("server_mtime", ServerMTime);
  w.field("local_ctime", LocalCTime);
  w.field("local_mtime", LocalMTime);
  w.field("ctime", CTime);
  w.field("mtime", MTime);
  if (!DLink.empty()) w.field("dlink", DLink);
  w.close();
}

// Slices are cut only after a whole entry, so a piece may run past `slice`: with slice 1000 and
// compact entries of 400 bytes, the first piece holds three entries and 1203 bytes. The sink's
// first failure ends the writing, with the array left unclosed.
base::Status writeFiles(const std::vector<File>& files, int indent, size_t slice,
                        const std::function<base::Status(std::string_view)>& sink) {
  // No files come out as null, not as [].
  if (files.empty()) return sink("null");
  std::string out;
  // The smaller bound keeps a long list from reserving its full text: 10 files with slice SIZE_MAX
  // reserve 5024 bytes.
  out.reserve(std::min(slice, files.size() * 400) + 1024);
  out += '[';
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ',';
    // A negative indent puts everything on one line.
    if (indent >= 0) out.append("\n").append(static_cast<size_t>(indent), ' ');
    files[i].appendJSON(out, indent, 1);
    if (out.size() >= slice) {
      // The sink gets a view into `out`, which is cleared next, so it must copy whatever it keeps
      // before returning.
      if (auto st = sink(out); !st) return st;
      out.clear();
    }
  }
  if (indent >= 0) out += '\n';
  out += ']';
  return sink(out);
}

std::string encodeFiles(const std::vector<File>& files, int indent) {
  std::string all;
  (void)writeFiles(files, indent, SIZE_MAX, [&all](std::string_view piece) -> base::Status {
    all.append(piece);
    return {};
  });
  // The status can be dropped because this sink never fails.
  return all;
}

base::Result<std::vector<File>> filesFromListAnswer(const base::Json& j) {
  if (auto st = base::expectObject(j, "list answer"); !st) return base::fail(st.error());
  std::vector<File> files;
  const base::Json* list = base::findKey(j, "list");
  // A success that lists nothing at all is not an empty list: nothing can be told from it.
  if (!list || list->is_null()) return base::fail("list answer holds no list");
  if (!list->is_array()) return base::fail("json: cannot unmarshal " + std::string(list->type_name()) + " into field list of type array of entries");
  files.reserve(list->size());
  for (const auto& item : *list) {
    auto f = File::fromJSON(item);
    if (!f) return base::fail(f.error());
    files.push_back(std::move(*f));
  }
  return files;
}

// The service's own words are outside text: whatever they echo is redacted and cut.
std::string APIError::text() const {
  std::string message =
      !ErrorMsg.empty() ? base::outsideText(ErrorMsg) : !Errmsg.empty() ? base::outsideText(Errmsg) : "Baidu API request failed";
  std::string id = "<nil>";
  // The id may be a number or a string; when it is neither, "<nil>" stays.
  if (auto* d = std::get_if<double>(&RequestID)) id = base::formatNumber(*d);
  if (auto* s = std::get_if<std::string>(&RequestID)) id = base::outsideText(*s);
  return fmt::format("{} (code={}, request_id={})", message, effectiveErrno(), id);
}

std::string OAuthError::text() const {
  return "OAuth error " + base::outsideText(ErrorCode) + ": " + base::outsideText(ErrorDescription);
}

// A body that is not JSON gives an error with default fields instead of a parse failure.
APIError APIError::fromBody(std::string_view body) {
  auto parsed = base::parseJSON(body);
  return parsed ? fromJSON(*parsed) : APIError{};
}

APIError APIError::fromJSON(const base::Json& j) {
  APIError e;
  if (!j.is_object()) return e;
  (void)base::readField(j, "errno", e.Errno);
  (void)base::readField(j, "error_code", e.ErrorCode);
  (void)base::readField(j, "error_msg", e.ErrorMsg);
  (void)base::readField(j, "errmsg", e.Errmsg);
  if (const base::Json* id = base::findKey(j, "request_id")) {
    if (id->is_number()) e.RequestID = id->get<double>();
    else if (id->is_string()) e.RequestID = id->get<std::string>();
  }
  return e;
}

base::Result<std::string> readAnswer(base::HttpResponse& answer, size_t limit) {
  // The extra byte tells a body that just fits from one too long: with limit 1048576, that many
  // bytes pass and one more fails.
  auto body = answer.readAll(limit + 1);
  if (!body || body->size() <= limit) return body;
  // Limits of whole MiB are reported in MiB, others in bytes.
  if (limit % (1 << 20) == 0) return base::fail(fmt::format("the answer is larger than {} MiB", limit >> 20));
  return base::fail(fmt::format("the answer is larger than {} bytes", limit));
}

}  // namespace netdrift::baidu
