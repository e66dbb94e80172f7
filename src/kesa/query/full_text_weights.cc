#include "kesa/query/full_text_weights.h"

#include <algorithm>
#include <numeric>

#include "kesa/analysis/registry.h"
#include "kesa/query/compound_weights.h"
#include "kesa/query/min_should_match_weight.h"
#include "kesa/query/span_weights.h"
#include "kesa/query/term_level_weights.h"
#include "kesa/scoring/bm25.h"
#include "kesa/scoring/bool_weight.h"
#include "kesa/scoring/term_weight.h"
#include "kesa/scoring/two_phase.h"
#include "kesa/segment/norms.h"
#include "kesa/segment/reader.h"

namespace kesa {

namespace {

std::vector<std::string> token_texts(const Analyzer& analyzer, const std::string& text) {
  TokenList tokens = analyzer.analyze(text);
  std::vector<std::string> texts;
  texts.reserve(tokens.size());
  for (Token& token : tokens) texts.push_back(std::move(token.text));
  return texts;
}

std::unique_ptr<Weight> should_of(WeightList should) {
  return std::make_unique<BoolWeight>(WeightList(), std::move(should), WeightList(),
                                      WeightList());
}

// The tokens as terms of the field: nothing matches without tokens, one token is a term query,
// several are a should clause each (a repeated token counts once per repetition).
std::unique_ptr<Weight> match_tokens(const SearchSnapshot& snapshot, const std::string& field,
                                     const std::vector<std::string>& tokens, bool filter_mode) {
  if (tokens.empty()) return make_match_none_weight();
  if (tokens.size() == 1) return TermWeight::create(snapshot, field, tokens[0], filter_mode);
  WeightList should;
  should.reserve(tokens.size());
  for (const std::string& token : tokens) {
    should.push_back(TermWeight::create(snapshot, field, token, filter_mode));
  }
  return should_of(std::move(should));
}

// Its candidates are the documents holding every term, found by the cursors alone; the
// positions of a candidate are read only when it is confirmed, which a conjunction asks only
// once every other clause accepted the document.
class PhraseScorer final : public TwoPhaseScorer<PhraseScorer> {
 public:
  // `cursors` in phrase order, none moved yet; `doc_freqs` their frequencies in the segment.
  // `groups` gives each phrase index the first index with the same term.
  PhraseScorer(std::vector<PositionalPostingCursor> cursors, const std::vector<uint32_t>& doc_freqs,
               float weight, std::optional<NormsBlock> norms, float avgdl, uint32_t slop,
               std::vector<size_t> groups)
      : phrase_index_(cursors.size()),
        positions_(cursors.size()),
        pointers_(cursors.size()),
        chosen_(cursors.size()),
        groups_(std::move(groups)),
        slop_(slop),
        weight_(weight),
        norms_(norms) {
    // Rarest term first, so that it drives the conjunction; ties keep phrase order.
    std::iota(phrase_index_.begin(), phrase_index_.end(), size_t{0});
    std::stable_sort(phrase_index_.begin(), phrase_index_.end(),
                     [&](size_t a, size_t b) { return doc_freqs[a] < doc_freqs[b]; });
    cursors_.reserve(cursors.size());
    for (size_t index : phrase_index_) cursors_.push_back(std::move(cursors[index]));
    if (norms_) {
      norm_cache_ = shared_norm_cache(avgdl);
    } else {
      no_norms_length_norm_ = bm25_length_norm(1.0f, avgdl);
    }
  }

  // Every match scores as one occurrence, however often the phrase occurs in the document.
  float score() override {
    const float length_norm =
        norms_ ? (*norm_cache_)[norms_->norm(candidate())] : no_norms_length_norm_;
    return weight_ * kBm25K1Plus1 / (1.0f + length_norm);
  }
  Result<void> status() const override { return cursors_status(cursors_); }

