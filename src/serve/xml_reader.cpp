/*
 * Parses an XML text in one forward pass into a tree of namespaced elements, without recursion.
 * The position `pos_` moves over the text while a stack holds the elements still open. A start tag
 * pushes an entry with its namespace declarations, and closing an element pops it and moves it
 * into its parent, so the root comes out when the stack empties. Names are resolved as each start
 * tag is read, because the declarations in scope are those on the stack at that moment. The first
 * error ends the reading, and no partial tree is returned.
 */
#include "serve/xml_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>
#include <utility>

namespace netdrift::serve {

namespace {

constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Names are taken loosely (any byte that cannot end one), since they are only compared and
// written back; a control character, which XML cannot carry, is never part of one.
bool isNameChar(char c) {
  return static_cast<unsigned char>(c) > 0x20 && c != '<' && c != '>' && c != '/' && c != '=' && c != '"' &&
         c != '\'' && c != '&' && c != '?' && c != '!';
}

// Expects a code point up to 0x10FFFF that is no surrogate, which `decodeText` checks before
// calling. For example, U+20AC takes the three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, giving E2
// 82 AC.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Character data with its references replaced: the five predefined entities and numeric
// character references only, so that nothing a sender declares can grow the text.
base::Result<std::string> decodeText(std::string_view s) {
  std::string out;
  // The input's size is enough: each reference is longer in the source than the bytes it becomes,
  // at least four characters (`&lt;`) for one byte.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    auto semi = s.find(';', i);
    if (semi == std::string_view::npos) return base::fail("xml: unterminated reference");
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    static const std::map<std::string_view, char> kPredefined = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    if (auto it = kPredefined.find(ref); it != kPredefined.end()) {
      out.push_back(it->second);
    } else if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // The whole of `digits` must be consumed, so `&#12a;` fails, as does `&#X41;`, since only a
      // lower-case x marks hex. Zero, surrogates and values above 0x10FFFF have no valid encoding
      // here.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        return base::fail("xml: invalid character reference");
      appendUTF8(out, cp);
    } else {
      // The name is cut to 32 bytes because the next semicolon may be far away in the text.
      return base::fail(fmt::format("xml: unknown entity \"{}\"", std::string(ref.substr(0, 32))));
    }
    // Continues after the semicolon, so replaced text is not scanned again: `&amp;lt;` becomes
    // `&lt;` and stays that way.
    i = semi;
  }
  return out;
}

struct Attribute {
  std::string name;
  std::string value;
};

// An element whose end tag has not been read yet. Its children gather in `element` until `close`
// moves it out.
struct Open {
  std::string qname;  // as written, to match the end tag
  XMLElement element;
  std::map<std::string, std::string> bindings;  // prefixes declared here ("" the default)
};

