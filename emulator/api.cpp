// The xpan API: capacity, membership, listing, directory creation, the file manager, file
// metadata with download links, and the two upload calls that pass through the API host.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/entry_name.h"
#include "base/path.h"
#include "emulator/impl.h"

namespace netdrift::emulator {

namespace {

// The whole string has to be one integer: "-5" passes, while "12x", " 12", "+12" and a value
// beyond 64 bits fail. `out` may already hold a partial number when this returns false (12 for
// "12x"), so callers must not use it then.
bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// An optional integer parameter: empty gives `fallback`; anything unreadable is a refusal.
bool intParam(Call& c, const std::string& value, std::string_view name, std::int64_t fallback, std::int64_t& out) {
  // On false the refusal has already been sent, so the caller must return without writing another
  // answer. Callers chain these with ||, which stops at the first bad parameter and so keeps it to
  // a single reply.
  if (value.empty()) {
    out = fallback;
    return true;
  }
  if (parseInt(value, out)) return true;
  sendErrno(c, 2, fmt::format("invalid parameter {}", name));
  return false;
}

bool validName(std::string_view name) { return base::checkEntryName(name) == base::EntryNameVerdict::Accepted; }

// A path as the service accepts it: absolute, cleaned, and each of its names one the service
// takes.
Outcome<std::string> servicePath(std::string_view raw) {
  // The cleaned path is what gets checked and returned, so names are judged as the store will see
  // them. "/a/b" is checked as "a" and then "b"; "/" leaves nothing after the first slash and
  // passes without any name check, so a caller that cannot take the root has to refuse it itself.
  if (raw.empty()) return refuse(2, "path is missing");
  if (raw.front() != '/') return refuse(2, "path must be absolute");
  std::string clean = base::cleanPath(raw);
  for (std::string_view rest = std::string_view(clean).substr(1); !rest.empty();) {
    const size_t slash = rest.find('/');
    if (!validName(rest.substr(0, slash))) return refuse(-7, "file name is not allowed");
    // Leaving here matters: with no further slash, slash + 1 would wrap round to 0, nothing would
    // be removed and the loop would test the last name forever.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return clean;
}

// Values 1 and 2 are treated alike. Value 3 depends on what is being made: a file replaces the old
// one, while a directory that exists is handed back as it is, so its contents are not at stake.
Outcome<OnConflict> conflictFromRtype(const std::string& rtype, bool isDir) {
  if (rtype.empty() || rtype == "0") return OnConflict::Fail;
  if (rtype == "1" || rtype == "2") return OnConflict::Rename;
  if (rtype == "3") return isDir ? OnConflict::ReturnExisting : OnConflict::Overwrite;
  return refuse(2, "invalid rtype");
}

// Unlike rtype this has a skip choice, and it makes no difference between files and directories.
// An empty value means fail, so nothing is replaced unless the client asks for it.
Outcome<OnConflict> conflictFromOndup(const std::string& ondup) {
  if (ondup.empty() || ondup == "fail") return OnConflict::Fail;
  if (ondup == "overwrite") return OnConflict::Overwrite;
  if (ondup == "newcopy") return OnConflict::Rename;
  if (ondup == "skip") return OnConflict::Skip;
  return refuse(2, "invalid ondup");
}

// The block list of precreate and create: a JSON array of part MD5s.
Outcome<std::vector<std::string>> parseBlockList(const std::string& text) {
  // One bad element refuses the whole list, and so does an empty array, so a returned list has at
  // least one part. The order of the array is kept.
  auto doc = base::parseJSON(text);
  if (!doc || !doc->is_array() || doc->empty()) return refuse(2, "block_list is invalid");
  std::vector<std::string> out;
  for (const auto& v : *doc) {
    if (!v.is_string()) return refuse(2, "block_list is invalid");
    std::string s = v.get<std::string>();
    if (s.size() != 32 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return refuse(2, "block_list is invalid");
    // Lower case gives a digest one spelling, whichever case the client sent. The unsigned char
    // parameter is there because tolower is undefined for negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    out.push_back(std::move(s));
  }
  return out;
}

// The record that create and a completed precreate answer with: "name" holds the full path,
// and there is no "server_filename".
base::OrderedJSON createdJSON(const Entry& e) {
  // "ctime" and "mtime" carry the server times here, not the local ones the client sent. A
  // directory has no "md5" key at all, rather than an empty one.
  base::OrderedJSON j;
  j["fs_id"] = e.fsID;
  j["category"] = e.category;
  j["path"] = e.path;
  j["size"] = e.size;
  j["ctime"] = e.serverCtime;
  j["mtime"] = e.serverMtime;
  j["isdir"] = e.isDir ? 1 : 0;
  if (!e.isDir) j["md5"] = e.md5;
  j["name"] = e.path;
  return j;
}

// Sends the refusal itself, like checkToken, so handlers join the two with || and just return. The
// token is tested first, which means a bad token on a GET gets the token error.
bool requirePost(Call& c) {
  if (c.req.method == "POST") return true;
  sendErrno(c, 2, "this method must be called with POST");
  return false;
}

}  // namespace

// Handlers call this before reading their parameters, and on false the answer has already been
// sent. `errorCodeShape` picks between the two error layouts: quota answers with error_code and
// error_msg, the other handlers in these files with errno and errmsg.
bool Emulator::Impl::checkToken(Call& c, bool errorCodeShape) {
  std::string token = c.query("access_token");
  TokenState st = token.empty() ? TokenState::Unknown : tokens.check(token);
  int code = 0;
  // An injected fault comes before the real state, so a test can make a perfectly good token fail
  // with the number the fault carries. Without a fault, an expired token gives 111 and a missing
  // or unknown one gives -6, which lets a client tell a token to refresh from one to replace.
  if (c.faultIs(FaultKind::InvalidToken))
    code = c.fault->errnoValue;
  else if (st == TokenState::Expired)
    code = 111;
  else if (st == TokenState::Unknown)
    code = -6;
  if (code == 0) return true;
  std::string_view msg = code == 111 ? "access token expired" : "identity check failed";
  if (errorCodeShape)
    sendErrorCode(c, 200, code, msg);
  else
    sendErrno(c, code, msg);
  return false;
}

void Emulator::Impl::quota(Call& c) {
  if (!checkToken(c, true)) return;
  std::int64_t total = store.quota(), used = store.used();
  base::OrderedJSON j;
  j["errno"] = 0;
  j["total"] = total;
  // The quota can be lowered below what is already stored, so the difference is held at zero: a
  // total of 100 with 150 used reports 0 free, not -50.
  j["free"] = std::max<std::int64_t>(0, total - used);
  j["request_id"] = c.requestID;
  j["expire"] = false;
  j["used"] = used;
  sendJSON(c.w, 200, j);
}

void Emulator::Impl::uinfo(Call& c) {
  if (!checkToken(c, false)) return;
  base::OrderedJSON j;
  j["avatar_url"] = "";
  j["baidu_name"] = "netdrift-demo";
  j["errmsg"] = "succ";
  j["errno"] = 0;
  j["netdisk_name"] = "netdrift-demo";
  // The request ID goes out as a string here and in filemetas, but as a number in the other
  // answers. A client parser has to cope with both, so keep the types as they are.
  j["request_id"] = std::to_string(c.requestID);
  j["uk"] = 2082810368;
  j["vip_type"] = vipType.load();
  sendJSON(c.w, 200, j);
}

void Emulator::Impl::list(Call& c) {
  if (!checkToken(c, false)) return;
  std::string rawDir = c.query("dir");
  // A missing "dir" lists the root instead of being refused; servicePath on its own would reject
  // the empty string.
  auto dir = servicePath(rawDir.empty() ? "/" : rawDir);
  if (!dir) return sendErrno(c, dir.error().code, dir.error().message);
  std::int64_t start = 0, limit = 0;
  if (!intParam(c, c.query("start"), "start", 0, start) || !intParam(c, c.query("limit"), "limit", 1000, limit)) return;
  if (start < 0 || limit < 0) return sendErrno(c, 2, "invalid start or limit");
  // Zero counts as "not given" and becomes 1000, and anything above 10000 is cut to 10000 without
  // an error, so a client asking for 20000 has to page on.
  if (limit == 0 || limit > 10000) limit = limit == 0 ? 1000 : 10000;
  std::string order = c.query("order");
  if (!order.empty() && order != "name" && order != "time" && order != "size")
    return sendErrno(c, 2, "invalid parameter order");
  bool desc = c.query("desc") == "1";

  auto entries = store.list(*dir);
  if (!entries) return sendErrno(c, entries.error().code, entries.error().message);
  auto& v = *entries;
  // Directories come first whatever the order, as on the service.
  auto firstFile = std::stable_partition(v.begin(), v.end(), [](const Entry& e) { return e.isDir; });
  // Equal times or sizes fall back to the name, which keeps pages stable between calls. Descending
  // order reverses the sorted group, name ties included; since directories and files are sorted as
  // separate groups, directories stay in front either way.
  auto sortGroup = [&](auto b, auto e) {
    std::stable_sort(b, e, [&](const Entry& x, const Entry& y) {
      if (order == "time" && x.serverMtime != y.serverMtime) return x.serverMtime < y.serverMtime;
      if (order == "size" && x.size != y.size) return x.size < y.size;
      return x.name < y.name;
    });
    if (desc) std::reverse(b, e);
  };
  sortGroup(v.begin(), firstFile);
  sortGroup(firstFile, v.end());

  base::OrderedJSON j;
  j["errno"] = 0;
  j["guid_info"] = "";
  j["list"] = base::OrderedJSON::array();
  // With 10 entries, start 2 and limit 3 give indexes 2, 3 and 4; a start past the end gives an
  // empty list, not an error. The size test comes first, so start + limit is added only for a
  // start inside the list and cannot overflow.
  for (std::int64_t i = start; i < static_cast<std::int64_t>(v.size()) && i < start + limit; ++i)
    j["list"].push_back(entryJSON(v[static_cast<size_t>(i)]));
  j["request_id"] = c.requestID;
  j["guid"] = 0;
  sendJSON(c.w, 200, j);
}

void Emulator::Impl::create(Call& c) {
  if (!checkToken(c, false) || !requirePost(c)) return;
  auto path = servicePath(c.formValue("path"));
  if (!path) return sendErrno(c, path.error().code, path.error().message);
  bool isDir = c.formValue("isdir") == "1";
  auto onConflict = conflictFromRtype(c.formValue("rtype"), isDir);
  if (!onConflict) return sendErrno(c, onConflict.error().code, onConflict.error().message);

  // Outcome needs some value before the branches run. This placeholder never reaches the client,
  // because each branch either assigns `made` or returns.
  Outcome<Entry> made = refuse(2, "");
  if (isDir) {
    made = store.makeDir(*path, *onConflict);
  } else {
    std::int64_t size = 0, ctime = 0, mtime = 0;
    // The fallback of -1 marks a size that was not sent, so the checks below can tell it from an
    // explicit 0 and answer each with its own message.
    if (!intParam(c, c.formValue("size"), "size", -1, size) ||
        !intParam(c, c.formValue("local_ctime"), "local_ctime", 0, ctime) ||
        !intParam(c, c.formValue("local_mtime"), "local_mtime", 0, mtime))
      return;
    if (size < 0) return sendErrno(c, 2, "size is missing");
    if (size == 0) return sendErrno(c, 2, "empty files are not allowed");
    std::string uploadID = c.formValue("uploadid");
    if (uploadID.empty()) return sendErrno(c, 2, "uploadid is missing");
    auto blocks = parseBlockList(c.formValue("block_list"));
    if (!blocks) return sendErrno(c, blocks.error().code, blocks.error().message);
    // The upload ID, size and block list are handed over together, so the store decides whether
    // they fit the upload that precreate began. Refusals come back as service codes and are passed
    // on below.
    made = store.finishUpload(uploadID, *path, size, *blocks, *onConflict, ctime, mtime);
  }
  if (!made) return sendErrno(c, made.error().code, made.error().message);
  // With the NoRecord fault the entry has been stored all the same; only the answer is bare, with
  // errno 0 and a request ID. A client then has to look the file up to learn its fs_id.
  base::OrderedJSON j = c.faultIs(FaultKind::NoRecord) ? base::OrderedJSON::object() : createdJSON(*made);
  j["errno"] = 0;
  j["request_id"] = c.requestID;
  sendJSON(c.w, 200, j);
}

void Emulator::Impl::precreate(Call& c) {
  if (!checkToken(c, false) || !requirePost(c)) return;
  auto path = servicePath(c.formValue("path"));
  if (!path) return sendErrno(c, path.error().code, path.error().message);
  // The root passes servicePath because it holds no names, but it can never be the target of a
  // file upload.
  if (*path == "/") return sendErrno(c, -7, "file name is not allowed");
  std::int64_t size = 0, ctime = 0, mtime = 0;
  if (!intParam(c, c.formValue("size"), "size", -1, size) ||
      !intParam(c, c.formValue("local_ctime"), "local_ctime", 0, ctime) ||
      !intParam(c, c.formValue("local_mtime"), "local_mtime", 0, mtime))
    return;
  if (size < 0) return sendErrno(c, 2, "size is missing");
  if (c.formValue("isdir") == "1") return sendErrno(c, 2, "directories are made with create");
  if (c.formValue("autoinit") != "1") return sendErrno(c, 2, "autoinit must be 1");
  if (size == 0) return sendErrno(c, 2, "empty files are not allowed");
  auto blocks = parseBlockList(c.formValue("block_list"));
  if (!blocks) return sendErrno(c, blocks.error().code, blocks.error().message);
  auto onConflict = conflictFromRtype(c.formValue("rtype"), false);
  if (!onConflict) return sendErrno(c, onConflict.error().code, onConflict.error().message);

  // Overwriting gives the old file's space back, so it is taken off before the quota test. With a
  // quota of 100, 90 used and a 30 byte file replaced by 35 bytes, 90 - 30 + 35 = 95 fits, though
  // the plain sum of 125 would not. The other conflict rules count the new size in full.
  std::int64_t replaced = 0;
  if (*onConflict == OnConflict::Overwrite)
    if (auto old = store.stat(*path); old && !old->isDir) replaced = old->size;
  if (store.used() - replaced + size > store.quota()) return sendErrno(c, -10, "quota exceeded");

  // Shared by the two ways a file can be finished without sending parts. return_type 2 tells the
  // client that no upload follows, where the ordinary answer at the end uses 1 and carries an
  // upload ID.
  auto completed = [&](const Outcome<Entry>& made) {
    if (!made) return sendErrno(c, made.error().code, made.error().message);
    base::OrderedJSON j;
    j["errno"] = 0;
    j["path"] = made->path;
    j["return_type"] = 2;
    if (!c.faultIs(FaultKind::NoRecord)) j["info"] = createdJSON(*made);
    j["request_id"] = c.requestID;
    sendJSON(c.w, 200, j);
  };
  // A forced answer names exactly the parts it was given, so it also skips the completions.
  std::optional<std::vector<int>> forced = forcedBlockList();
  std::string contentMD5 = c.formValue("content-md5"), sliceMD5 = c.formValue("slice-md5");
  // Needs both digests. When the store has matching content the file is finished here, before an
  // upload is begun; when it has none, the request goes on as an ordinary upload.
  if (!forced && !contentMD5.empty() && !sliceMD5.empty()) {
    if (auto linked = store.linkStored(*path, size, contentMD5, sliceMD5, *onConflict, ctime, mtime))
      return completed(*linked);
  }
  auto begun = store.beginUpload(*path, size, *blocks);
  // An empty block_list asks for every part, so when every part is held already the only
  // answer that asks for none is the finished file.
  if (!forced && begun.wanted.empty())
    return completed(store.finishUpload(begun.uploadID, *path, size, *blocks, *onConflict, ctime, mtime));

  base::OrderedJSON j;
  j["errno"] = 0;
  j["path"] = *path;
  j["uploadid"] = begun.uploadID;
  j["return_type"] = 1;
  j["block_list"] = base::OrderedJSON::array();
  // A forced list is sent exactly as it was set, order included: [2,0] goes out as [2,0] whatever
  // parts the store lacks, and an empty forced list goes out empty.
  for (int seq : forced ? *forced : begun.wanted) j["block_list"].push_back(seq);
  j["request_id"] = c.requestID;
  sendJSON(c.w, 200, j);
}

void Emulator::Impl::filemanager(Call& c) {
  if (!checkToken(c, false) || !requirePost(c)) return;
  std::string opera = c.query("opera");
  // The query string wins over the form when both name an operation.
  if (opera.empty()) opera = c.formValue("opera");
  if (opera != "delete" && opera != "move" && opera != "copy" && opera != "rename")
    return sendErrno(c, 2, "invalid opera");
  auto list = base::parseJSON(c.formValue("filelist"));
  if (!list || !list->is_array() || list->empty()) return sendErrno(c, 2, "filelist is invalid");
  std::string defaultOndup = c.formValue("ondup");
  std::string async = c.formValue("async");

  base::OrderedJSON info = base::OrderedJSON::array();
  bool failed = false;
  for (const auto& item : *list) {
    // `ondup` starts from the call-wide value, so an item's own field overrides it for that item
    // alone.
    std::string src, dest, newname, ondup = defaultOndup;
    if (item.is_string()) {
      src = item.get<std::string>();
    } else if (item.is_object()) {
      for (auto st : {base::readField(item, "path", src), base::readField(item, "dest", dest),
                      base::readField(item, "newname", newname), base::readField(item, "ondup", ondup)})
        if (!st) return sendErrno(c, 2, "filelist is invalid");
    } else {
      return sendErrno(c, 2, "filelist is invalid");
    }

    // Run on the spot as a lambda so that each early return ends only this item. One refused path
    // is noted in `info` and the loop carries on with the next item.
    auto outcome = [&]() -> Outcome<void> {
      auto from = servicePath(src);
      if (!from) return tl::unexpected(from.error());
      if (opera == "delete") return store.remove(*from);
      if (!validName(newname)) return refuse(-7, "file name is not allowed");
      // A rename stays in the source's directory and ignores "dest": /a/b.txt with newname c.txt
      // becomes /a/c.txt. Move and copy replace `dir` with "dest", so dest /d gives /d/c.txt.
      std::string dir = base::parentDir(*from);
      if (opera != "rename") {
        auto to = servicePath(dest);
        if (!to) return tl::unexpected(to.error());
        dir = *to;
      }
      auto onConflict = conflictFromOndup(ondup);
      if (!onConflict) return tl::unexpected(onConflict.error());
      std::string target = base::joinPath(dir, newname);
      // Rename shares the move call, as it is a move whose target directory did not change.
      auto r = opera == "copy" ? store.copy(*from, target, *onConflict) : store.move(*from, target, *onConflict);
      if (!r) return tl::unexpected(r.error());
      return {};
    }();

    base::OrderedJSON e;
    e["errno"] = outcome ? 0 : outcome.error().code;
    e["path"] = src;
    info.push_back(e);
    failed = failed || !outcome;
  }
  base::OrderedJSON j;
  // One failed item is enough for 12, even when the others went through, so the client has to read
  // the errno of each item in "info" to learn what was done.
  j["errno"] = failed ? 12 : 0;
  j["info"] = info;
  j["request_id"] = c.requestID;
  // The work is complete by now even for an async request; the task ID only gives the answer the
  // field such a client reads, taken from the request ID by remainder.
  if (!async.empty() && async != "0") j["taskid"] = c.requestID % 1000000007;
  sendJSON(c.w, 200, j);
}

void Emulator::Impl::filemetas(Call& c) {
  if (!checkToken(c, false)) return;
  auto ids = base::parseJSON(c.query("fsids"));
  if (!ids || !ids->is_array() || ids->empty()) return sendErrno(c, 2, "fsids is invalid");
  bool withLink = c.query("dlink") == "1";
  base::OrderedJSON list = base::OrderedJSON::array();
  bool missing = false;
  for (const auto& v : *ids) {
    std::int64_t id = 0;
    // IDs may come as JSON numbers or as strings, since a 64-bit ID can lose digits in clients
    // that hold numbers as doubles. A string must be an integer from end to end.
    if (v.is_number_integer())
      id = v.get<std::int64_t>();
    else if (!v.is_string() || !parseInt(v.get<std::string>(), id))
      return sendErrno(c, 2, "fsids is invalid");
    auto e = store.byID(id);
    if (!e) {
      // An unknown ID does not end the call: the entries that exist are still listed, and the
      // answer as a whole carries errno 12.
      missing = true;
      continue;
    }
    base::OrderedJSON j = entryJSON(*e);
    j["filename"] = e->name;
    // Directories get no link even when links were asked for. The ExpiredLink fault acts here,
    // when the link is made, so the metadata call itself still succeeds.
    if (withLink && !e->isDir) j["dlink"] = makeLink(c, e->fsID, c.faultIs(FaultKind::ExpiredLink));
    list.push_back(j);
  }
  base::OrderedJSON j;
  j["errmsg"] = missing ? "some files do not exist" : "succ";
  j["errno"] = missing ? 12 : 0;
  j["list"] = list;
  j["names"] = base::OrderedJSON::object();
  j["request_id"] = std::to_string(c.requestID);
  sendJSON(c.w, 200, j);
}

}  // namespace netdrift::emulator