 private:
  friend class TwoPhaseScorer<PhraseScorer>;
  uint32_t first_candidate() { return align_cursors(cursors_, cursors_.front().next()); }
  uint32_t next_candidate() { return first_candidate(); }
  uint32_t candidate_at_least(uint32_t target) {
    return align_cursors(cursors_, cursors_.front().advance(target));
  }
  bool confirm() {
    return slop_ == 0 ? phrase_in_document() : sloppy_phrase_in_document();
  }

  // Whether some position p of the phrase's first term has every term k at p + k. Each term's
  // pointer only moves forward, as the first term's positions ascend.
  bool phrase_in_document() {
    for (size_t i = 0; i < cursors_.size(); ++i) {
      positions_[phrase_index_[i]] = cursors_[i].positions();
      pointers_[phrase_index_[i]] = 0;
    }
    for (const uint32_t anchor : positions_[0]) {
      bool all = true;
      for (size_t k = 1; k < positions_.size() && all; ++k) {
        const std::span<const uint32_t> list = positions_[k];
        const uint64_t wanted = uint64_t{anchor} + k;
        size_t& at = pointers_[k];
        while (at < list.size() && list[at] < wanted) ++at;
        if (at == list.size()) return false;
        all = list[at] == wanted;
      }
      if (all) return true;
    }
    return false;
  }

  // Whether every term k has a position p_k such that the offsets p_k - k lie within slop of
  // each other (a transposed pair costs 2), repeated terms at distinct positions.
  bool sloppy_phrase_in_document() {
    for (size_t i = 0; i < cursors_.size(); ++i) positions_[phrase_index_[i]] = cursors_[i].positions();
    for (const uint32_t anchor : positions_[0]) {
      chosen_[0] = anchor;
      if (sloppy_from(1, anchor, anchor)) return true;
    }
    return false;
  }

  // Chooses positions for terms k and later, the offsets chosen so far spanning [low, high].
  bool sloppy_from(size_t k, int64_t low, int64_t high) {
    if (k == positions_.size()) return true;
    const std::span<const uint32_t> list = positions_[k];
    const auto offset = static_cast<int64_t>(k);
    const int64_t first = high - slop_ + offset;
    const int64_t last = low + slop_ + offset;
    auto at = first <= 0 ? list.begin()
                         : std::lower_bound(list.begin(), list.end(),
                                            static_cast<uint64_t>(first),
                                            [](uint32_t a, uint64_t b) { return a < b; });
    for (; at != list.end() && static_cast<int64_t>(*at) <= last; ++at) {
      if (taken_by_same_term(k, *at)) continue;
      chosen_[k] = *at;
      const int64_t value = static_cast<int64_t>(*at) - offset;
      if (sloppy_from(k + 1, std::min(low, value), std::max(high, value))) return true;
    }
    return false;
  }

  bool taken_by_same_term(size_t k, uint32_t position) const {
    for (size_t j = 0; j < k; ++j) {
      if (groups_[j] == groups_[k] && chosen_[j] == position) return true;
    }
    return false;
  }

  std::vector<PositionalPostingCursor> cursors_;  // rarest first
  std::vector<size_t> phrase_index_;              // of each cursor
  std::vector<std::span<const uint32_t>> positions_;  // by phrase index
  std::vector<size_t> pointers_;                      // by phrase index
  std::vector<uint32_t> chosen_;                      // by phrase index, sloppy search only
  std::vector<size_t> groups_;                        // by phrase index
  int64_t slop_;
  float weight_;
  std::optional<NormsBlock> norms_;
  std::shared_ptr<const NormCache> norm_cache_;  // with norms
  float no_norms_length_norm_ = 0;               // without: every document has length 1
};

class PhraseSupplier final : public ScorerSupplier {
 public:
  PhraseSupplier(std::vector<PositionalPostingCursor> cursors, std::vector<uint32_t> doc_freqs,
                 float weight, std::optional<NormsBlock> norms, float avgdl, uint32_t slop,
                 std::vector<size_t> groups)
      : cursors_(std::move(cursors)),
        doc_freqs_(std::move(doc_freqs)),
        weight_(weight),
        norms_(norms),
        avgdl_(avgdl),
        slop_(slop),
        groups_(std::move(groups)) {}
  uint64_t cost() const override {
    return *std::min_element(doc_freqs_.begin(), doc_freqs_.end());
  }
  std::unique_ptr<Scorer> get() override {
    return std::make_unique<PhraseScorer>(std::move(cursors_), doc_freqs_, weight_, norms_,
                                          avgdl_, slop_, std::move(groups_));
  }

