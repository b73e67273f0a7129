// Errors as values: a message, an optional wrapped cause or list of joined errors, and an
// optional typed payload. Identity is the shared state, so a sentinel made once with
// `Error::make` is recognised with `is` through any number of wraps and joins.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <typeindex>
#include <utility>
#include <vector>

namespace netdrift::base {

class [[nodiscard]] Error {
 public:
  // A plain error with a fixed text.
  static Error make(std::string message);

  // An error whose text is `message` and which carries `payload` (found again with `as<T>`).
  template <typename T>
  static Error withPayload(std::string message, T payload) {
    Error e = make(std::move(message));
    e.state_->payload = std::make_shared<T>(std::move(payload));
    e.state_->payloadType = typeid(T);
    return e;
  }

  // The error's full text: for a wrap, the prefix, ": " and the cause's text; for a join,
  // each member's text on its own line.
  const std::string& message() const { return state_->text; }
  const char* what() const { return state_->text.c_str(); }

  bool sameAs(const Error& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::string text;
    std::shared_ptr<const State> cause;                // wrap
    std::vector<std::shared_ptr<const State>> joined;  // join
    std::shared_ptr<void> payload;
    std::type_index payloadType = typeid(void);
  };
  explicit Error(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;

  friend Error wrap(std::string_view prefix, const Error& cause);
  friend Error wrapText(std::string text, const Error& cause);
  friend Error join(const std::vector<Error>& errors);
  friend bool is(const Error& err, const Error& target);
  template <typename T>
  friend const T* as(const Error& err);
  static const void* findPayload(const std::shared_ptr<const State>& s, std::type_index type);
};

// "prefix: <cause's text>"; the cause stays recognisable to `is` and `as`.
Error wrap(std::string_view prefix, const Error& cause);

// An error with its own full `text` that wraps `cause` (for forms like "%w: %s").
Error wrapText(std::string text, const Error& cause);

// Joins errors; the text is each member's text on its own line. Needs at least one error.
Error join(const std::vector<Error>& errors);

// True when `err` is `target` or wraps or joins it at any depth.
bool is(const Error& err, const Error& target);

// The first payload of type T found in `err`, its causes and joined members; null if none.
template <typename T>
const T* as(const Error& err) {
  return static_cast<const T*>(Error::findPayload(err.state_, typeid(T)));
}

// What an errno value means, in the program's language ("文件或目录不存在").
std::string errnoText(int err);
// The same for a standard library's system error (a thread that could not start, say).
std::string systemErrorText(const std::system_error& e);
// An operating system error in the form "op path: reason".
Error osError(std::string_view op, std::string_view path, int err);

// A value or the error that stopped it. Never to be dropped unread: a failure nobody looks at
// is a failure lost, so where dropping one is right the call site says so with a (void) and why.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // What the expected's own operations (map, and_then, ...) give back.
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string message) { return fail(Error::make(std::move(message))); }

}  // namespace netdrift::base
