// A small XML reader for the tests of the tool's SVG: it checks that a
// document is well-formed (one root, nested and matching tags, quoted
// attributes without '<', known or numeric entities, no bare '&' or '<',
// no control characters) and gives the element tree, so a test can look
// for the axes and count points.
#ifndef TESTS_TOOL_XML_CHECK_H_
#define TESTS_TOOL_XML_CHECK_H_

#include <cctype>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qrktest {

struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;  // character data directly inside, entities resolved
  std::vector<std::unique_ptr<XmlElement>> children;

  std::string Attr(const std::string& key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? "" : it->second;
  }
  // Every element below this one (not itself) in document order.
  void Collect(std::vector<const XmlElement*>* out) const {
    for (const auto& c : children) {
      out->push_back(c.get());
      c->Collect(out);
    }
  }
  std::vector<const XmlElement*> All() const {
    std::vector<const XmlElement*> out;
    Collect(&out);
    return out;
  }
};

class XmlReader {
 public:
  // The root element, or null with error() saying what is wrong and where.
  std::unique_ptr<XmlElement> Parse(const std::string& text) {
    s_ = text;
    at_ = 0;
    error_.clear();
    if (s_.compare(0, 5, "<?xml") == 0) {
      const size_t end = s_.find("?>");
      if (end == std::string::npos) return Fail("unterminated XML declaration");
      at_ = end + 2;
    }
    SkipMisc();
    if (at_ >= s_.size() || s_[at_] != '<') return Fail("no root element");
    auto root = Element();
    if (root == nullptr) return nullptr;
    SkipMisc();
    if (at_ != s_.size()) return Fail("content after the root element");
    return root;
  }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<XmlElement> Fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at byte " + std::to_string(at_);
    return nullptr;
  }
  static bool NameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  void SkipSpace() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (s_.compare(at_, 4, "<!--") == 0) {
        const size_t end = s_.find("-->", at_ + 4);
        if (end == std::string::npos) return;
        at_ = end + 3;
        continue;
      }
      return;
    }
  }
  bool Name(std::string* out) {
    const size_t start = at_;
    if (at_ >= s_.size() || std::isdigit(static_cast<unsigned char>(s_[at_])) || s_[at_] == '-' ||
        s_[at_] == '.' || !NameChar(s_[at_])) {
      return false;
    }
    while (at_ < s_.size() && NameChar(s_[at_])) ++at_;
    *out = s_.substr(start, at_ - start);
    return true;
  }
  // Character data up to `stop`, entities resolved; false on a bare '&',
  // a '<' inside an attribute or a control character.
  bool Chars(char stop, std::string* out) {
    while (at_ < s_.size() && s_[at_] != stop) {
      const char c = s_[at_];
      if (c == '<') {
        if (stop != '<') return false;
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      if (c == '&') {
        const size_t end = s_.find(';', at_);
        if (end == std::string::npos || end - at_ > 10) return false;
        const std::string name = s_.substr(at_ + 1, end - at_ - 1);
        static const std::map<std::string, std::string> kEntities = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        auto it = kEntities.find(name);
        if (it != kEntities.end()) {
          *out += it->second;
        } else if (name.size() > 1 && name[0] == '#') {
          *out += '?';  // a character reference; its value does not matter here
        } else {
          return false;
        }
        at_ = end + 1;
        continue;
      }
      *out += c;
      ++at_;
    }
    return true;
  }
  std::unique_ptr<XmlElement> Element() {
    auto e = std::make_unique<XmlElement>();
    ++at_;  // '<'
    if (!Name(&e->name)) return Fail("bad element name");
    for (;;) {
      const size_t before = at_;
      SkipSpace();
      if (at_ >= s_.size()) return Fail("unterminated start tag <" + e->name);
      if (s_.compare(at_, 2, "/>") == 0) {
        at_ += 2;
        return e;
      }
      if (s_[at_] == '>') {
        ++at_;
        break;
      }
      if (at_ == before) return Fail("no space before an attribute of <" + e->name);
      std::string key;
      if (!Name(&key)) return Fail("bad attribute name in <" + e->name);
      if (at_ >= s_.size() || s_[at_] != '=') return Fail("attribute " + key + " without a value");
      ++at_;
      if (at_ >= s_.size() || (s_[at_] != '"' && s_[at_] != '\'')) return Fail("unquoted attribute " + key);
      const char quote = s_[at_++];
      std::string value;
      if (!Chars(quote, &value) || at_ >= s_.size()) return Fail("bad value of attribute " + key);
      ++at_;
      if (!e->attributes.emplace(key, value).second) return Fail("attribute " + key + " twice");
    }
    for (;;) {
      if (!Chars('<', &e->text)) return Fail("bad character data in <" + e->name);
      if (at_ >= s_.size()) return Fail("element <" + e->name + "> not closed");
      if (s_.compare(at_, 4, "<!--") == 0) {
        const size_t end = s_.find("-->", at_ + 4);
        if (end == std::string::npos) return Fail("unterminated comment");
        at_ = end + 3;
        continue;
      }
      if (s_.compare(at_, 2, "</") == 0) {
        at_ += 2;
        std::string name;
        if (!Name(&name) || name != e->name) return Fail("</" + name + "> closes <" + e->name + ">");
        SkipSpace();
        if (at_ >= s_.size() || s_[at_] != '>') return Fail("bad end tag </" + name);
        ++at_;
        return e;
      }
      auto child = Element();
      if (child == nullptr) return nullptr;
      e->children.push_back(std::move(child));
    }
  }

  std::string s_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace qrktest

#endif  // TESTS_TOOL_XML_CHECK_H_