 private:
  std::vector<PositionalPostingCursor> cursors_;
  std::vector<uint32_t> doc_freqs_;
  float weight_;
  std::optional<NormsBlock> norms_;
  float avgdl_;
  uint32_t slop_;
  std::vector<size_t> groups_;
};

}  // namespace

const AnalyzerRegistry& builtin_analyzers() {
  static const AnalyzerRegistry registry;
  return registry;
}

std::vector<std::string> analyze_query_text(const SearchSnapshot& snapshot,
                                            const std::string& field,
                                            const std::optional<std::string>& analyzer,
                                            const std::string& text) {
  std::string_view name = "standard";
  if (analyzer) {
    name = *analyzer;
  } else if (const std::optional<size_t> at = snapshot.mapping.lookup(field)) {
    const FieldDef& definition = snapshot.mapping.fields()[*at];
    if (definition.search_analyzer) {
      name = *definition.search_analyzer;
    } else if (definition.analyzer) {
      name = *definition.analyzer;
    }
  }
  const AnalyzerRegistry& registry = snapshot.analyzers ? *snapshot.analyzers : builtin_analyzers();
  return token_texts(registry.get(name), text);
}

PhraseWeight::PhraseWeight(std::string field, std::vector<std::string> terms, float idf,
                           float avgdl, uint32_t slop)
    : field_(std::move(field)),
      terms_(std::move(terms)),
      idf_(idf),
      avgdl_(avgdl),
      slop_(slop) {}

Result<std::unique_ptr<ScorerSupplier>> PhraseWeight::scorer(const SegmentReader& segment) const {
  // Opening the positional lists here also yields each term's document frequency; a term that
  // is absent, or a field without positions, leaves the segment without matches.
  KESA_ASSIGN_OR_RETURN(auto cursors, open_positional_cursors(segment, field_, terms_));
  if (!cursors) return std::unique_ptr<ScorerSupplier>();
  std::vector<uint32_t> doc_freqs;
  doc_freqs.reserve(cursors->size());
  for (const PositionalPostingCursor& cursor : *cursors) doc_freqs.push_back(cursor.doc_freq());
  std::optional<NormsBlock> norms;
  KESA_ASSIGN_OR_RETURN(const InvertedIndexReader* inverted, segment.inverted_index());
  if (const std::optional<FieldInfo> info = segment.field_id(field_)) {
    if (const auto bytes = inverted->norms_block(info->field_id)) {
      KESA_ASSIGN_OR_RETURN(NormsBlock block, parse_norms_block(*bytes));
      norms = block;
    }
  }
  std::vector<size_t> groups(terms_.size());
  for (size_t k = 0; k < terms_.size(); ++k) {
    groups[k] = static_cast<size_t>(std::find(terms_.begin(), terms_.end(), terms_[k]) -
                                    terms_.begin());
  }
  return std::unique_ptr<ScorerSupplier>(std::make_unique<PhraseSupplier>(
      std::move(*cursors), std::move(doc_freqs), idf_, norms, avgdl_, slop_, std::move(groups)));
}

namespace {

// The first `characters` characters of a UTF-8 token (all of it when shorter).
std::string_view leading_characters(std::string_view token, uint32_t characters) {
  size_t at = 0;
  for (uint32_t seen = 0; at < token.size(); ++at) {
    if ((static_cast<unsigned char>(token[at]) & 0xC0) == 0x80) continue;
    if (seen++ == characters) break;
  }
  return token.substr(0, at);
}

// The token's weight: its term, or with fuzziness the terms within the token's edit distance
// that keep its first prefix_length characters, the closest max_expansions of them (ties in
// byte order).
Result<std::unique_ptr<Weight>> token_weight(const SearchSnapshot& snapshot,
                                             const std::string& field, const std::string& token,
                                             const MatchOptions& options, bool filter_mode) {
  const uint32_t edits = options.fuzziness ? fuzziness_edits(*options.fuzziness, token) : 0;
  if (edits == 0) {
    return std::unique_ptr<Weight>(TermWeight::create(snapshot, field, token, filter_mode));
  }
  KESA_ASSIGN_OR_RETURN(std::vector<std::string> terms,
                        expand_fuzzy(snapshot, field, token, edits));
  const std::string_view kept = leading_characters(token, options.prefix_length);
  std::vector<std::pair<uint32_t, std::string>> ranked;
  ranked.reserve(terms.size());
  for (std::string& term : terms) {
    if (!term.starts_with(kept)) continue;
    ranked.emplace_back(byte_levenshtein(term, token), std::move(term));
  }
  std::sort(ranked.begin(), ranked.end());
  if (ranked.size() > options.max_expansions) ranked.resize(options.max_expansions);
  terms.clear();
  for (auto& [distance, term] : ranked) terms.push_back(std::move(term));
  return make_expanded_terms_weight(snapshot, field, terms, filter_mode);
}

// The tokens combined as the options ask: any of them by default, all with "operator": "and",
// else at least the minimum_should_match share.
Result<std::unique_ptr<Weight>> match_tokens_with(const SearchSnapshot& snapshot,
                                                  const std::string& field,
                                                  const std::vector<std::string>& tokens,
                                                  const MatchOptions& options, bool filter_mode) {
  if (options == MatchOptions{}) return match_tokens(snapshot, field, tokens, filter_mode);
  if (tokens.empty()) return make_match_none_weight();
  WeightList clauses;
  clauses.reserve(tokens.size());
  for (const std::string& token : tokens) {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> clause,
                          token_weight(snapshot, field, token, options, filter_mode));
    clauses.push_back(std::move(clause));
  }
  uint64_t required = 1;
  if (options.require_all) {
    required = tokens.size();
  } else if (options.minimum_should_match) {
    required = resolve_minimum_should_match(*options.minimum_should_match, tokens.size());
  }
  if (required <= 1) {
    if (clauses.size() == 1) return std::move(clauses.front());
    return should_of(std::move(clauses));
  }
  return make_min_should_match_weight(std::move(clauses), required);
}

}  // namespace

