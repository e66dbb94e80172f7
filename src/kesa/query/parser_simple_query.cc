// simple_query_string: the search-box syntax, rewritten at parse time into match, match_phrase,
// match_bool_prefix and bool nodes. Words, "quoted phrases", word* prefixes, +required and
// -excluded items, and "|" between alternatives; a backslash makes the next character literal,
// parentheses only separate. Nothing a user types is an error: syntax that does not parse
// (a lone quote, a dangling operator) is read as plain words.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/query/parser.h"
#include "kesa/query/parser_internal.h"

namespace kesa::query_parser {

namespace {

enum class ItemKind : uint8_t { kWords, kPhrase, kPrefix };
enum class Occur : uint8_t { kDefault, kMust, kMustNot };

struct Item {
  ItemKind kind = ItemKind::kWords;
  Occur occur = Occur::kDefault;
  bool or_with_previous = false;  // written after a "|"
  std::string text;
};

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')';
}

// Whether the text holds anything but ASCII punctuation and spaces: an item of operator
// characters alone ("-", "+|") finds no terms and would only empty an all-required query.
bool has_word_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || std::isalnum(byte) != 0;
  });
}

// Splits the text into items; never fails.
std::vector<Item> read_items(std::string_view text) {
  std::vector<Item> items;
  size_t at = 0;
  bool pending_or = false;
  while (at < text.size()) {
    if (is_separator(text[at])) {
      ++at;
      continue;
    }
    if (text[at] == '|') {
      pending_or = !items.empty();
      ++at;
      continue;
    }
    Item item;
    item.or_with_previous = pending_or;
    pending_or = false;
    if ((text[at] == '+' || text[at] == '-') && at + 1 < text.size() &&
        !is_separator(text[at + 1])) {
      item.occur = text[at] == '+' ? Occur::kMust : Occur::kMustNot;
      ++at;
    }
    if (text[at] == '"') {
      const size_t close = text.find('"', at + 1);
      if (close != std::string_view::npos) {
        item.kind = ItemKind::kPhrase;
        item.text = std::string(text.substr(at + 1, close - at - 1));
        at = close + 1;
        if (has_word_character(item.text)) items.push_back(std::move(item));
        continue;
      }
      ++at;  // a lone quote: the rest is read as words
    }
    while (at < text.size() && !is_separator(text[at]) && text[at] != '|' && text[at] != '"') {
      if (text[at] == '\\' && at + 1 < text.size()) ++at;
      item.text.push_back(text[at++]);
    }
    if (item.text.ends_with('*') && !text.substr(0, at).ends_with("\\*")) {
      while (item.text.ends_with('*')) item.text.pop_back();
      item.kind = ItemKind::kPrefix;
    }
    if (has_word_character(item.text)) items.push_back(std::move(item));
  }
  return items;
}

struct Target {
  std::vector<std::pair<std::string, float>> fields;
  std::optional<std::string> analyzer;
};

Query item_on_field(const Item& item, const std::string& field, const Target& target) {
  switch (item.kind) {
    case ItemKind::kPhrase:
      return Query::MatchPhrase{field, item.text, target.analyzer};
    case ItemKind::kPrefix:
      return Query::MatchBoolPrefix{field, item.text, target.analyzer};
    case ItemKind::kWords:
      break;
  }
  return Query::Match{field, item.text, target.analyzer};
}

// The item on every field, each field's match scaled by its boost.
Query item_query(const Item& item, const Target& target) {
  if (target.fields.size() == 1) {
    const auto& [field, boost] = target.fields.front();
    return apply_boost(item_on_field(item, field, target), boost);
  }
  Query::Bool any;
  for (const auto& [field, boost] : target.fields) {
    any.should.push_back(apply_boost(item_on_field(item, field, target), boost));
  }
  return any;
}

Query bool_of(std::vector<Query> clauses, bool required) {
  if (clauses.size() == 1) return std::move(clauses.front());
  Query::Bool node;
  (required ? node.must : node.should) = std::move(clauses);
  return node;
}

}  // namespace

Result<Query> parse_simple_query_string(const Value& value) {
  if (!value.is_object()) return invalid("simple_query_string must be an object");
  const Object& options = value.as_object();
  const std::string* text = read_string(options, "query");
  if (text == nullptr) return invalid("simple_query_string: missing 'query'");
  const Value* fields = options.find("fields");
  if (fields == nullptr || !fields->is_array()) {
    return invalid("simple_query_string: missing 'fields' array");
  }
  Target target;
  for (const Value& field : fields->as_array()) {
    if (!field.is_string()) continue;
    const auto [name, boost] = split_field_boost(field.as_string());
    target.fields.emplace_back(std::string(name), boost);
  }
  if (target.fields.empty()) return invalid("simple_query_string: missing 'fields' array");
  if (const std::string* analyzer = read_string(options, "analyzer")) target.analyzer = *analyzer;
  bool all_by_default = false;
  if (const Value* op = options.find("default_operator")) {
    const std::string* name = op->is_string() ? &op->as_string() : nullptr;
    if (name != nullptr && (*name == "and" || *name == "AND")) {
      all_by_default = true;
    } else if (name == nullptr || (*name != "or" && *name != "OR")) {
      return invalid("simple_query_string: invalid default_operator '" + display_text(*op) +
                     "'");
    }
  }

  Query::Bool top;
  // Under "and", items joined by "|" form one required group of alternatives.
  std::vector<Query> group;
  const auto close_group = [&] {
    if (!group.empty()) top.must.push_back(bool_of(std::move(group), false));
    group.clear();
  };
  const std::vector<Item> items = read_items(*text);
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    Query query = item_query(item, target);
    if (item.occur == Occur::kMust) {
      top.must.push_back(std::move(query));
    } else if (item.occur == Occur::kMustNot) {
      top.must_not.push_back(std::move(query));
    } else if (!all_by_default) {
      top.should.push_back(std::move(query));
    } else {
      const bool joined_next = i + 1 < items.size() && items[i + 1].or_with_previous &&
                               items[i + 1].occur == Occur::kDefault;
      if (!item.or_with_previous) close_group();
      group.push_back(std::move(query));
      if (!joined_next) close_group();
    }
  }
  close_group();
  if (top.must.empty() && top.should.empty()) {
    if (top.must_not.empty()) return Query(Query::MatchNone{});
    // Only exclusions: everything else matches.
    top.must.push_back(Query::MatchAll{});
  }
  if (top.must_not.empty() && top.should.empty() && top.must.size() == 1) {
    return apply_boost(std::move(top.must.front()), read_number(options, "boost"));
  }
  if (top.must_not.empty() && top.must.empty() && top.should.size() == 1) {
    return apply_boost(std::move(top.should.front()), read_number(options, "boost"));
  }
  return apply_boost(std::move(top), read_number(options, "boost"));
}

}  // namespace kesa::query_parser
