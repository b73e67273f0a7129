#include "baidu/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"

namespace netdrift::baidu {

namespace {

using JSON = base::JSON;

// A page holds at most 1000 entries; an answer claiming more gets its room as it grows.
constexpr size_t kMostEntriesReserved = 1000;

constexpr std::string_view kServiceAnswer = "服务的回答";

// The SAX events of one list answer. Depth 1 is the answer object, 2 the "list" array, 3 an
// entry; a value that is not wanted is skipped whole.
class ListSax : public nlohmann::json_sax<JSON> {
 public:
  ListSax(APIError& apiErr, std::vector<File>& files, std::vector<SkippedEntry>& skipped,
          std::optional<base::Error>& error)
      : apiErr_(apiErr), files_(files), skipped_(skipped), error_(error) {}

  bool null() override { return scalar(Kind::Null, 0, ""); }
  bool boolean(bool) override { return scalar(Kind::Bool, 0, ""); }
  bool number_integer(number_integer_t v) override { return scalar(Kind::Int, v, ""); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<std::uint64_t>(INT64_MAX)) {
      lastFloat_ = static_cast<double>(v);
      lastNumber_ = std::to_string(v);
      return scalar(Kind::Float, 0, "");
    }
    return scalar(Kind::Int, static_cast<std::int64_t>(v), "");
  }
  bool number_float(number_float_t v, const string_t& written) override {
    lastFloat_ = v;
    lastNumber_ = written;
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
    field_ = fieldNamed(key_);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    syntaxError = position;
    return false;
  }

  std::optional<std::size_t> syntaxError;
  bool listed = false;  // a "list" array was seen at the answer's top

 private:
  enum class Kind { Null, Bool, Int, Float, String, Other };
  // The keys read, of the answer and of its entries.
  enum class Field {
    Other,
    Errno,
    ErrorCode,
    ErrorMsg,
    Errmsg,
    RequestID,
    List,
    FSID,
    Category,
    Size,
    Path,
    ServerFilename,
    MD5,
    IsDir,
    ServerCTime,
    ServerMTime,
    LocalCTime,
    LocalMTime,
    CTime,
    MTime,
    DLink
  };
  static Field fieldNamed(std::string_view k) {
    // By length first: every value of every entry passes through here.
    static const std::pair<std::string_view, Field> kNames[] = {{"errno", Field::Errno},
                                                                {"error_code", Field::ErrorCode},
                                                                {"error_msg", Field::ErrorMsg},
                                                                {"errmsg", Field::Errmsg},
                                                                {"request_id", Field::RequestID},
                                                                {"list", Field::List},
                                                                {"fs_id", Field::FSID},
                                                                {"category", Field::Category},
                                                                {"size", Field::Size},
                                                                {"path", Field::Path},
                                                                {"server_filename", Field::ServerFilename},
                                                                {"md5", Field::MD5},
                                                                {"isdir", Field::IsDir},
                                                                {"server_ctime", Field::ServerCTime},
                                                                {"server_mtime", Field::ServerMTime},
                                                                {"local_ctime", Field::LocalCTime},
                                                                {"local_mtime", Field::LocalMTime},
                                                                {"ctime", Field::CTime},
                                                                {"mtime", Field::MTime},
                                                                {"dlink", Field::DLink}};
    for (const auto& [name, field] : kNames)
      if (name.size() == k.size() && name == k) return field;
    return Field::Other;
  }
  static bool isEntryField(Field f) { return f >= Field::FSID; }
  static const char* kindName(Kind k) {
    switch (k) {
      case Kind::Null:
        return "null";
      case Kind::Bool:
        return "bool";
      case Kind::String:
        return "string";
      case Kind::Other:
        return "object";
      default:
        return "number";
    }
  }

  void typeError(Kind got, std::string_view want) {
    if (!error_) error_ = base::Error::make(base::jsonFieldTypeText(kindName(got), key_, want));
  }

  bool open(bool object) {
    ++depth_;
    if (skipFrom_) return true;
    if (depth_ == 1) {
      if (!object) typeError(Kind::Other, "list answer");
      return true;
    }
    if (depth_ == 2 && field_ == Field::List && !object) {
      inList_ = true;
      listed = true;
      return true;
    }
    if (depth_ == 3 && inList_) {
      if (!object) typeError(Kind::Other, "File");
      files_.emplace_back();
      entryFlaw_.clear();
      field_ = Field::Other;
      return true;
    }
    // A nested value nobody reads, or of the wrong type for a known field.
    if (depth_ == 2 && field_ == Field::List) typeError(Kind::Other, "array of entries");
    if (depth_ == 4) checkNested();
    skipFrom_ = depth_;
    return true;
  }

  bool close() {
    if (skipFrom_ == depth_) skipFrom_ = 0;
    if (depth_ == 3 && inList_ && !skipFrom_ && !files_.empty()) finishEntry();
    if (depth_ == 2) inList_ = false;
    --depth_;
    return true;
  }

