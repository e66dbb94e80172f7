/*
 * Builds an AnalyzerRegistry from analysis settings. A custom analyzer names its tokenizer, char
 * filters and token filters. Each name resolves either to a definition in the settings, whose
 * "type" (or else the name itself) picks a builder, or to one of a few built-in names. JSON
 * parameters fall back to defaults when they are absent or of the wrong kind. Structural problems
 * (unknown types, bad patterns, a missing required field) become invalid_query errors, and the
 * first one aborts the whole registry. The registry starts with five built-in analyzers that
 * custom ones of the same name replace.
 */
#include "kesa/analysis/registry.h"

#include <re2/re2.h>

#include <optional>
#include <string>
#include <utility>

#include "kesa/analysis/char_filter.h"
#include "kesa/analysis/regex.h"
#include "kesa/analysis/token_filter.h"
#include "kesa/analysis/tokenizer.h"
#include "kesa/analysis/unicode.h"

namespace kesa {

namespace {

using TokenizerPtr = std::unique_ptr<const Tokenizer>;
using CharFilterPtr = std::unique_ptr<const CharFilter>;
using TokenFilterPtr = std::unique_ptr<const TokenFilter>;

// Wraps a name or value in single quotes for error messages.
std::string quoted(std::string_view text) {
  std::string out = "'";
  out.append(text);
  out.push_back('\'');
  return out;
}

// Parameter reading: a parameter counts only when its JSON value has the expected kind (an
// integer must be non-negative); anything else means the default.
uint64_t integer_param(const Value& def, std::string_view key, uint64_t fallback) {
  // A value that is not unsigned, such as "min_gram": -1, silently yields the fallback instead of
  // an error.
  const Value* value = def.find(key);
  return value != nullptr && value->is_unsigned() ? value->as_unsigned() : fallback;
}

bool bool_param(const Value& def, std::string_view key, bool fallback) {
  const Value* value = def.find(key);
  return value != nullptr && value->is_bool() ? value->as_bool() : fallback;
}

const std::string* string_param(const Value& def, std::string_view key) {
  const Value* value = def.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

std::optional<std::vector<std::string>> list_param(const Value& def, std::string_view key) {
  const Value* value = def.find(key);
  // An absent key or a non-array gives nullopt, which callers turn into their default. A present
  // array is returned even when empty, so "stopwords": [] means no stop words.
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& element : value->as_array()) {
    // Elements that are not strings are dropped without an error.
    if (element.is_string()) out.push_back(element.as_string());
  }
  return out;
}

// The first character of the string parameter `key`, or `fallback` when it is absent or empty.
char32_t char_param(const Value& def, std::string_view key, char32_t fallback) {
  const std::string* text = string_param(def, key);
  if (text == nullptr || text->empty()) return fallback;
  size_t pos = 0;
  // Only the first UTF-8 character is used, so "::" yields ':'.
  return next_char(*text, pos);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // Only ASCII A-Z change, by adding 32; all other bytes, including UTF-8 multibyte sequences,
    // stay as they are.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

Result<TokenizerPtr> build_ngram_tokenizer(std::string_view name, const Value& def, bool edge) {
  const uint64_t min_gram = integer_param(def, "min_gram", 1);
  const uint64_t max_gram = integer_param(def, "max_gram", 2);
  // Equal values are allowed. Example: min_gram 3 with the default max_gram 2 is rejected.
  if (max_gram < min_gram) {
    return Error::invalid_query("tokenizer " + quoted(name) + ": min_gram (" +
                                std::to_string(min_gram) + ") > max_gram (" +
                                std::to_string(max_gram) + ")");
  }
  // A bitmask of kTokenChar flags. It stays 0 when "token_chars" is absent, empty or holds no
  // strings.
  uint8_t classes = 0;
  if (auto token_chars = list_param(def, "token_chars")) {
    for (const std::string& value : *token_chars) {
      if (value == "letter") {
        classes |= kTokenCharLetter;
      } else if (value == "digit") {
        classes |= kTokenCharDigit;
      } else if (value == "whitespace") {
        classes |= kTokenCharWhitespace;
      } else if (value == "punctuation") {
        classes |= kTokenCharPunctuation;
      } else if (value == "symbol") {
        classes |= kTokenCharSymbol;
      } else {
        // A single unknown value rejects the whole tokenizer.
        return Error::invalid_query("unknown token_chars value: " + quoted(value));
      }
    }
  }
  if (edge) return TokenizerPtr(make_edge_ngram_tokenizer(min_gram, max_gram, classes));
  return TokenizerPtr(make_ngram_tokenizer(min_gram, max_gram, classes));
}

// A configurable tokenizer of type `type`, named `name`, with parameters from `def`.
Result<TokenizerPtr> build_tokenizer(std::string_view name, std::string_view type,
                                     const Value& def) {
  if (type == "standard") return TokenizerPtr(make_standard_tokenizer());
  if (type == "whitespace") return TokenizerPtr(make_whitespace_tokenizer());
  if (type == "keyword") return TokenizerPtr(make_keyword_tokenizer());
  if (type == "letter") return TokenizerPtr(make_letter_tokenizer());
  if (type == "pattern") {
    const std::string* pattern = string_param(def, "pattern");
    std::string error;
    // Without "pattern" the tokenizer uses \W+, which compile_unicode_pattern turns into its
    // Unicode form.
    auto re = compile_unicode_pattern(pattern != nullptr ? *pattern : "\\W+", error);
    if (re == nullptr) {
      return Error::invalid_query("tokenizer " + quoted(name) + ": invalid pattern: " + error);
    }
    return TokenizerPtr(make_pattern_tokenizer(std::move(re)));
  }
  if (type == "ngram") return build_ngram_tokenizer(name, def, false);
  if (type == "edge_ngram") return build_ngram_tokenizer(name, def, true);
  if (type == "path_hierarchy") {
    const char32_t separator = char_param(def, "separator", U'/');
    // The replacement defaults to the separator as resolved, so setting only "separator" keeps
    // that character in the output.
    const char32_t replacement = char_param(def, "replacement", separator);
    return TokenizerPtr(make_path_hierarchy_tokenizer(separator, replacement));
  }
  return Error::invalid_query("unknown tokenizer type: " + quoted(type));
}

Result<CharFilterPtr> build_char_filter(std::string_view name, std::string_view type,
                                        const Value& def) {
  if (type == "html_strip") return CharFilterPtr(make_html_strip_char_filter());
  if (type == "mapping") {
    // Without "mappings" the filter has no pairs and copies the text unchanged.
    auto rules = list_param(def, "mappings").value_or(std::vector<std::string>{});
    return CharFilterPtr(make_mapping_char_filter(parse_mapping_rules(rules)));
  }
  if (type == "pattern_replace") {
    const std::string* pattern = string_param(def, "pattern");
    if (pattern == nullptr) {
      return Error::invalid_query("char_filter " + quoted(name) + ": 'pattern' is required");
    }
    std::string error;
    auto re = compile_unicode_pattern(*pattern, error);
    if (re == nullptr) {
      return Error::invalid_query("char_filter " + quoted(name) + ": invalid pattern: " + error);
    }
    // Without "replacement", matches are replaced by the empty string, that is, deleted.
    const std::string* replacement = string_param(def, "replacement");
    return CharFilterPtr(make_pattern_replace_char_filter(
        std::move(re), replacement != nullptr ? *replacement : std::string()));
  }
  return Error::invalid_query("unknown char_filter type: " + quoted(type));
}

Result<TokenFilterPtr> build_filter(std::string_view type, const Value& def) {
  if (type == "lowercase") return TokenFilterPtr(make_lowercase_filter());
  if (type == "asciifolding") {
    return TokenFilterPtr(make_ascii_folding_filter(bool_param(def, "preserve_original", false)));
  }
  if (type == "stop") {
    auto words = list_param(def, "stopwords");
    // An absent or non-array "stopwords" gives the default English list.
    return TokenFilterPtr(make_stop_filter(words ? *words : default_english_stop_words()));
  }
  if (type == "stemmer") {
    const std::string* language = string_param(def, "language");
    // An absent "language" means english. A given one is ASCII-lowercased before lookup, so
    // "English" works, but the error quotes it as written. A null result from make_stemmer_filter
    // means an unsupported language.
    if (language == nullptr) return TokenFilterPtr(make_stemmer_filter("english"));
    auto filter = make_stemmer_filter(ascii_lowercase(*language));
    if (filter == nullptr) {
      return Error::invalid_query("unsupported stemmer language: " + quoted(*language));
    }
    return TokenFilterPtr(std::move(filter));
  }
  if (type == "synonym") {
    auto rules = list_param(def, "synonyms").value_or(std::vector<std::string>{});
    // "expand" defaults to true.
    return TokenFilterPtr(make_synonym_filter(
        build_synonym_map(rules, bool_param(def, "expand", true))));
  }
  if (type == "shingle") {
    // The defaults are a shingle size of 2 to 2, with unigrams kept.
    return TokenFilterPtr(make_shingle_filter(integer_param(def, "min_shingle_size", 2),
                                              integer_param(def, "max_shingle_size", 2),
                                              bool_param(def, "output_unigrams", true)));
  }
  if (type == "ngram") {
    return TokenFilterPtr(
        make_ngram_filter(integer_param(def, "min_gram", 1), integer_param(def, "max_gram", 2)));
  }
  if (type == "edge_ngram") {
    return TokenFilterPtr(make_edge_ngram_filter(integer_param(def, "min_gram", 1),
                                                 integer_param(def, "max_gram", 2),
                                                 bool_param(def, "preserve_original", false)));
  }
  return Error::invalid_query("unknown filter type: " + quoted(type));
}

// The type of a custom definition: its "type" string, or else the name it is referenced by.
std::string_view definition_type(std::string_view name, const Value& def) {
  // Example: a char_filter definition "html_strip": {} with no "type" builds an html_strip filter.
  const std::string* type = string_param(def, "type");
  return type != nullptr ? std::string_view(*type) : name;
}

Result<TokenizerPtr> resolve_tokenizer(const AnalysisSettings& settings, std::string_view name) {
  // A definition in the settings takes precedence over a built-in of the same name.
  if (const Value* def = settings.tokenizer.find(name)) {
    if (!def->is_object()) {
      return Error::invalid_query("tokenizer " + quoted(name) + " must be an object");
    }
    return build_tokenizer(name, definition_type(name, *def), *def);
  }
  // Only these four tokenizer types work without a definition; pattern, ngram, edge_ngram and
  // path_hierarchy need one. They are built from an empty object, so every parameter takes its
  // default.
  if (name == "standard" || name == "whitespace" || name == "keyword" || name == "letter") {
    return build_tokenizer(name, name, Value(Object()));
  }
  return Error::invalid_query("unknown tokenizer: " + quoted(name));
}

Result<CharFilterPtr> resolve_char_filter(const AnalysisSettings& settings,
                                          std::string_view name) {
  if (const Value* def = settings.char_filter.find(name)) {
    if (!def->is_object()) {
      return Error::invalid_query("char_filter " + quoted(name) + " must be an object");
    }
    return build_char_filter(name, definition_type(name, *def), *def);
  }
  // html_strip is the only char filter usable without a definition.
  if (name == "html_strip") return CharFilterPtr(make_html_strip_char_filter());
  return Error::invalid_query("unknown char_filter: " + quoted(name));
}

Result<TokenFilterPtr> resolve_filter(const AnalysisSettings& settings, std::string_view name) {
  if (const Value* def = settings.filter.find(name)) {
    if (!def->is_object()) {
      return Error::invalid_query("filter " + quoted(name) + " must be an object");
    }
    return build_filter(definition_type(name, *def), *def);
  }
  // Only these three filters work without a definition. A bare "stop" gets the default English
  // stop words, because the empty object has no "stopwords".
  if (name == "lowercase" || name == "stop" || name == "asciifolding") {
    return build_filter(name, Value(Object()));
  }
  return Error::invalid_query("unknown filter: " + quoted(name));
}

// The string elements of the array under `key`, or none when it is absent or not an array.
std::vector<std::string_view> name_list(const Value& def, std::string_view key) {
  // The views point into `def`, which must outlive the result. Here `def` is part of the settings
  // for the whole build.
  std::vector<std::string_view> names;
  const Value* value = def.find(key);
  if (value == nullptr || !value->is_array()) return names;
  for (const Value& element : value->as_array()) {
    if (element.is_string()) names.push_back(element.as_string());
  }
  return names;
}

Result<std::shared_ptr<const Analyzer>> build_custom_analyzer(const AnalysisSettings& settings,
                                                              const std::string& name,
                                                              const Value& def) {
  if (!def.is_object()) {
    return Error::invalid_query("analyzer " + quoted(name) + " must be an object");
  }
  const std::string* tokenizer_name = string_param(def, "tokenizer");
  if (tokenizer_name == nullptr) {
    return Error::invalid_query("analyzer " + quoted(name) + " requires a 'tokenizer' field");
  }
  // The tokenizer is resolved first, so its error is reported ahead of any filter error, and the
  // first failure ends the build.
  KESA_ASSIGN_OR_RETURN(TokenizerPtr tokenizer, resolve_tokenizer(settings, *tokenizer_name));
  std::vector<CharFilterPtr> char_filters;
  // Filters are resolved and kept in listed order, which is the order the Analyzer applies them
  // in.
  for (std::string_view filter_name : name_list(def, "char_filter")) {
    KESA_ASSIGN_OR_RETURN(CharFilterPtr filter, resolve_char_filter(settings, filter_name));
    char_filters.push_back(std::move(filter));
  }
  std::vector<TokenFilterPtr> filters;
  for (std::string_view filter_name : name_list(def, "filter")) {
    KESA_ASSIGN_OR_RETURN(TokenFilterPtr filter, resolve_filter(settings, filter_name));
    filters.push_back(std::move(filter));
  }
  // Every component is built afresh for each analyzer, so no component is shared between two
  // analyzers.
  return std::shared_ptr<const Analyzer>(std::make_shared<Analyzer>(
      name, std::move(char_filters), std::move(tokenizer), std::move(filters)));
}

std::shared_ptr<const Analyzer> builtin_analyzer(std::string name, TokenizerPtr tokenizer,
                                                 std::vector<TokenFilterPtr> filters) {
  return std::make_shared<Analyzer>(std::move(name), std::vector<CharFilterPtr>{},
                                    std::move(tokenizer), std::move(filters));
}

// The fold expression pushes each move-only pointer in argument order; an initializer list could
// not move them.
template <typename... Filters>
std::vector<TokenFilterPtr> filter_list(Filters... filters) {
  std::vector<TokenFilterPtr> list;
  (list.push_back(std::move(filters)), ...);
  return list;
}

}  // namespace

AnalyzerRegistry::AnalyzerRegistry() {
  // standard is the standard tokenizer plus lowercase; simple splits on letters and lowercases;
  // whitespace and keyword use no token filters; stop adds English stop words after lowercase.
  analyzers_["standard"] = builtin_analyzer("standard", make_standard_tokenizer(),
                                            filter_list(make_lowercase_filter()));
  analyzers_["simple"] =
      builtin_analyzer("simple", make_letter_tokenizer(), filter_list(make_lowercase_filter()));
  analyzers_["whitespace"] = builtin_analyzer("whitespace", make_whitespace_tokenizer(), {});
  analyzers_["keyword"] = builtin_analyzer("keyword", make_keyword_tokenizer(), {});
  analyzers_["stop"] = builtin_analyzer(
      "stop", make_standard_tokenizer(),
      filter_list(make_lowercase_filter(), make_stop_filter(default_english_stop_words())));
}

const Analyzer& AnalyzerRegistry::get(std::string_view name) const {
  auto found = analyzers_.find(name);
  // Unknown names fall back to "standard", which the constructor always inserts. A custom analyzer
  // of that name replaces the entry, but the key stays present.
  if (found == analyzers_.end()) found = analyzers_.find(std::string_view("standard"));
  return *found->second;
}

std::vector<std::string> AnalyzerRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(analyzers_.size());
  for (const auto& [name, analyzer] : analyzers_) out.push_back(name);
  return out;
}

Result<AnalyzerRegistry> build_registry(const AnalysisSettings& settings) {
  AnalyzerRegistry registry;
  // The built-ins are already in place from the constructor, so a custom analyzer with a
  // built-in's name replaces it. The first failing definition returns its error, and the partly
  // filled registry is discarded.
  for (const Member& member : settings.analyzer) {
    KESA_ASSIGN_OR_RETURN(auto analyzer,
                          build_custom_analyzer(settings, member.key, member.value));
    registry.analyzers_[member.key] = std::move(analyzer);
  }
  return registry;
}

}  // namespace kesa
