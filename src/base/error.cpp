/*
 * Builds errors as shared nodes that point to what they wrap or join, and searches those nodes for
 * an identity or a payload. Wrapping copies the cause's text but shares its node, which is what
 * keeps it recognisable.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace netdrift::base {

Error Error::make(std::string message) {
  auto s = std::make_shared<State>();
  s->text = std::move(message);
  return Error(std::move(s));
}

Error wrap(std::string_view prefix, const Error& cause) {
  auto s = std::make_shared<Error::State>();
  s->text.reserve(prefix.size() + 2 + cause.message().size());
  s->text.append(prefix).append(": ").append(cause.message());
  s->cause = cause.state_;
  return Error(std::move(s));
}

Error wrapText(std::string text, const Error& cause) {
  auto s = std::make_shared<Error::State>();
  s->text = std::move(text);
  s->cause = cause.state_;
  return Error(std::move(s));
}

Error join(const std::vector<Error>& errors) {
  // A lone error comes back as itself, with no extra node around it.
  if (errors.size() == 1) return errors.front();
  auto s = std::make_shared<Error::State>();
  for (const auto& e : errors) {
    if (!s->text.empty()) s->text += '\n';
    s->text += e.message();
    s->joined.push_back(e.state_);
  }
  return Error(std::move(s));
}

namespace {
// Depth first: the node itself, then its cause, then joined members in order, so an outer match
// wins over a deeper one.
template <typename State, typename Pred>
const State* search(const std::shared_ptr<const State>& s, Pred pred) {
  if (!s) return nullptr;
  if (pred(s.get())) return s.get();
  if (auto hit = search(s->cause, pred)) return hit;
  for (const auto& j : s->joined)
    if (auto hit = search(j, pred)) return hit;
  return nullptr;
}
}  // namespace

// Compares node addresses, so two errors made separately with equal text do not match.
bool is(const Error& err, const Error& target) {
  const auto* want = target.state_.get();
  return search<Error::State>(err.state_, [want](const Error::State* s) { return s == want; }) != nullptr;
}

// The type must match exactly; a payload stored as a derived class is not found by its base. The
// pointer is borrowed and lasts only while some error keeps the node alive.
const void* Error::findPayload(const std::shared_ptr<const State>& s, std::type_index type) {
  const State* hit = search<State>(s, [type](const State* st) { return st->payload && st->payloadType == type; });
  return hit ? hit->payload.get() : nullptr;
}

Error osError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error::make(std::move(text));
}

}  // namespace netdrift::base