  // An object or array as a File field's value is a type error when the field is known.
  void checkNested() {
    if (isEntryField(field_)) typeError(Kind::Other, "value");
  }

  bool scalar(Kind kind, std::int64_t i, const std::string& s) {
    if (skipFrom_) return true;
    if (depth_ == 0) {
      if (kind != Kind::Null) typeError(kind, "list answer");
    } else if (depth_ == 1) {
      if (field_ == Field::List && kind != Kind::Null) typeError(kind, "array of entries");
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
    switch (field_) {
      case Field::Errno:
        if (kind == Kind::Int) apiErr_.errNo = static_cast<int>(i);
        break;
      case Field::ErrorCode:
        if (kind == Kind::Int) apiErr_.errorCode = static_cast<int>(i);
        break;
      case Field::ErrorMsg:
        if (kind == Kind::String) apiErr_.errorMsg = s;
        break;
      case Field::Errmsg:
        if (kind == Kind::String) apiErr_.errmsg = s;
        break;
      case Field::RequestID:
        if (kind == Kind::String)
          apiErr_.requestID = s;
        else if (kind == Kind::Int)
          apiErr_.requestID = NumberText{std::to_string(i)};
        else if (kind == Kind::Float)
          apiErr_.requestID = NumberText{lastNumber_};
        break;
      default:
        break;
    }
  }

  void setInt(std::int64_t& out, Kind kind, std::int64_t i) {
    if (kind == Kind::Int)
      out = i;
    else if (kind == Kind::Float && std::fabs(lastFloat_) >= 0x1p63)
      entryFlaw_ = key_ + " beyond 64 bits";
    else if (kind != Kind::Null)
      typeError(kind, "int64");
  }

  // Leaves out an entry that no file system could show, and says why; the rest of the
  // listing stands. "." and ".." would alias the directory itself and its parent.
  void finishEntry() {
    const File& f = files_.back();
    std::string name = f.name();
    std::string reason = entryFlaw_;
    if (reason.empty()) {
      if (f.serverFilename.empty() && f.path.find_first_not_of('/') == std::string::npos) {
        reason = "empty name";
        name.clear();
      } else if (name.find('/') != std::string::npos) {
        reason = "name contains '/'";
      } else if (name.find('\0') != std::string::npos || f.path.find('\0') != std::string::npos) {
        reason = "name contains NUL";
      } else if (name == "." || name == "..") {
        reason = "name is " + name;
      }
    }
    if (reason.empty()) return;
    skipped_.push_back(SkippedEntry{std::move(name), std::move(reason)});
    files_.pop_back();
  }
  void setInt(int& out, Kind kind, std::int64_t i) {
    if (kind == Kind::Int && i >= INT32_MIN && i <= INT32_MAX)
      out = static_cast<int>(i);
    else if (kind != Kind::Null)
      typeError(kind, "int");
  }
  void setString(std::string& out, Kind kind, const std::string& s) {
    if (kind == Kind::String)
      out = s;
    else if (kind != Kind::Null)
      typeError(kind, "string");
  }

  void field(File& f, Kind kind, std::int64_t i, const std::string& s) {
    switch (field_) {
      case Field::FSID:
        setInt(f.fsID, kind, i);
        break;
      case Field::Category:
        setInt(f.category, kind, i);
        break;
      case Field::Size:
        setInt(f.size, kind, i);
        break;
      case Field::Path:
        setString(f.path, kind, s);
        break;
      case Field::ServerFilename:
        setString(f.serverFilename, kind, s);
        break;
      case Field::MD5:
        setString(f.md5, kind, s);
        break;
      case Field::IsDir:
        setInt(f.isDir, kind, i);
        break;
      case Field::ServerCTime:
        setInt(f.serverCtime, kind, i);
        break;
      case Field::ServerMTime:
        setInt(f.serverMtime, kind, i);
        break;
      case Field::LocalCTime:
        setInt(f.localCtime, kind, i);
        break;
      case Field::LocalMTime:
        setInt(f.localMtime, kind, i);
        break;
      case Field::CTime:
        setInt(f.ctime, kind, i);
        break;
      case Field::MTime:
        setInt(f.mtime, kind, i);
        break;
      case Field::DLink:
        setString(f.dlink, kind, s);
        break;
      default:
        break;
    }
  }

  APIError& apiErr_;
  std::vector<File>& files_;
  std::vector<SkippedEntry>& skipped_;
  std::optional<base::Error>& error_;
  std::string entryFlaw_;  // why the entry being read must be left out, if it must
  int depth_ = 0;
  int skipFrom_ = 0;
  bool inList_ = false;
  std::string key_;
  Field field_ = Field::Other;
  double lastFloat_ = 0;
  std::string lastNumber_;  // the latest number that is not an int64, as written
};

}  // namespace

namespace {
// Parses a list answer, appending its entries to `files`; `error` receives what keeps a
// successful answer from being decoded.
APIError parseListAnswer(std::string_view body, std::vector<File>& files, std::vector<SkippedEntry>& skipped,
                         bool& listed, std::optional<base::Error>& error) {
  // A name that is not valid UTF-8 reads with U+FFFD in place of its bad bytes, as every other
  // answer does, instead of failing the whole listing. Checking costs one pass; copying is
  // left to the rare answer that needs it.
  std::string replaced;
  if (!base::validUTF8(body)) {
    replaced = base::replaceInvalidUTF8(body);
    body = replaced;
  }
  APIError apiErr;
  const size_t before = files.size();
  const size_t skippedBefore = skipped.size();
  ListSax sax(apiErr, files, skipped, error);
  bool ok = JSON::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, true, true);
  listed = sax.listed;
  if (!ok || sax.syntaxError) {
    // Not JSON: no error number can be read, and a successful answer cannot be decoded.
    files.resize(before);
    skipped.resize(skippedBefore);
    listed = false;
    auto parsed = base::parseJSON(body);  // for the error text only
    error = base::describedJSONError(kServiceAnswer, parsed ? base::Error::make("不是有效的 JSON") : parsed.error());
    return APIError{};
  }
  return apiErr;
}
}  // namespace

