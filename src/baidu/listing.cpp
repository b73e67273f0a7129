#include "baidu/listing.h"

#include <utility>

#include <fmt/format.h>

#include "base/format.h"

namespace netdrift::baidu {

namespace {

using Json = base::Json;

// The SAX events of one list answer. Depth 1 is the answer object, 2 the "list" array, 3 an
// entry; a value that is not wanted is skipped whole.
class ListSax : public nlohmann::json_sax<Json> {
 public:
  ListSax(APIError& apiErr, std::vector<File>& files, std::optional<base::Error>& error)
      : apiErr_(apiErr), files_(files), error_(error) {}

  bool null() override { return scalar(Kind::Null, 0, ""); }
  bool boolean(bool) override { return scalar(Kind::Bool, 0, ""); }
  bool number_integer(number_integer_t v) override { return scalar(Kind::Int, v, ""); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return scalar(Kind::Float, 0, "");
    return scalar(Kind::Int, static_cast<std::int64_t>(v), "");
  }
  bool number_float(number_float_t v, const string_t&) override {
    lastFloat_ = v;
    return scalar(Kind::Float, 0, "");
  }
  bool string(string_t& s) override { return scalar(Kind::String, 0, s); }
  bool binary(binary_t&) override { return scalar(Kind::Other, 0, ""); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = k;
    for (auto& c : key_)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    syntaxError_ = position;
    return false;
  }

  std::optional<std::size_t> syntaxError_;

 private:
  enum class Kind { Null, Bool, Int, Float, String, Other };
  static const char* kindName(Kind k) {
    switch (k) {
      case Kind::Null: return "null";
      case Kind::Bool: return "bool";
      case Kind::String: return "string";
      case Kind::Other: return "object";
      default: return "number";
    }
  }

  void typeError(Kind got, std::string_view want) {
    if (!error_)
      error_ = base::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(got), key_, want));
  }

  bool open(bool object) {
    ++depth_;
    if (skipFrom_) return true;
    if (depth_ == 1) {
      if (!object) typeError(Kind::Other, "list answer");
      return true;
    }
    if (depth_ == 2 && key_ == "list" && !object) {
      inList_ = true;
      return true;
    }
    if (depth_ == 3 && inList_) {
      if (!object) typeError(Kind::Other, "File");
      files_.emplace_back();
      return true;
    }
    // A nested value nobody reads, or of the wrong type for a known field.
    if (depth_ == 2 && key_ == "list") typeError(Kind::Other, "[]File");
    if (depth_ == 4) checkNested();
    skipFrom_ = depth_;
    return true;
  }

  bool close() {
    if (skipFrom_ == depth_) skipFrom_ = 0;
    if (depth_ == 2) inList_ = false;
    --depth_;
    return true;
  }

  // An object or array as a File field's value is a type error when the field is known.
  void checkNested() {
    static const char* known[] = {"fs_id", "category", "size", "path", "server_filename", "md5", "isdir",
                                  "server_ctime", "server_mtime", "local_ctime", "local_mtime", "ctime", "mtime", "dlink"};
    for (const char* k : known)
      if (key_ == k) typeError(Kind::Other, "value");
  }

  bool scalar(Kind kind, std::int64_t i, const std::string& s) {
    if (skipFrom_) return true;
    if (depth_ == 0) {
      if (kind != Kind::Null) typeError(kind, "list answer");
    } else if (depth_ == 1) {
      if (key_ == "list" && kind != Kind::Null) typeError(kind, "[]File");
      topLevel(kind, i, s);
    } else if (depth_ == 2 && inList_) {
      typeError(kind, "File");  // a list element that is not an object
    } else if (depth_ == 3 && inList_ && !files_.empty()) {
      field(files_.back(), kind, i, s);
    }
    return true;
  }

  void topLevel(Kind kind, std::int64_t i, const std::string& s) {
    // The error fields are read leniently: a value of another type is simply not taken.
    if (key_ == "errno" && kind == Kind::Int) apiErr_.Errno = static_cast<int>(i);
    else if (key_ == "error_code" && kind == Kind::Int) apiErr_.ErrorCode = static_cast<int>(i);
    else if (key_ == "error_msg" && kind == Kind::String) apiErr_.ErrorMsg = s;
    else if (key_ == "errmsg" && kind == Kind::String) apiErr_.Errmsg = s;
    else if (key_ == "request_id" && kind == Kind::String) apiErr_.RequestID = s;
    else if (key_ == "request_id" && kind == Kind::Int) apiErr_.RequestID = static_cast<double>(i);
    else if (key_ == "request_id" && kind == Kind::Float) apiErr_.RequestID = lastFloat_;
  }

  void setInt(std::int64_t& out, Kind kind, std::int64_t i) {
    if (kind == Kind::Int) out = i;
    else if (kind != Kind::Null) typeError(kind, "int64");
  }
  void setInt(int& out, Kind kind, std::int64_t i) {
    if (kind == Kind::Int && i >= INT32_MIN && i <= INT32_MAX) out = static_cast<int>(i);
    else if (kind != Kind::Null) typeError(kind, "int");
  }
  void setString(std::string& out, Kind kind, const std::string& s) {
    if (kind == Kind::String) out = s;
    else if (kind != Kind::Null) typeError(kind, "string");
  }

