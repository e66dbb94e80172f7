/*
 * Builds the highlight object of one document. For each requested field, it gathers from the
 * query's positive clauses the terms searched for in that field. It re-analyses the field's source
 * strings with the field's analyzer and marks the tokens those terms match. Each string is cut at
 * token starts into windows of about fragment_size characters, and the windows with the most
 * matches are kept in text order. These are rendered with the request's tags, HTML-escaped when
 * asked, and fields with no terms or no matching token are left out.
 */
#include "kesa/search/highlight.h"

#include <algorithm>
#include <utility>

#include "kesa/analysis/registry.h"
#include "kesa/query/full_text_weights.h"
#include "kesa/query/term_level_weights.h"

namespace kesa {

namespace {

// The terms a query looks for in one field.
struct FieldTerms {
  std::vector<std::string> exact;
  std::vector<std::string> prefixes;
  std::vector<std::pair<std::string, uint32_t>> fuzzy;  // term and edits

  bool empty() const { return exact.empty() && prefixes.empty() && fuzzy.empty(); }
  // Exact terms are compared whole, prefixes by starts_with, and fuzzy terms by byte-level
  // Levenshtein distance against their edit budget; every list is scanned linearly for each token.
  bool matches(const std::string& token) const {
    if (std::find(exact.begin(), exact.end(), token) != exact.end()) return true;
    for (const std::string& prefix : prefixes) {
      if (token.starts_with(prefix)) return true;
    }
    for (const auto& [term, edits] : fuzzy) {
      if (byte_levenshtein(token, term) <= edits) return true;
    }
    return false;
  }
};

// Walks the query tree, gathering the terms of the clauses on `field` that find documents
// (must_not and negative clauses are left out).
class TermGatherer {
 public:
  TermGatherer(const SearchSnapshot& snapshot, const std::string& field, FieldTerms& terms)
      : snapshot_(snapshot), field_(field), terms_(terms) {}

  void gather(const Query& query) {
    query.visit([&](const auto& node) { visit(node); });
  }

 private:
  std::vector<std::string> analyze(const std::optional<std::string>& analyzer,
                                   const std::string& text) const {
    return analyze_query_text(snapshot_, field_, analyzer, text);
  }
  void add_all(std::vector<std::string> tokens) {
    for (std::string& token : tokens) terms_.exact.push_back(std::move(token));
  }
  void add_match(const std::optional<std::string>& analyzer, const std::string& text,
                 const MatchOptions& options) {
    for (std::string& token : analyze(analyzer, text)) {
      // Tokens for which the fuzziness allows no edit go to the exact list.
      const uint32_t edits = options.fuzziness ? fuzziness_edits(*options.fuzziness, token) : 0;
      if (edits > 0) {
        terms_.fuzzy.emplace_back(std::move(token), edits);
      } else {
        terms_.exact.push_back(std::move(token));
      }
    }
  }
  void add_with_prefix(std::vector<std::string> tokens) {
    // The last token is matched as a prefix and the rest exactly: with an analyzer that splits on
    // spaces and keeps case, "quick bro" gives exact "quick" and prefix "bro".
    if (tokens.empty()) return;
    terms_.prefixes.push_back(std::move(tokens.back()));
    tokens.pop_back();
    add_all(std::move(tokens));
  }