APIError ListAnswerReader::scan(std::string_view body) {
  const std::optional<size_t> count = countListEntries(body);
  // A full page is a successful answer: an error answer carries no entries.
  deferred_ = deferredPageSize_ > 0 && count == deferredPageSize_;
  kept_.reset();
  files_.clear();
  skipped_.clear();
  error_.reset();
  listed_ = deferred_;  // the count found the array
  if (deferred_) return APIError{};
  if (count) files_.reserve(std::min<size_t>(*count, kMostEntriesReserved));
  return parseListAnswer(body, files_, skipped_, listed_, error_);
}

base::Status ListAnswerReader::decode() {
  if (error_) return base::fail(*error_);
  if (!listed_) return base::fail(noListError());
  return {};
}

base::Error noListError() { return base::Error::make("list answer holds no list"); }

void ListAnswerReader::keep(std::string&& body) {
  if (deferred_) kept_ = std::move(body);
}

std::optional<std::string> ListAnswerReader::takeKept() { return std::exchange(kept_, std::nullopt); }

base::Status ListAnswerReader::parseKept(std::string_view body, std::vector<File>& into,
                                         std::vector<SkippedEntry>& skipped) {
  // Room for this page and a good many after it: capacity that is never used costs no memory,
  // while every regrowth copies all the records read so far into fresh pages.
  if (into.capacity() - into.size() < kMostEntriesReserved)
    into.reserve(std::max(into.size() * 4, into.size() + kMostEntriesReserved));
  std::optional<base::Error> error;
  bool listed = false;
  APIError apiErr = parseListAnswer(body, into, skipped, listed, error);
  if (apiErr.effectiveErrno() != 0) return base::fail(apiErr.toError());
  if (error) return base::fail(base::wrap("decode Baidu API response", *error));
  if (!listed) return base::fail(base::wrap("decode Baidu API response", noListError()));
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
        const size_t begin = ++i;
        for (;; ++i) {
          const void* quote = std::memchr(body.data() + i, '"', body.size() - i);
          if (!quote) return std::nullopt;
          i = static_cast<size_t>(static_cast<const char*>(quote) - body.data());
          // A quote after an odd run of backslashes is part of the text.
          size_t slashes = 0;
          while (i - slashes > begin && body[i - slashes - 1] == '\\') ++slashes;
          if (slashes % 2 == 0) break;
        }
        if (depth == 1) lastKey = body.substr(begin, i - begin);
        break;
      }
      case '{':
      case '[':
        if (depth == 1 && body[i] == '[' && lastKey == "list")
          inList = true;
        else if (depth == 2 && inList && body[i] == '{')
          ++count;
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        if (depth == 1 && inList) return count;
        if (depth < 0) return std::nullopt;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// The pages are in memory already once fetched: holding back the fetch would gain nothing, so
// the line has no bound worth meeting.
ListPageParser::ListPageParser() : parser_(base::Context::background(), 1, std::numeric_limits<size_t>::max()) {}

ListPageParser::~ListPageParser() { parser_.cancel(); }

void ListPageParser::add(std::string page) {
  // Refused only once a page has failed, when the listing has failed too.
  (void)parser_.submit([this, page = std::move(page)] { return ListAnswerReader::parseKept(page, files_, skipped_); });
}

// Only a failed page ends the parser's context before the parser goes.
bool ListPageParser::failed() const { return parser_.context().done(); }

base::Result<std::vector<File>> ListPageParser::finish(std::vector<SkippedEntry>& skipped) {
  if (auto err = parser_.shutdown()) return base::fail(*err);
  skipped.insert(skipped.end(), std::make_move_iterator(skipped_.begin()), std::make_move_iterator(skipped_.end()));
  return std::move(files_);
}

}  // namespace netdrift::baidu
