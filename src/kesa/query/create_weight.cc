#include "kesa/query/create_weight.h"

#include <bit>

#include "kesa/query/compound_weights.h"
#include "kesa/query/full_text_weights.h"
#include "kesa/query/span_weights.h"
#include "kesa/query/term_level.h"
#include "kesa/scoring/bool_weight.h"
#include "kesa/scoring/disjunction.h"
#include "kesa/scoring/term_scorer.h"
#include "kesa/scoring/term_weight.h"
#include "kesa/segment/reader.h"

namespace kesa {

namespace {

// Per segment, every term of the field starting with the prefix, each matching document
// scoring 1.0 per term it contains.
class PrefixWeight final : public Weight {
 public:
  PrefixWeight(std::string field, std::string prefix)
      : field_(std::move(field)), prefix_(std::move(prefix)) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    auto field = segment.field_id(field_);
    if (!field) return std::unique_ptr<ScorerSupplier>();
    KESA_ASSIGN_OR_RETURN(std::vector<PrefixTerm> terms,
                          segment.terms_with_prefix(field->field_id, prefix_));
    if (terms.empty()) return std::unique_ptr<ScorerSupplier>();
    uint64_t cost = 0;
    for (const PrefixTerm& term : terms) cost += term.doc_freq;
    return std::unique_ptr<ScorerSupplier>(
        std::make_unique<Supplier>(segment, field->field_id, std::move(terms), cost));
  }

  // Several expanded terms: count each document's matching terms in one array per segment, one
  // term's postings after the other, then feed the documents in order. This replaces a heap
  // merge over hundreds of cursors with sequential decoding; the scores (1.0 per matching term)
  // are the same.
  Result<std::optional<uint64_t>> collect_all(const SegmentReader& segment,
                                              SegmentCollector& collector,
                                              uint32_t /*segment_ordinal*/) const override {
    auto field = segment.field_id(field_);
    if (!field) return std::optional<uint64_t>(0);
    KESA_ASSIGN_OR_RETURN(std::vector<PrefixTerm> terms,
                          segment.terms_with_prefix(field->field_id, prefix_));
    if (terms.size() < 2) return std::optional<uint64_t>();  // the scorer path serves
    KESA_ASSIGN_OR_RETURN(const InvertedIndexReader* inverted, segment.inverted_index());
    const InvertedIndexReader::Section* section = inverted->find_section(field->field_id);
    if (section == nullptr) return std::optional<uint64_t>(0);
    const uint32_t doc_count = segment.doc_count();
    // One counter per document and a bitmap of the counted ones, reused by the thread from
    // segment to segment and left all zero after each use: only the counted documents are
    // visited (through the bitmap, in order) and reset, instead of the whole segment.
    thread_local std::vector<uint32_t> thread_counts;
    thread_local std::vector<uint64_t> thread_counted;
    if (thread_counts.size() < doc_count) thread_counts.resize(doc_count, 0);
    const size_t words = (size_t{doc_count} + 63) / 64;
    if (thread_counted.size() < words) thread_counted.resize(words, 0);
    uint32_t* const counts = thread_counts.data();  // one TLS lookup, not one per document
    uint64_t* const counted = thread_counted.data();
    struct Reset {  // restores the all-zero state on every way out
      uint32_t* counts;
      uint64_t* counted;
      size_t words;
      ~Reset() {
        for (size_t w = 0; w < words; ++w) {
          for (uint64_t bits = counted[w]; bits != 0; bits &= bits - 1) {
            counts[w * 64 + static_cast<size_t>(std::countr_zero(bits))] = 0;
          }
          counted[w] = 0;
        }
      }
    } reset{counts, counted, words};
    constexpr size_t kRun = 128;
    uint32_t docs[kRun];
    uint32_t freqs[kRun];
    for (const PrefixTerm& term : terms) {
      auto cursor = inverted->doc_postings(*section, term.entry);
      if (!cursor.ok() || !cursor->has_value()) continue;  // as the scorer path: skipped
      DocPostingCursor& postings = **cursor;
      for (size_t n; (n = postings.next_batch(docs, freqs, kRun)) > 0;) {
        for (size_t i = 0; i < n; ++i) {
          const uint32_t doc = docs[i];
          if (doc < doc_count) {
            ++counts[doc];
            counted[doc >> 6] |= uint64_t{1} << (doc & 63);
          }
        }
      }
      KESA_TRY(postings.status());
    }
    float scores[kRun];
    size_t pending = 0;
    uint64_t fed = 0;
    for (size_t w = 0; w < words; ++w) {
      for (uint64_t bits = counted[w]; bits != 0; bits &= bits - 1) {
        const uint32_t doc = static_cast<uint32_t>(w * 64 + std::countr_zero(bits));
        docs[pending] = doc;
        scores[pending] = static_cast<float>(counts[doc]);
        if (++pending == kRun) {
          collector.collect_batch(docs, scores, pending);
          fed += pending;
          pending = 0;
        }
      }
    }
    if (pending > 0) collector.collect_batch(docs, scores, pending);
    fed += pending;
    return std::optional<uint64_t>(fed);
  }

