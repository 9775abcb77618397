/*
 * Parses a page once and keeps gumbo's tree while the object lives, so that tests can ask about
 * the markup as a browser would read it. The instance lookups start at the root and share one
 * recursive walk, which hands elements to a predicate and collects the hits. The static helpers
 * answer a null node with an empty value, so their calls can be nested without checks. Returned
 * nodes and attribute strings point into the tree and must not outlive the HtmlDom.
 */
#pragma once
// A parsed HTML document for the report tests (libgumbo, an HTML5 parser that
// follows the browsers' tokenizer, script-data states included).
#include <gumbo.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

class HtmlDom {
 public:
  explicit HtmlDom(std::string text) : text_(std::move(text)) {
    // Gumbo's output keeps pointers into the source buffer, so the parse runs on the member copy,
    // which lives as long as the output.
    output_ = gumbo_parse_with_options(&kGumboDefaultOptions, text_.data(), text_.size());
  }
  ~HtmlDom() { gumbo_destroy_output(&kGumboDefaultOptions, output_); }
  // The destructor frees the output; a copied pointer would be freed twice. Deleting the copies
  // also rules out implicit moves.
  HtmlDom(const HtmlDom&) = delete;
  HtmlDom& operator=(const HtmlDom&) = delete;

  const GumboNode* root() const { return output_->root; }
  const GumboOutput* output() const { return output_; }

  static bool is_element(const GumboNode* node) { return node && node->type == GUMBO_NODE_ELEMENT; }
  static std::string tag(const GumboNode* node) {
    if (!is_element(node)) return "";
    return gumbo_normalized_tagname(node->v.element.tag);
  }
  static const char* attr(const GumboNode* node, const char* name) {
    if (!is_element(node)) return nullptr;
    const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
    // An attribute without a value, such as hidden, gives an empty string, so null here means that
    // it is absent.
    return a ? a->value : nullptr;
  }
  static bool has_class(const GumboNode* node, std::string_view cls) {
    const char* value = attr(node, "class");
    if (!value) return false;
    std::string_view v(value);
    std::size_t start = 0;
    while (start <= v.size()) {
      // The last word has no space after it: find gives npos, min cuts that to the size, and start
      // then passes the end. In "badge risk" the words are [0, 5) and [6, 10), after which start
      // is 11.
      const std::size_t end = std::min(v.find(' ', start), v.size());
      if (v.substr(start, end - start) == cls) return true;
      start = end + 1;
    }
    return false;
  }
  static std::vector<const GumboNode*> children(const GumboNode* node) {
    std::vector<const GumboNode*> out;
    if (!is_element(node)) return out;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(kids.data[i]);
      if (is_element(child)) out.push_back(child);
    }
    return out;
  }
  static const GumboNode* child(const GumboNode* node, const std::string& name) {
    for (const GumboNode* c : children(node))
      if (tag(c) == name) return c;
    return nullptr;
  }
  // All text below `node`, as a browser's textContent.
  static std::string text(const GumboNode* node) {
    if (!node) return "";
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA)
      return node->v.text.text;
    if (node->type != GUMBO_NODE_ELEMENT) return "";
    std::string out;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) out += text(static_cast<const GumboNode*>(kids.data[i]));
    return out;
  }
  // Every element below (and including) `node` for which `keep` holds, in document order.
  static std::vector<const GumboNode*> find_all(const GumboNode* node,
                                                const std::function<bool(const GumboNode*)>& keep) {
    std::vector<const GumboNode*> out;
    walk(node, keep, out);
    return out;
  }
  std::vector<const GumboNode*> by_tag(const std::string& name) const {
    return find_all(root(), [&](const GumboNode* n) { return tag(n) == name; });
  }
  std::vector<const GumboNode*> by_class(const std::string& cls) const {
    return find_all(root(), [&](const GumboNode* n) { return has_class(n, cls); });
  }
  const GumboNode* by_id(const std::string& id) const {
    const auto found = find_all(root(), [&](const GumboNode* n) {
      const char* v = attr(n, "id");
      return v && id == v;
    });
    return found.empty() ? nullptr : found.front();
  }

 private:
  static void walk(const GumboNode* node, const std::function<bool(const GumboNode*)>& keep,
                   std::vector<const GumboNode*>& out) {
    if (!is_element(node)) return;
    // Testing a node before its children gives document order, which by_id relies on to return the
    // first of several equal ids.
    if (keep(node)) out.push_back(node);
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) walk(static_cast<const GumboNode*>(kids.data[i]), keep, out);
  }

  std::string text_;
  GumboOutput* output_ = nullptr;
};

}  // namespace korvel::testing
