// The control interface for scripts, under /_emulator/: seeding, faults, tokens, the request
// log. It answers loopback peers only.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/fd_io.h"
#include "base/path.h"
#include "emulator/impl.h"

namespace netdrift::emulator {

namespace {

// rfind with position 0 is a prefix test, which leaves room for a port after the address. The last
// form is an IPv4 loopback address mapped into IPv6, as a dual-stack socket reports it.
bool fromLoopback(const std::string& remoteAddr) {
  return remoteAddr.rfind("127.", 0) == 0 || remoteAddr.rfind("[::1]", 0) == 0 || remoteAddr.rfind("::1", 0) == 0 ||
         remoteAddr.rfind("[::ffff:127.", 0) == 0;
}

void reply(Call& c, int status, const base::OrderedJSON& j) { sendJSON(c.w, status, j); }

// Failures here show in the HTTP status, unlike sendErrno, which answers 200 and puts the failure
// in the body. Scripts can therefore rely on the status alone.
void replyError(Call& c, int status, std::string_view message) {
  base::OrderedJSON j;
  j["error"] = message;
  reply(c, status, j);
}

base::OrderedJSON plainEntry(const Entry& e) { return entryJSON(e); }

constexpr std::string_view kHelp =
    "netdrift emulator control interface\n"
    "POST   /_emulator/seed?path=/a/b[&mtime=UNIX]   body = content\n"
    "POST   /_emulator/mkdir?path=/a\n"
    "DELETE /_emulator/file?path=/a\n"
    "GET    /_emulator/stat?path=/a | /_emulator/list?path=/a | /_emulator/file?path=/a\n"
    "POST   /_emulator/fault   body = {\"endpoint\":\"list\",\"kind\":\"status\",\"status\":503,...}\n"
    "DELETE /_emulator/faults\n"
    "GET    /_emulator/log   (JSON lines)   DELETE /_emulator/log\n"
    "GET    /_emulator/counts\n"
    "POST   /_emulator/tokens[?expired=1] | /_emulator/tokens/expire | /_emulator/tokens/revoke\n"
    "POST   /_emulator/settings   body = {\"vip_type\":1,\"quota\":1073741824,\"precreate_block_list\":[2,0]}\n"
    "POST   /_emulator/clock?advance=SECONDS\n"
    "GET    /_emulator/link | POST /_emulator/link   body = {\"rate_limit\":4194304,\"latency_ms\":50}\n";

}  // namespace

// Matches the rest of the path together with the method, one block per command, and each block
// returns once it has answered. A known command with the wrong method falls through to the 404 at
// the end.
void Emulator::Impl::control(Call& c) {
  if (!fromLoopback(c.req.remoteAddr)) return replyError(c, 403, "the control interface answers loopback peers only");
  std::string_view what = c.req.path;
  // classify sends only "/_emulator" and paths under "/_emulator/" here, so the prefix is certain
  // to be there; remove_prefix beyond the length would be undefined. "/_emulator/tokens/expire"
  // leaves "tokens/expire", and both "/_emulator" and "/_emulator/" leave the empty string that
  // asks for help.
  what.remove_prefix(std::string_view("/_emulator").size());
  if (!what.empty() && what.front() == '/') what.remove_prefix(1);
  const std::string& m = c.req.method;
  std::string path = c.query("path");
  // Answers 400 itself when it returns nothing, so callers just return. It cleans the path but
  // does not test its names as servicePath does.
  auto cleanArg = [&]() -> std::optional<std::string> {
    if (path.empty() || path.front() != '/') {
      replyError(c, 400, "path must be absolute");
      return std::nullopt;
    }
    return base::cleanPath(path);
  };

  if (what.empty() && m == "GET") return httpd::sendText(c.w, 200, "text/plain; charset=utf-8", kHelp);

  if (what == "seed" && m == "POST") {
    auto p = cleanArg();
    if (!p) return;
    std::int64_t mtime = 0;
    std::string mt = c.query("mtime");
    if (!mt.empty() && std::from_chars(mt.data(), mt.data() + mt.size(), mtime).ec != std::errc())
      return replyError(c, 400, "invalid mtime");
    // A large body has been spooled to disk by the server and is staged from that file, so seeding
    // a big file does not load it into memory.
    auto staged = c.req.bodyFile ? store.stageLocalFile(c.req.bodyFile->path) : store.stageBytes(c.req.body);
    if (!staged) return replyError(c, 500, staged.error().message());
    // Overwrite lets a script seed the same path again with new content. The one mtime serves as
    // both local times, and is 0 when the query has none.
    auto e = store.commitFile(*p, std::move(*staged), OnConflict::Overwrite, mtime, mtime, false);
    if (!e) return replyError(c, 409, e.error().message);
    return reply(c, 200, plainEntry(*e));
  }
  if (what == "mkdir" && m == "POST") {
    auto p = cleanArg();
    if (!p) return;
    // ReturnExisting makes the command repeatable: a second mkdir of the same directory answers
    // with the entry already there.
    auto e = store.makeDir(*p, OnConflict::ReturnExisting);
    if (!e) return replyError(c, 409, e.error().message);
    return reply(c, 200, plainEntry(*e));
  }
  if (what == "stat" && m == "GET") {
    auto p = cleanArg();
    if (!p) return;
    auto e = store.stat(*p);
    if (!e) return replyError(c, 404, "no such entry");
    return reply(c, 200, plainEntry(*e));
  }
  if (what == "list" && m == "GET") {
    auto p = cleanArg();
    if (!p) return;
    // Gives the entries in the store's own order and all at once, without the paging and sorting
    // of the API's list call.
    auto entries = store.list(*p);
    if (!entries) return replyError(c, 404, entries.error().message);
    base::OrderedJSON j = base::OrderedJSON::array();
    for (const auto& e : *entries) j.push_back(plainEntry(e));
    return reply(c, 200, j);
  }
  if (what == "file" && (m == "GET" || m == "DELETE")) {
    auto p = cleanArg();
    if (!p) return;
    if (m == "DELETE") {
      auto r = store.remove(*p);
      if (!r) return replyError(c, 404, r.error().message);
      return reply(c, 200, base::OrderedJSON::object());
    }
    auto e = store.stat(*p);
    if (!e || e->isDir) return replyError(c, 404, "no such file");
    auto f = store.openFile(e->fsID);
    if (!f) return replyError(c, 404, f.error().message);
    c.w.setHeader("Content-Type", "application/octet-stream");
    // The length comes from the opened file's entry, not from the stat above, so it describes the
    // file that is actually read.
    c.w.setHeader("Content-Length", std::to_string((*f)->entry.size));
    c.w.writeHeader(200);
    char buf[64 * 1024];
    // Reads at explicit offsets, one buffer at a time, so the file is never held whole. The 200
    // header is already out, so a read error or a lost client can only end the body early; the end
    // of the file leaves by the same line.
    for (off_t off = 0;;) {
      auto n = base::preadSome((*f)->fd, buf, sizeof buf, off);
      if (!n || *n == 0 || !c.w.write(buf, *n)) return;
      off += static_cast<off_t>(*n);
    }
  }
  if (what == "fault" && m == "POST") {
    auto body = wholeBody(c.req);
    if (!body) return replyError(c, 500, body.error().message());
    auto f = parseFault(*body);
    if (!f) return replyError(c, 400, f.error().message());
    faults.add(*f);
    return reply(c, 200, base::OrderedJSON::object());
  }
  if (what == "faults" && m == "DELETE") {
    faults.clear();
    return reply(c, 200, base::OrderedJSON::object());
  }
  if (what == "log" && (m == "GET" || m == "DELETE")) {
    // Held until this block returns, which clearLogLocked requires. It is released before handle
    // calls record, which takes the same mutex. This request is not in its own listing, since its
    // record is added only after the answer.
    std::lock_guard lk(logMu);
    if (m == "DELETE") {
      clearLogLocked();
      return reply(c, 200, base::OrderedJSON::object());
    }
    std::string out;
    for (const auto& r : log) {
      base::OrderedJSON j;
      j["seq"] = r.seq;
      j["time_ms"] = r.timeMs;
      j["method"] = r.method;
      j["path"] = r.path;
      j["query"] = r.query;
      j["endpoint"] = r.endpoint;
      j["status"] = r.status;
      j["faulted"] = r.faulted;
      out += base::encodeJSON(j) + "\n";
    }
    return httpd::sendText(c.w, 200, "application/x-ndjson", out);
  }
  if (what == "counts" && m == "GET") {
    // Requests are counted on arrival, so this very request is included: right after the log is
    // cleared, "control" shows 1.
    std::lock_guard lk(logMu);
    base::OrderedJSON j = base::OrderedJSON::object();
    for (const auto& [k, v] : counts) j[k] = v;
    return reply(c, 200, j);
  }
  if (what == "tokens" && m == "POST") {
    TokenPair p = tokens.issue(c.query("expired") == "1");
    base::OrderedJSON j;
    j["access_token"] = p.accessToken;
    j["refresh_token"] = p.refreshToken;
    j["expires_in"] = p.expiresIn;
    return reply(c, 200, j);
  }
  if (what == "tokens/expire" && m == "POST") {
    tokens.expireAll();
    return reply(c, 200, base::OrderedJSON::object());
  }
  if (what == "tokens/revoke" && m == "POST") {
    tokens.revokeAll();
    return reply(c, 200, base::OrderedJSON::object());
  }
  if (what == "settings" && m == "POST") {
    auto body = wholeBody(c.req);
    if (!body) return replyError(c, 500, body.error().message());
    auto doc = base::parseJSON(*body);
    if (!doc || !doc->is_object()) return replyError(c, 400, "settings must be a JSON object");
    // The locals start from the values in force, so a key that is left out keeps its setting.
    // Nothing is applied until each key has been checked, which means a refused request changes
    // nothing.
    int vip = vipType.load();
    std::int64_t q = store.quota();
    if (auto st = base::readField(*doc, "vip_type", vip); !st) return replyError(c, 400, st.error().message());
    if (auto st = base::readField(*doc, "quota", q); !st) return replyError(c, 400, st.error().message());
    // Present: an array sets the forced precreate answer, null clears it.
    std::optional<std::optional<std::vector<int>>> blockList;
    if (const base::JSON* v = base::findKey(*doc, "precreate_block_list")) {
      if (v->is_null()) {
        // Fills the outer optional with an empty inner one, meaning "clear the forced list". An
        // outer optional left empty means the key was absent and the list stays as it is.
        blockList.emplace();
      } else if (v->is_array() && std::all_of(v->begin(), v->end(), [](const base::JSON& n) {
                   // The range test comes before the conversion to int, which would narrow a
                   // number such as 3000000000 without reporting it.
                   return n.is_number_integer() && n.get<std::int64_t>() >= INT_MIN && n.get<std::int64_t>() <= INT_MAX;
                 })) {
        blockList.emplace(v->get<std::vector<int>>());
      } else {
        return replyError(c, 400, "precreate_block_list must be an array of part numbers or null");
      }
    }
    vipType = vip;
    store.setQuota(q);
    if (blockList) {
      // The list is not a single atomic value, so it is replaced under settingsMu, the mutex that
      // Emulator::setPrecreateBlockList also takes.
      std::lock_guard lk(settingsMu);
      precreateBlockList = std::move(*blockList);
    }
    return reply(c, 200, base::OrderedJSON::object());
  }
  if (what == "link" && (m == "GET" || m == "POST")) {
    // A POST falls through to the answer below, so both methods return the values in force.
    if (m == "POST") {
      auto body = wholeBody(c.req);
      if (!body) return replyError(c, 500, body.error().message());
      auto doc = base::parseJSON(*body);
      if (!doc || !doc->is_object()) return replyError(c, 400, "link settings must be a JSON object");
      std::int64_t rate = rateLimit.load(), latency = latencyMs.load();
      if (auto st = base::readField(*doc, "rate_limit", rate); !st) return replyError(c, 400, st.error().message());
      if (auto st = base::readField(*doc, "latency_ms", latency); !st) return replyError(c, 400, st.error().message());
      // Both values are tested before either is stored. A bad value is refused here, whereas
      // setRateLimit and setLatency clamp it into range.
      if (rate < 0 || latency < 0 || latency > kMaxLatencyMs)
        return replyError(c, 400,
                          fmt::format("rate_limit must not be negative, latency_ms must be 0..{}", kMaxLatencyMs));
      rateLimit = rate;
      latencyMs = latency;
    }
    base::OrderedJSON j;
    j["rate_limit"] = rateLimit.load();
    j["latency_ms"] = latencyMs.load();
    return reply(c, 200, j);
  }
  if (what == "clock" && m == "POST") {
    std::int64_t by = 0;
    std::string s = c.query("advance");
    // A missing "advance" fails too, because from_chars finds no digits in an empty string.
    // Negative values are refused, so a script can only move the clock forward.
    if (std::from_chars(s.data(), s.data() + s.size(), by).ec != std::errc() || by < 0)
      return replyError(c, 400, "advance must be a number of seconds");
    clock.advance(std::chrono::seconds(by));
    return reply(c, 200, base::OrderedJSON::object());
  }
  replyError(c, 404, "unknown control request; GET /_emulator/ lists them");
}

}  // namespace netdrift::emulator
