/*
 * Implements the term-level weights and the term expansion behind wildcard, regexp and fuzzy
 * queries. The weights build one scorer per segment, wrapped in a ready supplier with a cost, or
 * return no supplier when the segment cannot match. match_all walks every document, range and
 * exists test documents lazily with a predicate over a column or norms block, and match_none never
 * matches. Expansion gathers a field's distinct terms across a snapshot's segments, narrowed by a
 * literal prefix where one is known and filtered by a wildcard matcher, a compiled regular
 * expression or a byte edit distance. DocListScorer steps through an ascending list of documents.
 */
#include "kesa/query/term_level.h"

#include <algorithm>
#include <unordered_set>

#include <re2/re2.h>

#include "kesa/query/regexp.h"
#include "kesa/segment/norms.h"
#include "kesa/segment/reader.h"

namespace kesa {

// At the end at_ stays at docs_.size(); a stop() that returns true while documents remain jumps
// there.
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
  // The search starts at at_, so advance never moves back, and it needs docs_ ascending.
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
  // doc_ starts at 0 with no search, which is why the weight builds this scorer only for a segment
  // with documents.
  explicit AllDocsScorer(uint32_t doc_count) : doc_count_(doc_count) {}
  uint32_t doc() const override { return doc_; }
  // next is advance to the following document; any target below doc_count_ is itself a match.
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

bool in_range(const RangeBounds& bounds, double v) {
  // Each bound applies only when set; a NaN value fails any bound that is set, and with no bounds
  // every value is in range.
  return (!bounds.gte || v >= *bounds.gte) && (!bounds.gt || v > *bounds.gt) &&
         (!bounds.lte || v <= *bounds.lte) && (!bounds.lt || v < *bounds.lt);
}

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
    // Only 64-bit integer and float columns take part; any other encoding gives no scorer.
    if (!numeric_ints && !numeric_floats) return no_scorer();
    // The column's statistics let whole segments be skipped.
    const double min = column->min(), max = column->max();
    // For example, gte 10 against a column whose max is 7 cannot match, nor can lt 3 when min is
    // 3.
    if ((bounds_.gte && max < *bounds_.gte) || (bounds_.gt && max <= *bounds_.gt) ||
        (bounds_.lte && *bounds_.lte < min) || (bounds_.lt && min >= *bounds_.lt)) {
      return no_scorer();
    }
    // Matches are tested lazily, so a top-k search that may prune stops after k of them; the
    // first match is found now, so a segment without any still has no scorer.
    const uint32_t value_count = column->value_count();
    const uint64_t with_values = value_count - std::min(column->null_count(), value_count);
    // The column is moved into the predicate, which owns it for the scorer's life; integer values
    // are compared as doubles.
    auto test = [column = std::move(*column), numeric_ints, bounds = bounds_](uint32_t doc) {
      std::optional<double> v;
      if (numeric_ints) {
        if (auto i = column.get_i64(doc)) v = static_cast<double>(*i);
      } else {
        v = column.get_f64(doc);
      }
      return v && in_range(bounds, *v);
    };
    auto scorer = std::make_unique<PredicateScorer<decltype(test)>>(value_count, std::move(test));
    // The scorer already sits on its first match, so NO_MORE_DOCS here means the segment holds
    // none.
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
    // A nonzero norm marks a document where the field has a value; a malformed norms block is
    // returned as an error.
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
  // seen keeps only the first occurrence of each term, so terms lists each once, in the order
  // first met.
  std::unordered_set<std::string_view> seen;
  for (const auto& segment : snapshot.segments) {
    auto info = segment->field_id(field);
    if (!info) continue;
    // The prefix lets the segment narrow candidates before keep runs; an empty prefix hands over
    // every term of the field.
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

}  // namespace

std::unique_ptr<Weight> make_match_all_weight() { return std::make_unique<MatchAllWeight>(); }
std::unique_ptr<Weight> make_match_none_weight() { return std::make_unique<MatchNoneWeight>(); }

std::unique_ptr<Weight> make_range_weight(std::string field, RangeBounds bounds) {
  return std::make_unique<RangeWeight>(std::move(field), bounds);
}

std::unique_ptr<Weight> make_exists_weight(std::string field) {
  return std::make_unique<ExistsWeight>(std::move(field));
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
      // On a mismatch after a *, that * absorbs one more byte and matching resumes: "a*c" against
      // "abbc" retries past each b and then matches c.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty rest, so "ab*" matches "ab".
  return p == pattern.size();
}

std::string_view wildcard_literal_prefix(std::string_view pattern) {
  // "ab?d" gives "ab"; a pattern without ? or * is its own prefix, since find returns npos and min
  // keeps the whole size.
  return pattern.substr(0, std::min(pattern.find_first_of("?*"), pattern.size()));
}

uint32_t byte_levenshtein(std::string_view a, std::string_view b) {
  // The distance is at least the length difference, so a difference of 256 or more returns
  // UINT32_MAX without building the table.
  const size_t difference = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (difference >= 256) return UINT32_MAX;
  // Two rows of the edit table suffice: previous holds row i-1 while current fills row i; the
  // distance counts bytes, so a multi-byte character can cost several edits.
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
  // A pattern that does not compile fails here, before any segment is read.
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<const re2::RE2> regex, compile_regexp_query(pattern));
  return expand_terms(snapshot, field, "", [&](std::string_view term) {
    // The expression is anchored, so for a pattern like ab.* a partial match of it is a match of
    // the whole term.
    return re2::RE2::PartialMatch(re2::StringPiece(term.data(), term.size()), *regex);
  });
}

Result<std::vector<std::string>> expand_fuzzy(const SearchSnapshot& snapshot,
                                              std::string_view field, std::string_view value,
                                              uint64_t fuzziness) {
  return expand_terms(snapshot, field, "", [&](std::string_view term) {
    const size_t d = term.size() > value.size() ? term.size() - value.size()
                                                : value.size() - term.size();
    // The length difference is a cheap lower bound on the distance, skipping the table for terms
    // that cannot be close.
    if (d > fuzziness) return false;
    return byte_levenshtein(term, value) <= fuzziness;
  });
}

}  // namespace kesa