  void visit(const Query::Term& q) {
    // Term values are added as given, unanalysed, so they match only tokens equal to them after
    // the field's analyzer.
    if (q.field == field_) terms_.exact.push_back(q.value);
  }
  void visit(const Query::Terms& q) {
    if (q.field == field_) terms_.exact.insert(terms_.exact.end(), q.values.begin(), q.values.end());
  }
  void visit(const Query::Match& q) {
    if (q.field == field_) add_match(q.analyzer, q.query, q.options);
  }
  void visit(const Query::MatchPhrase& q) {
    if (q.field != field_) return;
    if (q.prefix) {
      add_with_prefix(analyze(q.analyzer, q.query));
    } else {
      add_all(analyze(q.analyzer, q.query));
    }
  }
  void visit(const Query::MatchBoolPrefix& q) {
    if (q.field == field_) add_with_prefix(analyze(q.analyzer, q.query));
  }
  void visit(const Query::MultiMatch& q) {
    if (std::find(q.fields.begin(), q.fields.end(), field_) == q.fields.end()) return;
    // Phrase multi_match adds its tokens as exact terms; the other types go through match handling
    // with fuzziness.
    if (q.type == Query::MultiMatchType::kPhrase) {
      add_all(analyze(q.analyzer, q.query));
    } else {
      add_match(q.analyzer, q.query, q.options);
    }
  }
  void visit(const Query::Prefix& q) {
    if (q.field == field_) terms_.prefixes.push_back(q.value);
  }
  void visit(const Query::Fuzzy& q) {
    if (q.field == field_) terms_.fuzzy.emplace_back(q.value, q.fuzziness);
  }
  void visit(const Query::SpanTerm& q) {
    if (q.field == field_) terms_.exact.push_back(q.value);
  }
  void visit(const Query::SpanNear& q) {
    if (q.field == field_) terms_.exact.insert(terms_.exact.end(), q.terms.begin(), q.terms.end());
  }
  void visit(const Query::Bool& q) {
    for (const Query& child : q.must) gather(child);
    for (const Query& child : q.should) gather(child);
    for (const Query& child : q.filter) gather(child);
  }
  void visit(const Query::DisMax& q) {
    for (const Query& child : q.queries) gather(child);
  }
  void visit(const Query::Boosted& q) { gather(*q.query); }
  void visit(const Query::ConstantScore& q) { gather(*q.filter); }
  void visit(const Query::ScriptScore& q) { gather(*q.query); }
  void visit(const Query::FunctionScore& q) { gather(*q.query); }
  void visit(const Query::Boosting& q) { gather(*q.positive); }
  void visit(const Query::SpanNot& q) { gather(*q.include); }
  void visit(const Query::SpanFirst& q) { gather(*q.match); }
  template <typename Node>
  void visit(const Node& /*node*/) {}

  const SearchSnapshot& snapshot_;
  const std::string& field_;
  FieldTerms& terms_;
};

// The texts of a dotted field in a source document: a string, or the strings of an array.
void field_texts(const Value& source, std::string_view path, std::vector<const std::string*>& out) {
  if (!source.is_object()) return;
  // A key holding the whole dotted path wins. Otherwise each dot is tried from the left, so
  // "a.b.c" looks up "a" and then "a.b". The first parent found is searched for the remainder, and
  // that ends the search even if nothing is found there.
  if (const Value* direct = source.find(path)) {
    // The stored pointers point into source, so source must outlive out; non-string values and
    // non-string array elements are passed over.
    if (direct->is_string()) out.push_back(&direct->as_string());
    if (direct->is_array()) {
      for (const Value& element : direct->as_array()) {
        if (element.is_string()) out.push_back(&element.as_string());
      }
    }
    return;
  }
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
    if (const Value* parent = source.find(path.substr(0, dot))) {
      field_texts(*parent, path.substr(dot + 1), out);
      return;
    }
  }
}

void append_encoded(std::string_view text, bool html, std::string& out) {
  if (!html) {
    out.append(text);
    return;
  }
  // Only the five characters below are escaped; every other byte, UTF-8 sequences included, is
  // copied as it is.
  for (const char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&#x27;"); break;
      default: out.push_back(c);
    }
  }
}

// The offset moved back to the start of the UTF-8 character it falls in, within the text.
size_t character_start(std::string_view text, uint64_t offset) {
  size_t at = static_cast<size_t>(std::min<uint64_t>(offset, text.size()));
  // Steps back over continuation bytes (10xxxxxx): in "aé", with bytes 61 C3 A9, offset 2 falls on
  // A9 and moves to 1. An offset at or past the end becomes text.size().
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
    --at;
  }
  return at;
}

size_t character_count(std::string_view text) {
  size_t count = 0;
  // Counts every byte that is not a continuation byte, which is one per UTF-8 character start.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

struct Span {
  size_t start;
  size_t end;
};

struct Fragment {
  size_t start;
  size_t end;
  size_t first_match;  // index into the matches
  size_t match_count;
};

std::string render(std::string_view text, const Fragment& fragment,
                   const std::vector<Span>& matches, const HighlightRequest& request) {
  std::string out;
  size_t at = fragment.start;
  for (size_t i = fragment.first_match; i < fragment.first_match + fragment.match_count; ++i) {
    const Span& span = matches[i];
    // A span starting inside the previous highlight is dropped, so overlapping tokens are tagged
    // only once.
    if (span.start < at) continue;  // overlapping tokens (shared positions)
    append_encoded(text.substr(at, span.start - at), request.html_encoder, out);
    out.append(request.pre_tag);
    append_encoded(text.substr(span.start, span.end - span.start), request.html_encoder, out);
    out.append(request.post_tag);
    at = span.end;
  }
  append_encoded(text.substr(at, fragment.end - at), request.html_encoder, out);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t')) {
    out.pop_back();
  }
  return out;
}