  void field(File& f, Kind kind, std::int64_t i, const std::string& s) {
    if (key_ == "fs_id") setInt(f.FSID, kind, i);
    else if (key_ == "category") setInt(f.Category, kind, i);
    else if (key_ == "size") setInt(f.Size, kind, i);
    else if (key_ == "path") setString(f.Path, kind, s);
    else if (key_ == "server_filename") setString(f.ServerFilename, kind, s);
    else if (key_ == "md5") setString(f.MD5, kind, s);
    else if (key_ == "isdir") setInt(f.IsDir, kind, i);
    else if (key_ == "server_ctime") setInt(f.ServerCTime, kind, i);
    else if (key_ == "server_mtime") setInt(f.ServerMTime, kind, i);
    else if (key_ == "local_ctime") setInt(f.LocalCTime, kind, i);
    else if (key_ == "local_mtime") setInt(f.LocalMTime, kind, i);
    else if (key_ == "ctime") setInt(f.CTime, kind, i);
    else if (key_ == "mtime") setInt(f.MTime, kind, i);
    else if (key_ == "dlink") setString(f.DLink, kind, s);
  }

  APIError& apiErr_;
  std::vector<File>& files_;
  std::optional<base::Error>& error_;
  int depth_ = 0;
  int skipFrom_ = 0;
  bool inList_ = false;
  std::string key_;
  double lastFloat_ = 0;
};

}  // namespace

APIError ListAnswerReader::scan(std::string_view body) {
  if (onFull_ && countListEntries(body) == pageSize_) std::exchange(onFull_, nullptr)();
  APIError apiErr;
  files_.clear();
  error_.reset();
  ListSax sax(apiErr, files_, error_);
  bool ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, true, true);
  if (!ok || sax.syntaxError_) {
    // Not JSON: no error number can be read, and a successful answer cannot be decoded.
    files_.clear();
    auto parsed = base::parseJSON(body);  // for the error text only
    error_ = parsed ? base::Error::New("invalid JSON") : parsed.error();
    return APIError{};
  }
  return apiErr;
}

base::Status ListAnswerReader::decode() {
  if (error_) return base::fail(*error_);
  return {};
}

std::optional<size_t> countListEntries(std::string_view body) {
  int depth = 0;
  bool inList = false;
  size_t count = 0;
  std::string_view lastKey;  // the latest string at the answer's top level
  for (size_t i = 0; i < body.size(); ++i) {
    switch (body[i]) {
      case '"': {
        size_t begin = ++i;
        while (i < body.size() && body[i] != '"') i += body[i] == '\\' ? 2 : 1;
        if (i >= body.size()) return std::nullopt;
        if (depth == 1) lastKey = body.substr(begin, i - begin);
        break;
      }
      case '{':
      case '[':
        if (depth == 1 && body[i] == '[' && lastKey == "list") inList = true;
        else if (depth == 2 && inList && body[i] == '{') ++count;
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        if (depth == 1 && inList) return count;
        if (depth < 0) return std::nullopt;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

ListPageFetch::ListPageFetch(Client& client, const base::Context& ctx, std::string dir, int start, int limit, bool now)
    : ctx_(ctx.withCancel()),
      begun_(now),
      thread_([this, &client, dir = std::move(dir), start, limit] { run(client, dir, start, limit); }) {}

ListPageFetch::~ListPageFetch() {
  ctx_.cancel();
  {
    std::lock_guard lk(mu_);
    cv_.notify_all();  // a fetch still waiting to begin sees the cancellation
  }
  thread_.join();
}

void ListPageFetch::begin() {
  std::lock_guard lk(mu_);
  begun_ = true;
  cv_.notify_all();
}

void ListPageFetch::beginWhenFull(ListPageFetch* next) {
  std::unique_lock lk(mu_);
  if (!full_) {
    next_ = next;
    return;
  }
  lk.unlock();
  next->begin();
}

void ListPageFetch::seenFull() {
  std::unique_lock lk(mu_);
  full_ = true;
  ListPageFetch* next = std::exchange(next_, nullptr);
  lk.unlock();
  if (next) next->begin();
}

void ListPageFetch::run(Client& client, const std::string& dir, int start, int limit) {
  base::Status st;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return begun_ || ctx_.done(); });
  }
  if (auto err = ctx_.err()) {
    st = base::fail(*err);
  } else {
    base::Values query{{"method", {"list"}},
                       {"dir", {dir}},
                       {"start", {std::to_string(start)}},
                       {"limit", {std::to_string(limit)}},
                       {"order", {"name"}}};
    reader_.onFullPage(static_cast<size_t>(limit), [this] { seenFull(); });
    st = client.request(ctx_, "GET", client.xpanFile(), &query, nullptr, reader_);
  }
  std::lock_guard lk(mu_);
  status_ = std::move(st);
  done_ = true;
  cv_.notify_all();
}

base::Result<std::vector<File>> ListPageFetch::result() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return done_; });
  next_ = nullptr;
  if (!status_) return base::fail(status_.error());
  return std::move(reader_.files());
}

}  // namespace netdrift::baidu
