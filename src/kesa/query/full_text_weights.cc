#include "kesa/query/full_text_weights.h"

#include <algorithm>
#include <numeric>

#include "kesa/analysis/registry.h"
#include "kesa/query/compound_weights.h"
#include "kesa/query/span_weights.h"
#include "kesa/query/term_level_weights.h"
#include "kesa/scoring/bm25.h"
#include "kesa/scoring/bool_weight.h"
#include "kesa/scoring/term_weight.h"
#include "kesa/segment/norms.h"
#include "kesa/segment/reader.h"

namespace kesa {

namespace {

// The built-in analyzers alone, which match_bool_prefix analyses with whatever the index
// defines. Built once, then shared read-only by every search.
const AnalyzerRegistry& builtin_analyzers() {
  static const AnalyzerRegistry registry;
  return registry;
}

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

class PhraseScorer final : public Scorer {
 public:
  // `cursors` in phrase order, none moved yet; `doc_freqs` their frequencies in the segment.
  PhraseScorer(std::vector<PositionalPostingCursor> cursors, const std::vector<uint32_t>& doc_freqs,
               float weight, std::optional<NormsBlock> norms, float avgdl)
      : phrase_index_(cursors.size()),
        positions_(cursors.size()),
        pointers_(cursors.size()),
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
    doc_ = find(cursors_.front().next());
  }

  uint32_t doc() const override { return doc_; }
  uint32_t next() override {
    if (doc_ == NO_MORE_DOCS) return doc_;
    return doc_ = find(cursors_.front().next());
  }
  uint32_t advance(uint32_t target) override {
    if (doc_ >= target) return doc_;
    return doc_ = find(cursors_.front().advance(target));
  }
  // Every match scores as one occurrence, however often the phrase occurs in the document.
  float score() override {
    const float length_norm =
        norms_ ? (*norm_cache_)[norms_->norm(doc_)] : no_norms_length_norm_;
    return weight_ * kBm25K1Plus1 / (1.0f + length_norm);
  }
  Result<void> status() const override { return cursors_status(cursors_); }

 private:
  uint32_t find(uint32_t doc) {
    for (doc = align_cursors(cursors_, doc); doc != NO_MORE_DOCS;
         doc = align_cursors(cursors_, cursors_.front().next())) {
      if (phrase_in_document()) return doc;
    }
    return NO_MORE_DOCS;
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

  std::vector<PositionalPostingCursor> cursors_;  // rarest first
  std::vector<size_t> phrase_index_;              // of each cursor
  std::vector<std::span<const uint32_t>> positions_;  // by phrase index
  std::vector<size_t> pointers_;                      // by phrase index
  float weight_;
  std::optional<NormsBlock> norms_;
  std::shared_ptr<const NormCache> norm_cache_;  // with norms
  float no_norms_length_norm_ = 0;               // without: every document has length 1
  uint32_t doc_ = NO_MORE_DOCS;
};

class PhraseSupplier final : public ScorerSupplier {
 public:
  PhraseSupplier(std::vector<PositionalPostingCursor> cursors, std::vector<uint32_t> doc_freqs,
                 float weight, std::optional<NormsBlock> norms, float avgdl)
      : cursors_(std::move(cursors)),
        doc_freqs_(std::move(doc_freqs)),
        weight_(weight),
        norms_(norms),
        avgdl_(avgdl) {}
  uint64_t cost() const override {
    return *std::min_element(doc_freqs_.begin(), doc_freqs_.end());
  }
  std::unique_ptr<Scorer> get() override {
    return std::make_unique<PhraseScorer>(std::move(cursors_), doc_freqs_, weight_, norms_,
                                          avgdl_);
  }

 private:
  std::vector<PositionalPostingCursor> cursors_;
  std::vector<uint32_t> doc_freqs_;
  float weight_;
  std::optional<NormsBlock> norms_;
  float avgdl_;
};

}  // namespace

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
                           float avgdl)
    : field_(std::move(field)), terms_(std::move(terms)), idf_(idf), avgdl_(avgdl) {}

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
  return std::unique_ptr<ScorerSupplier>(std::make_unique<PhraseSupplier>(
      std::move(*cursors), std::move(doc_freqs), idf_, norms, avgdl_));
}

Result<std::unique_ptr<Weight>> create_match_weight(const Query::Match& match,
                                                    const SearchSnapshot& snapshot,
                                                    bool filter_mode) {
  return match_tokens(snapshot, match.field,
                      analyze_query_text(snapshot, match.field, match.analyzer, match.query),
                      filter_mode);
}

Result<std::unique_ptr<Weight>> create_multi_match_weight(const Query::MultiMatch& multi,
                                                          const SearchSnapshot& snapshot,
                                                          bool filter_mode) {
  WeightList should;
  should.reserve(multi.fields.size());
  for (const std::string& field : multi.fields) {
    KESA_ASSIGN_OR_RETURN(
        std::unique_ptr<Weight> weight,
        create_match_weight(Query::Match{field, multi.query, multi.analyzer}, snapshot,
                            filter_mode));
    should.push_back(std::move(weight));
  }
  return should_of(std::move(should));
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
  if (tokens.size() < 2) return match_tokens(snapshot, phrase.field, tokens, filter_mode);
  // The phrase's idf sums its terms' idfs, each from the term's index-wide frequency, in phrase
  // order.
  // (Filter mode never reads it.)
  float idf = 0.0f;
  for (const std::string& token : filter_mode ? std::vector<std::string>() : tokens) {
    idf += bm25_idf(snapshot.doc_count, snapshot.doc_freq(phrase.field, token));
  }
  const float avgdl = snapshot.average_length(phrase.field);
  std::unique_ptr<Weight> weight =
      std::make_unique<PhraseWeight>(phrase.field, std::move(tokens), idf, avgdl);
  // Where scores are not needed every match scores 1.0, as term-level queries do, so that a
  // phrase filter never reorders the hits.
  if (filter_mode) return make_constant_score_weight(std::move(weight), 1.0f);
  return weight;
}

}  // namespace kesa
