#include "kesa/query/term_level_weights.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <re2/re2.h>

#include "kesa/query/regexp.h"
#include "kesa/scoring/bool_weight.h"
#include "kesa/scoring/disjunction.h"
#include "kesa/scoring/term_scorer.h"
#include "kesa/scoring/term_weight.h"
#include "kesa/segment/norms.h"
#include "kesa/segment/reader.h"

namespace kesa {

uint32_t DocListScorer::next() {
  if (at_ < docs_.size()) ++at_;
  if (at_ < docs_.size() && stop()) at_ = docs_.size();
  return doc();
}

uint32_t DocListScorer::advance(uint32_t target) {
  if (doc() >= target) return doc();
  if (stop()) {
    at_ = docs_.size();
    return NO_MORE_DOCS;
  }
  at_ = static_cast<size_t>(std::lower_bound(docs_.begin() + static_cast<long>(at_), docs_.end(),
                                             target) -
                            docs_.begin());
  return doc();
}

namespace {

Result<std::unique_ptr<ScorerSupplier>> supply(std::unique_ptr<Scorer> scorer, uint64_t cost) {
  return std::unique_ptr<ScorerSupplier>(new ReadyScorerSupplier(std::move(scorer), cost));
}

Result<std::unique_ptr<ScorerSupplier>> no_scorer() { return std::unique_ptr<ScorerSupplier>(); }

// Visits every document; advance moves straight to the target.
class AllDocsScorer final : public ConstantScorer {
 public:
  explicit AllDocsScorer(uint32_t doc_count) : doc_count_(doc_count) {}
  uint32_t doc() const override { return doc_; }
  uint32_t next() override { return advance(doc_ + 1); }
  uint32_t advance(uint32_t target) override {
    if (target <= doc_) return doc_;
    if (target < doc_count_ && stop()) return doc_ = NO_MORE_DOCS;
    return doc_ = target < doc_count_ ? target : NO_MORE_DOCS;
  }

 private:
  uint32_t doc_count_;
  uint32_t doc_ = 0;
};

class MatchAllWeight final : public Weight {
 public:
  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    if (segment.doc_count() == 0) return no_scorer();
    return supply(std::make_unique<AllDocsScorer>(segment.doc_count()), segment.doc_count());
  }
  bool matches_all() const override { return true; }
};

class MatchNoneWeight final : public Weight {
 public:
  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader&) const override {
    return no_scorer();
  }
};

// Whether a document's numeric column value lies in the bounds, answered 64 documents at a
// time: the block of values around the document is decoded at once into a bit mask of matches.
class RangeBlockTest {
 public:
  // v > x is v >= the next double above x, and v < x is v <= the next below: two comparisons
  // with inclusive limits, which the compiler can vectorise. A NaN value fails both; a NaN
  // bound becomes a limit, so that nothing matches.
  RangeBlockTest(Column column, bool integers, const RangeBounds& bounds)
      : column_(std::move(column)), integers_(integers) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const auto raise_low = [&](double x) {
      if (!(x <= low_)) low_ = x;
    };
    const auto lower_high = [&](double x) {
      if (!(x >= high_)) high_ = x;
    };
    if (bounds.gte) raise_low(*bounds.gte);
    if (bounds.gt) raise_low(std::nextafter(*bounds.gt, kInfinity));
    if (bounds.lte) lower_high(*bounds.lte);
    if (bounds.lt) lower_high(std::nextafter(*bounds.lt, -kInfinity));
  }

  bool operator()(uint32_t doc) {
    const uint32_t first = doc - doc % kBlock;
    if (first != block_) load(first);
    return (matches_ >> (doc - first)) & 1;
  }
  // The first matching document in [from, end), or NO_MORE_DOCS: whole blocks at a time.
  uint32_t first_match(uint32_t from, uint32_t end) {
    while (from < end) {
      const uint32_t first = from - from % kBlock;
      if (first != block_) load(first);
      const uint64_t ahead = matches_ >> (from - first);
      if (ahead != 0) {
        const uint32_t doc = from + static_cast<uint32_t>(std::countr_zero(ahead));
        return doc < end ? doc : NO_MORE_DOCS;
      }
      from = first + kBlock;
    }
    return NO_MORE_DOCS;
  }

 private:
  static constexpr uint32_t kBlock = 64;

  void load(uint32_t first) {
    block_ = first;
    double numbers[kBlock];
    uint64_t present;
    if (integers_) {
      // Integers are compared as doubles, like every other range bound.
      int64_t values[kBlock];
      present = column_.get_i64_block(first, kBlock, values);
      for (uint32_t i = 0; i < kBlock; ++i) numbers[i] = static_cast<double>(values[i]);
    } else {
      present = column_.get_f64_block(first, kBlock, numbers);
    }
    // Locals and a branch-free test: the values are in no order, so a branch mispredicts.
    const double low = low_;
    const double high = high_;
    uint64_t inside = 0;
    for (uint32_t i = 0; i < kBlock; ++i) {
      inside |= static_cast<uint64_t>((numbers[i] >= low) & (numbers[i] <= high)) << i;
    }
    matches_ = inside & present;
  }

  Column column_;
  bool integers_;
  double low_ = -std::numeric_limits<double>::infinity();
  double high_ = std::numeric_limits<double>::infinity();
  uint32_t block_ = NO_MORE_DOCS;  // the first document of the decoded block
  uint64_t matches_ = 0;
};