// Good for one `read`, since the position is not reset. It holds a view, so the text must outlive
// the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  base::Result<XMLElement> read() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    std::optional<XMLElement> root;
    while (pos_ < s_.size()) {
      if (s_[pos_] != '<') {
        // Takes everything up to the next '<', at least one character, so the loop moves forward.
        if (auto st = text(!stack_.empty()); !st) return base::fail(st.error());
        continue;
      }
      std::string_view rest = s_.substr(pos_);
      base::Status st;
      // Comments and CDATA also begin with "<!", so both must be tested before the branch that
      // refuses declarations. Comments and processing instructions come before the `root` test
      // too, which is why they may still follow the root element.
      if (rest.substr(0, 4) == "<!--") {
        st = skipPast("-->", "comment");
      } else if (rest.substr(0, 2) == "<?") {
        st = skipPast("?>", "processing instruction");
      } else if (rest.substr(0, 9) == "<![CDATA[") {
        if (stack_.empty()) return base::fail("xml: character data outside the root element");
        // Skipped without `decodeText`, because '&' is an ordinary character inside CDATA.
        st = skipPast("]]>", "character data");
      } else if (rest.substr(0, 2) == "<!") {
        return base::fail("xml: declarations are not accepted");
      } else if (root) {
        return base::fail("xml: content after the root element");
      } else if (rest.substr(0, 2) == "</") {
        auto closed = endTag();
        if (!closed) return base::fail(closed.error());
        // A value comes back only when this tag closed the root. For inner elements it is empty
        // and the tree grows on the stack.
        if (*closed) root = std::move(**closed);
      } else {
        auto closed = startTag();
        if (!closed) return base::fail(closed.error());
        if (*closed) root = std::move(**closed);
      }
      if (!st) return base::fail(st.error());
    }
    // Input cut off between tags ends here, with the innermost open element named.
    if (!stack_.empty()) return base::fail(fmt::format("xml: element \"{}\" is not closed", stack_.back().qname));
    if (!root) return base::fail("xml: no root element");
    return std::move(*root);
  }

 private:
  base::Status skipPast(std::string_view end, std::string_view what) {
    auto at = s_.find(end, pos_ + 2);
    if (at == std::string_view::npos) return base::fail(fmt::format("xml: unterminated {}", what));
    pos_ = at + end.size();
    return {};
  }

  // Text up to the next tag: checked for its references, then dropped. Outside the root only
  // white space may appear.
  base::Status text(bool inside) {
    auto end = s_.find('<', pos_);
    if (end == std::string_view::npos) end = s_.size();
    std::string_view t = s_.substr(pos_, end - pos_);
    pos_ = end;
    if (!inside) {
      for (char c : t)
        if (!isSpace(c)) return base::fail("xml: text outside the root element");
      return {};
    }
    auto decoded = decodeText(t);
    if (!decoded) return base::fail(decoded.error());
    return {};
  }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  // May return an empty string without moving, when the next character cannot be in a name;
  // callers have to handle that.
  std::string name() {
    std::size_t from = pos_;
    while (pos_ < s_.size() && isNameChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(from, pos_ - from));
  }

  // The namespace name bound to `prefix` in the open elements (innermost first) and `own`.
  std::optional<std::string> lookup(const std::string& prefix, const std::map<std::string, std::string>& own) const {
    // Answered before the bindings, so this prefix needs no declaration and a document cannot
    // rebind it.
    if (prefix == "xml") return std::string(kXMLNamespace);
    if (auto it = own.find(prefix); it != own.end()) return it->second;
    for (auto open = stack_.rbegin(); open != stack_.rend(); ++open)
      if (auto it = open->bindings.find(prefix); it != open->bindings.end()) return it->second;
    // No default namespace is in scope, which is legal and means no namespace. An undeclared
    // prefix that is not empty is an error, told apart by nullopt.
    if (prefix.empty()) return std::string();
    return std::nullopt;
  }

  // On success `pos_` rests on '>' or '/', within the text; `startTag` relies on this when it
  // reads that character unchecked.
  base::Result<std::vector<Attribute>> attributes() {
    std::vector<Attribute> attrs;
    while (true) {
      std::size_t before = pos_;
      skipSpace();
      if (pos_ >= s_.size()) return base::fail("xml: unterminated tag");
      if (s_[pos_] == '>' || s_[pos_] == '/') return attrs;
      // Nothing was skipped since the tag's name or the previous value, as in `a="1"b="2"`.
      if (pos_ == before) return base::fail("xml: attributes must be separated by white space");
      Attribute a{name(), {}};
      if (a.name.empty()) return base::fail("xml: malformed attribute");
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '=') return base::fail("xml: attribute without a value");
      ++pos_;
      skipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return base::fail("xml: unquoted attribute");
      char quote = s_[pos_++];
      auto end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return base::fail("xml: unterminated attribute");
      std::string_view raw = s_.substr(pos_, end - pos_);
      // Checked on the raw text, before decoding, so that `&lt;` in a value is still accepted.
      if (raw.find('<') != std::string_view::npos) return base::fail("xml: '<' in an attribute");
      auto value = decodeText(raw);
      if (!value) return base::fail(value.error());
      a.value = std::move(*value);
      pos_ = end + 1;
      // Compared as written. Without this a second declaration of the same prefix would silently
      // replace the first in `startTag`.
      for (const auto& other : attrs)
        if (other.name == a.name) return base::fail("xml: repeated attribute");
      attrs.push_back(std::move(a));
    }
  }

  // Reads a start tag; the element when it closed the root (an empty root element).
  base::Result<std::optional<XMLElement>> startTag() {
    ++pos_;
    Open open;
    open.qname = name();
    if (open.qname.empty()) return base::fail("xml: malformed tag");
    auto attrs = attributes();
    if (!attrs) return base::fail(attrs.error());
    // All declarations are gathered before the element's own name is resolved, since they apply to
    // it as well: `<D:prop xmlns:D="DAV:">` declares the prefix it uses. Other attributes are
    // dropped after their syntax check.
    for (const auto& a : *attrs) {
      if (a.name == "xmlns") open.bindings[""] = a.value;
      if (a.name.substr(0, 6) == "xmlns:") {
        // Only the default namespace can be undone with an empty value; `lookup` then finds ""
        // here and stops before any outer default.
        if (a.value.empty()) return base::fail("xml: a prefix bound to no namespace");
        open.bindings[a.name.substr(6)] = a.value;
      }
    }
    auto colon = open.qname.find(':');
    std::string prefix = colon == std::string::npos ? "" : open.qname.substr(0, colon);
    open.element.name = colon == std::string::npos ? open.qname : open.qname.substr(colon + 1);
    // Refuses `a:`, `a:b:c` and `:a`. A name such as `D:prop` has been split into prefix `D` and
    // local name `prop`.
    if (open.element.name.empty() || open.element.name.find(':') != std::string::npos || (colon == 0))
      return base::fail("xml: malformed name");
    auto space = lookup(prefix, open.bindings);
    if (!space) return base::fail(fmt::format("xml: unbound prefix \"{}\"", prefix));
    open.element.space = std::move(*space);

    bool empty = s_[pos_] == '/';
    if (empty && (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '>')) return base::fail("xml: malformed tag");
    pos_ += empty ? 2 : 1;
    // Tested before the push, so kMaxXMLDepth elements may be open at once and one more fails.
    // This bounds the stack, the walk in `lookup` and the depth of the finished tree.
    if (stack_.size() >= kMaxXMLDepth) return base::fail("xml: nested too deep");
    stack_.push_back(std::move(open));
    // An empty element is pushed and closed at once, so it reaches its parent, or becomes the
    // root, by the same path as one with an end tag.
    if (empty) return close();
    return std::nullopt;
  }

  base::Result<std::optional<XMLElement>> endTag() {
    pos_ += 2;
    std::string qname = name();
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '>') return base::fail("xml: malformed end tag");
    ++pos_;
    // The qualified names must match as written: `</E:a>` does not close `<D:a>`, even if both
    // prefixes are bound to the same namespace.
    if (stack_.empty() || stack_.back().qname != qname)
      return base::fail(fmt::format("xml: unexpected end tag \"{}\"", qname));
    return close();
  }

  // Ends the innermost element: into its parent, or out as the root.
  std::optional<XMLElement> close() {
    // Moved out before the pop, which destroys the entry along with its bindings; those go out of
    // scope here. Needs a non-empty stack, which both callers ensure.
    XMLElement done = std::move(stack_.back().element);
    stack_.pop_back();
    if (stack_.empty()) return done;
    stack_.back().element.children.push_back(std::move(done));
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Outermost element first. Empty before the root opens and again once it has closed.
  std::vector<Open> stack_;
};

}  // namespace

// The tree owns its strings, so the result does not depend on `text` after the call.
base::Result<XMLElement> readXML(std::string_view text) { return Reader(text).read(); }

}  // namespace netdrift::serve