 private:
  class Supplier final : public ScorerSupplier {
   public:
    Supplier(const SegmentReader& segment, uint16_t field_id, std::vector<PrefixTerm> terms,
             uint64_t cost)
        : segment_(segment), field_id_(field_id), terms_(std::move(terms)), cost_(cost) {}
    uint64_t cost() const override { return cost_; }
    std::unique_ptr<Scorer> get() override {
      ScorerList scorers;
      auto inverted = segment_.inverted_index();
      const InvertedIndexReader::Section* section =
          inverted.ok() ? (*inverted)->find_section(field_id_) : nullptr;
      if (section != nullptr) {
        for (const PrefixTerm& term : terms_) {
          // Terms whose postings cannot be opened are skipped.
          auto cursor = (*inverted)->doc_postings(*section, term.entry);
          if (!cursor.ok() || !cursor->has_value()) continue;
          scorers.push_back(
              std::make_unique<DocTermScorer>(std::move(**cursor), std::nullopt));
        }
      }
      if (scorers.empty()) return std::make_unique<DocListScorer>(std::vector<uint32_t>());
      if (scorers.size() == 1) return std::move(scorers.front());
      return std::move(DisjunctionScorer::create(std::move(scorers))).value();
    }

   private:
    const SegmentReader& segment_;
    uint16_t field_id_;
    std::vector<PrefixTerm> terms_;
    uint64_t cost_;
  };

  std::string field_;
  std::string prefix_;
};

Result<WeightList> compile_all(const std::vector<Query>& queries, const SearchSnapshot& snapshot,
                               bool filter_mode) {
  WeightList weights;
  weights.reserve(queries.size());
  for (const Query& query : queries) {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> weight,
                          create_weight(query, snapshot, filter_mode));
    weights.push_back(std::move(weight));
  }
  return weights;
}

// A should-only bool of term weights: how terms, wildcard, regexp and fuzzy score.
std::unique_ptr<Weight> should_terms(const SearchSnapshot& snapshot, const std::string& field,
                                     const std::vector<std::string>& terms, bool filter_mode) {
  WeightList should;
  should.reserve(terms.size());
  for (const std::string& term : terms) {
    should.push_back(TermWeight::create(snapshot, field, term, filter_mode));
  }
  return std::make_unique<BoolWeight>(WeightList(), std::move(should), WeightList(), WeightList());
}

std::unique_ptr<Weight> expanded(const SearchSnapshot& snapshot, const std::string& field,
                                 const std::vector<std::string>& terms, bool filter_mode) {
  if (terms.empty()) return make_match_none_weight();
  return should_terms(snapshot, field, terms, filter_mode);
}

}  // namespace