class RangeWeight final : public Weight {
 public:
  RangeWeight(std::string field, RangeBounds bounds)
      : field_(std::move(field)), bounds_(bounds) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    auto field = segment.field_id(field_);
    if (!field) return no_scorer();
    KESA_ASSIGN_OR_RETURN(std::optional<Column> column, segment.column(field->field_id));
    if (!column) return no_scorer();
    const bool numeric_ints = column->encoding() == ColumnEncoding::kPlainI64 ||
                              column->encoding() == ColumnEncoding::kConstI64 ||
                              column->encoding() == ColumnEncoding::kPackedI64;
    const bool numeric_floats = column->encoding() == ColumnEncoding::kPlainF64 ||
                                column->encoding() == ColumnEncoding::kConstF64;
    if (!numeric_ints && !numeric_floats) return no_scorer();
    // The column's statistics let whole segments be skipped.
    const double min = column->min(), max = column->max();
    if ((bounds_.gte && max < *bounds_.gte) || (bounds_.gt && max <= *bounds_.gt) ||
        (bounds_.lte && *bounds_.lte < min) || (bounds_.lt && min >= *bounds_.lt)) {
      return no_scorer();
    }
    // Matches are tested lazily, so a top-k search that may prune stops after k of them; the
    // first match is found now, so a segment without any still has no scorer.
    const uint32_t value_count = column->value_count();
    const uint64_t with_values = value_count - std::min(column->null_count(), value_count);
    auto scorer = std::make_unique<PredicateScorer<RangeBlockTest>>(
        value_count, RangeBlockTest(std::move(*column), numeric_ints, bounds_));
    if (scorer->doc() == NO_MORE_DOCS) return no_scorer();
    return supply(std::move(scorer), with_values);
  }

 private:
  std::string field_;
  RangeBounds bounds_;
};

class ExistsWeight final : public Weight {
 public:
  explicit ExistsWeight(std::string field) : field_(std::move(field)) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    auto field = segment.field_id(field_);
    if (!field) return no_scorer();
    const uint32_t doc_count = segment.doc_count();
    if (auto norms = segment.norms_block(field->field_id)) {
      KESA_ASSIGN_OR_RETURN(NormsBlock block, parse_norms_block(*norms));
      auto test = [block](uint32_t doc) { return block.norm(doc) != 0; };
      return supply(std::make_unique<PredicateScorer<decltype(test)>>(doc_count, test), doc_count);
    }
    // Fields without norms (numbers, booleans, dates) exist where their column has a value.
    KESA_ASSIGN_OR_RETURN(std::optional<Column> column, segment.column(field->field_id));
    if (!column || column->value_count() == 0) return no_scorer();
    auto test = [column = std::move(*column)](uint32_t doc) { return column.has_value(doc); };
    return supply(std::make_unique<PredicateScorer<decltype(test)>>(doc_count, std::move(test)),
                  doc_count);
  }

 private:
  std::string field_;
};