// Appends the fragments of one text: windows of about fragment_size characters cut at token
// starts, those holding matches, the best number_of_fragments of them in text order.
void highlight_text(std::string_view text, const Analyzer& analyzer, const FieldTerms& terms,
                    const HighlightRequest& request, std::vector<Fragment>& scratch,
                    std::vector<std::string>& out) {
  const TokenList tokens = analyzer.analyze(text);
  std::vector<Span> spans;
  std::vector<Span> matches;
  for (const Token& token : tokens) {
    const size_t start = character_start(text, token.start_offset);
    // Offsets are snapped to character starts so that no fragment cuts a UTF-8 sequence; taking
    // the max keeps each span's length non-negative.
    const size_t end = std::max(start, character_start(text, token.end_offset));
    spans.push_back({start, end});
    if (terms.matches(token.text)) matches.push_back({start, end});
  }
  if (matches.empty()) return;
  // Asking for zero fragments means the whole text as one fragment, with every match.
  if (request.number_of_fragments == 0) {
    out.push_back(render(text, {0, text.size(), 0, matches.size()}, matches, request));
    return;
  }
  scratch.clear();
  size_t window_start = 0;
  for (const Span& span : spans) {
    // A new window opens at a token whose end would take the current window past fragment_size
    // characters, but never at the window's first token. With fragment_size 10 and tokens at
    // [0,5), [6,11) and [12,17), the second token spans 11 characters from 0 and closes [0,6). The
    // third spans 11 from 6 and closes [6,12), and the last window runs to the text's end.
    if (span.start > window_start &&
        character_count(text.substr(window_start, span.end - window_start)) >
            request.fragment_size) {
      scratch.push_back({window_start, span.start, 0, 0});
      window_start = span.start;
    }
  }
  scratch.push_back({window_start, text.size(), 0, 0});
  size_t next_match = 0;
  for (Fragment& fragment : scratch) {
    fragment.first_match = next_match;
    while (next_match < matches.size() && matches[next_match].start < fragment.end) ++next_match;
    fragment.match_count = next_match - fragment.first_match;
  }
  std::erase_if(scratch, [](const Fragment& f) { return f.match_count == 0; });
  if (scratch.size() > request.number_of_fragments) {
    // Stable, so among fragments with equal match counts the earlier ones are kept.
    std::stable_sort(scratch.begin(), scratch.end(), [](const Fragment& a, const Fragment& b) {
      return a.match_count > b.match_count;
    });
    scratch.resize(static_cast<size_t>(request.number_of_fragments));
    // Restores text order for output.
    std::sort(scratch.begin(), scratch.end(),
              [](const Fragment& a, const Fragment& b) { return a.start < b.start; });
  }
  for (const Fragment& fragment : scratch) out.push_back(render(text, fragment, matches, request));
}

}  // namespace

Value highlight_document(const HighlightRequest& request, const Query& query,
                         const SearchSnapshot& snapshot, const Value& source) {
  // Falls back to the built-in analyzers when the snapshot carries none; an unmapped field, or one
  // without an analyzer, uses "standard".
  const AnalyzerRegistry& registry = snapshot.analyzers ? *snapshot.analyzers : builtin_analyzers();
  std::vector<Member> members;
  // scratch and texts are reused across fields and strings; each use clears them first.
  std::vector<Fragment> scratch;
  std::vector<const std::string*> texts;
  for (const std::string& field : request.fields) {
    FieldTerms terms;
    TermGatherer(snapshot, field, terms).gather(query);
    if (terms.empty()) continue;
    std::string_view analyzer_name = "standard";
    if (const std::optional<size_t> at = snapshot.mapping.lookup(field)) {
      const FieldDef& definition = snapshot.mapping.fields()[*at];
      if (definition.analyzer) analyzer_name = *definition.analyzer;
    }
    const Analyzer& analyzer = registry.get(analyzer_name);
    texts.clear();
    field_texts(source, field, texts);
    std::vector<std::string> fragments;
    for (const std::string* text : texts) {
      // The fragments of every string of an array field go into one list, in array order.
      highlight_text(*text, analyzer, terms, request, scratch, fragments);
    }
    if (fragments.empty()) continue;
    std::vector<Value> values;
    values.reserve(fragments.size());
    for (std::string& fragment : fragments) values.emplace_back(std::move(fragment));
    members.push_back(Member{field, Value(std::move(values))});
  }
  return Value(Object::from_members(std::move(members)));
}

}  // namespace kesa