Result<std::unique_ptr<Weight>> create_weight(const Query& query, const SearchSnapshot& snapshot,
                                              bool filter_mode) {
  using Q = Query;
  if (const auto* term = query.get_if<Q::Term>()) {
    return std::unique_ptr<Weight>(TermWeight::create(snapshot, term->field, term->value,
                                                      filter_mode));
  }
  if (const auto* terms = query.get_if<Q::Terms>()) {
    return should_terms(snapshot, terms->field, terms->values, filter_mode);
  }
  if (const auto* range = query.get_if<Q::Range>()) {
    return make_range_weight(range->field, RangeBounds{range->gte, range->gt, range->lte, range->lt});
  }
  if (const auto* exists = query.get_if<Q::Exists>()) return make_exists_weight(exists->field);
  if (const auto* prefix = query.get_if<Q::Prefix>()) {
    return std::unique_ptr<Weight>(std::make_unique<PrefixWeight>(prefix->field, prefix->value));
  }
  if (const auto* wildcard = query.get_if<Q::Wildcard>()) {
    KESA_ASSIGN_OR_RETURN(auto terms, expand_wildcard(snapshot, wildcard->field, wildcard->pattern));
    return expanded(snapshot, wildcard->field, terms, filter_mode);
  }
  if (const auto* regexp = query.get_if<Q::Regexp>()) {
    KESA_ASSIGN_OR_RETURN(auto terms, expand_regexp(snapshot, regexp->field, regexp->pattern));
    return expanded(snapshot, regexp->field, terms, filter_mode);
  }
  if (const auto* fuzzy = query.get_if<Q::Fuzzy>()) {
    KESA_ASSIGN_OR_RETURN(auto terms,
                          expand_fuzzy(snapshot, fuzzy->field, fuzzy->value, fuzzy->fuzziness));
    return expanded(snapshot, fuzzy->field, terms, filter_mode);
  }
  if (query.get_if<Q::MatchAll>()) return make_match_all_weight();
  if (query.get_if<Q::MatchNone>()) return make_match_none_weight();
  if (const auto* bool_query = query.get_if<Q::Bool>()) {
    // must and should keep the caller's mode; must_not and filter never need scores.
    KESA_ASSIGN_OR_RETURN(WeightList must, compile_all(bool_query->must, snapshot, filter_mode));
    KESA_ASSIGN_OR_RETURN(WeightList should,
                          compile_all(bool_query->should, snapshot, filter_mode));
    KESA_ASSIGN_OR_RETURN(WeightList must_not, compile_all(bool_query->must_not, snapshot, true));
    KESA_ASSIGN_OR_RETURN(WeightList filter, compile_all(bool_query->filter, snapshot, true));
    return std::unique_ptr<Weight>(std::make_unique<BoolWeight>(
        std::move(must), std::move(should), std::move(must_not), std::move(filter)));
  }
  if (const auto* boosted = query.get_if<Q::Boosted>()) {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> child,
                          create_weight(*boosted->query, snapshot, filter_mode));
    return make_boosted_weight(std::move(child), boosted->boost);
  }
  if (const auto* constant = query.get_if<Q::ConstantScore>()) {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> filter,
                          create_weight(*constant->filter, snapshot, true));
    return make_constant_score_weight(std::move(filter), constant->boost);
  }
  if (const auto* match = query.get_if<Q::Match>()) {
    return create_match_weight(*match, snapshot, filter_mode);
  }
  if (const auto* multi = query.get_if<Q::MultiMatch>()) {
    return create_multi_match_weight(*multi, snapshot, filter_mode);
  }
  if (const auto* bool_prefix = query.get_if<Q::MatchBoolPrefix>()) {
    return create_match_bool_prefix_weight(*bool_prefix, snapshot, filter_mode);
  }
  if (const auto* phrase = query.get_if<Q::MatchPhrase>()) {
    return create_match_phrase_weight(*phrase, snapshot, filter_mode);
  }
  if (const auto* span_term = query.get_if<Q::SpanTerm>()) {
    return make_span_term_weight(span_term->field, span_term->value);
  }
  if (const auto* span_near = query.get_if<Q::SpanNear>()) {
    if (span_near->terms.empty()) return make_match_none_weight();
    return make_span_near_weight(span_near->field, span_near->terms, span_near->slop,
                                 span_near->in_order);
  }
  if (const auto* span_not = query.get_if<Q::SpanNot>()) {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> include,
                          create_weight(*span_not->include, snapshot, filter_mode));
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> exclude,
                          create_weight(*span_not->exclude, snapshot, filter_mode));
    return make_span_not_weight(std::move(include), std::move(exclude));
  }
  if (const auto* span_first = query.get_if<Q::SpanFirst>()) {
    // end does not restrict the matches: span_first is its match query.
    return create_weight(*span_first->match, snapshot, filter_mode);
  }
  return Error::invalid_query(std::string(query_kind_name(query.kind())) +
                              " query is not supported yet");
}

}  // namespace kesa