Result<std::unique_ptr<Weight>> create_match_weight(const Query::Match& match,
                                                    const SearchSnapshot& snapshot,
                                                    bool filter_mode) {
  return match_tokens_with(snapshot, match.field,
                           analyze_query_text(snapshot, match.field, match.analyzer, match.query),
                           match.options, filter_mode);
}

Result<std::unique_ptr<Weight>> create_multi_match_weight(const Query::MultiMatch& multi,
                                                          const SearchSnapshot& snapshot,
                                                          bool filter_mode) {
  WeightList per_field;
  per_field.reserve(multi.fields.size());
  for (size_t i = 0; i < multi.fields.size(); ++i) {
    const std::string& field = multi.fields[i];
    std::unique_ptr<Weight> weight;
    if (multi.type == Query::MultiMatchType::kPhrase) {
      Query::MatchPhrase phrase{field, multi.query, multi.analyzer};
      phrase.slop = multi.slop;
      KESA_ASSIGN_OR_RETURN(weight, create_match_phrase_weight(phrase, snapshot, filter_mode));
    } else {
      KESA_ASSIGN_OR_RETURN(
          weight, create_match_weight(Query::Match{field, multi.query, multi.analyzer,
                                                   multi.options},
                                      snapshot, filter_mode));
    }
    const float boost = i < multi.boosts.size() ? multi.boosts[i] : 1.0f;
    if (boost != 1.0f) weight = make_boosted_weight(std::move(weight), boost);
    per_field.push_back(std::move(weight));
  }
  if (multi.type == Query::MultiMatchType::kMostFields) return should_of(std::move(per_field));
  return make_min_should_match_weight(std::move(per_field), 1, ClauseScoreMode::kBestPlusTie,
                                      multi.tie_breaker);
}