// Distinct terms of `field` in snapshot order that start with `prefix` and satisfy `keep`.
template <typename Keep>
Result<std::vector<std::string>> expand_terms(const SearchSnapshot& snapshot,
                                              std::string_view field, std::string_view prefix,
                                              Keep&& keep) {
  std::vector<std::string> terms;
  std::unordered_set<std::string_view> seen;
  for (const auto& segment : snapshot.segments) {
    auto info = segment->field_id(field);
    if (!info) continue;
    KESA_ASSIGN_OR_RETURN(std::vector<PrefixTerm> candidates,
                          segment->terms_with_prefix(info->field_id, prefix));
    for (const PrefixTerm& candidate : candidates) {
      if (seen.contains(candidate.term) || !keep(candidate.term)) continue;
      terms.emplace_back(candidate.term);
      // The view points into the segment's bytes, which the snapshot keeps alive.
      seen.insert(candidate.term);
    }
  }
  return terms;
}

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

}  // namespace

std::unique_ptr<Weight> make_match_all_weight() { return std::make_unique<MatchAllWeight>(); }
std::unique_ptr<Weight> make_match_none_weight() { return std::make_unique<MatchNoneWeight>(); }

std::unique_ptr<Weight> make_range_weight(std::string field, RangeBounds bounds) {
  return std::make_unique<RangeWeight>(std::move(field), bounds);
}

std::unique_ptr<Weight> make_exists_weight(std::string field) {
  return std::make_unique<ExistsWeight>(std::move(field));
}

std::unique_ptr<Weight> make_terms_weight(const SearchSnapshot& snapshot, const std::string& field,
                                          const std::vector<std::string>& terms,
                                          bool filter_mode) {
  WeightList should;
  should.reserve(terms.size());
  for (const std::string& term : terms) {
    should.push_back(TermWeight::create(snapshot, field, term, filter_mode));
  }
  return std::make_unique<BoolWeight>(WeightList(), std::move(should), WeightList(), WeightList());
}

std::unique_ptr<Weight> make_expanded_terms_weight(const SearchSnapshot& snapshot,
                                                   const std::string& field,
                                                   const std::vector<std::string>& terms,
                                                   bool filter_mode) {
  if (terms.empty()) return make_match_none_weight();
  return make_terms_weight(snapshot, field, terms, filter_mode);
}

std::unique_ptr<Weight> make_prefix_weight(std::string field, std::string prefix) {
  return std::make_unique<PrefixWeight>(std::move(field), std::move(prefix));
}

bool wildcard_matches(std::string_view pattern, std::string_view term) {
  // Iterative matching with backtracking to the last "*": linear in practice, no recursion.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < term.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == term[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view wildcard_literal_prefix(std::string_view pattern) {
  return pattern.substr(0, std::min(pattern.find_first_of("?*"), pattern.size()));
}

uint32_t byte_levenshtein(std::string_view a, std::string_view b) {
  const size_t difference = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (difference >= 256) return UINT32_MAX;
  std::vector<uint32_t> previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<uint32_t>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const uint32_t substitute = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitute});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

Result<std::vector<std::string>> expand_wildcard(const SearchSnapshot& snapshot,
                                                 std::string_view field,
                                                 std::string_view pattern) {
  return expand_terms(snapshot, field, wildcard_literal_prefix(pattern),
                      [&](std::string_view term) { return wildcard_matches(pattern, term); });
}

Result<std::vector<std::string>> expand_regexp(const SearchSnapshot& snapshot,
                                               std::string_view field, std::string_view pattern) {
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<const re2::RE2> regex, compile_regexp_query(pattern));
  return expand_terms(snapshot, field, "", [&](std::string_view term) {
    return re2::RE2::PartialMatch(re2::StringPiece(term.data(), term.size()), *regex);
  });
}

Result<std::vector<std::string>> expand_fuzzy(const SearchSnapshot& snapshot,
                                              std::string_view field, std::string_view value,
                                              uint64_t fuzziness) {
  return expand_terms(snapshot, field, "", [&](std::string_view term) {
    const size_t d = term.size() > value.size() ? term.size() - value.size()
                                                : value.size() - term.size();
    if (d > fuzziness) return false;
    return byte_levenshtein(term, value) <= fuzziness;
  });
}

}  // namespace kesa