Result<std::unique_ptr<Weight>> create_match_bool_prefix_weight(
    const Query::MatchBoolPrefix& query, const SearchSnapshot& snapshot, bool filter_mode) {
  std::vector<std::string> tokens =
      token_texts(builtin_analyzers().get(query.analyzer.value_or("standard")), query.query);
  if (tokens.empty()) return make_match_none_weight();
  WeightList should;
  should.reserve(tokens.size());
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    should.push_back(TermWeight::create(snapshot, query.field, tokens[i], filter_mode));
  }
  should.push_back(make_prefix_weight(query.field, std::move(tokens.back())));
  return should_of(std::move(should));
}

Result<std::unique_ptr<Weight>> create_match_phrase_weight(const Query::MatchPhrase& phrase,
                                                           const SearchSnapshot& snapshot,
                                                           bool filter_mode) {
  std::vector<std::string> tokens =
      analyze_query_text(snapshot, phrase.field, phrase.analyzer, phrase.query);
  const float avgdl = snapshot.average_length(phrase.field);
  // A phrase's idf sums its terms' idfs, each from the term's index-wide frequency, in phrase
  // order. Where scores are not needed (filter mode) every match scores 1.0, as term-level
  // queries do, so that a phrase filter never reorders the hits.
  auto phrase_weight = [&](std::vector<std::string> terms) -> std::unique_ptr<Weight> {
    float idf = 0.0f;
    if (!filter_mode) {
      for (const std::string& term : terms) {
        idf += bm25_idf(snapshot.doc_count, snapshot.doc_freq(phrase.field, term));
      }
    }
    std::unique_ptr<Weight> weight =
        std::make_unique<PhraseWeight>(phrase.field, std::move(terms), idf, avgdl, phrase.slop);
    if (filter_mode) return make_constant_score_weight(std::move(weight), 1.0f);
    return weight;
  };
  if (phrase.prefix && !tokens.empty()) {
    // The last token stands for the field's terms it begins, the first max_expansions of them
    // in byte order; the phrase matches with any of them.
    const std::string prefix = std::move(tokens.back());
    tokens.pop_back();
    KESA_ASSIGN_OR_RETURN(std::vector<std::string> expansions,
                          expand_wildcard(snapshot, phrase.field, prefix + "*"));
    std::erase_if(expansions,
                  [&](const std::string& term) { return !term.starts_with(prefix); });
    std::sort(expansions.begin(), expansions.end());
    if (expansions.size() > phrase.max_expansions) expansions.resize(phrase.max_expansions);
    if (tokens.empty()) {
      return make_expanded_terms_weight(snapshot, phrase.field, expansions, filter_mode);
    }
    WeightList should;
    should.reserve(expansions.size());
    for (std::string& expansion : expansions) {
      std::vector<std::string> terms = tokens;
      terms.push_back(std::move(expansion));
      should.push_back(phrase_weight(std::move(terms)));
    }
    if (should.empty()) return make_match_none_weight();
    return should_of(std::move(should));
  }
  if (tokens.size() < 2) return match_tokens(snapshot, phrase.field, tokens, filter_mode);
  return phrase_weight(std::move(tokens));
}

}  // namespace kesa
