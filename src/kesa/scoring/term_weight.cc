#include "kesa/scoring/term_weight.h"

#include <algorithm>

#include "kesa/core/json.h"
#include "kesa/scoring/bm25.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/scoring/term_scorer.h"
#include "kesa/segment/reader.h"

namespace kesa {
namespace {

// The term's field and postings in one segment; nullopt when the segment cannot match. One
// dictionary lookup serves both the document frequency and the cursor.
struct SegmentTerm {
  uint16_t field_id = 0;
  const InvertedIndexReader* inverted = nullptr;
  uint32_t doc_freq = 0;
  DocPostingCursor cursor;
};

Result<std::optional<SegmentTerm>> find_segment_term(const SegmentReader& segment,
                                                     const std::string& field,
                                                     const std::string& term,
                                                     const TermStatistics& statistics) {
  const SegmentTermEntry* known = statistics.find(segment);
  if (known != nullptr && known->section == nullptr) return std::optional<SegmentTerm>();
  const std::optional<FieldInfo> info = segment.field_id(field);
  if (!info) return std::optional<SegmentTerm>();
  KESA_ASSIGN_OR_RETURN(const InvertedIndexReader* inverted, segment.inverted_index());
  std::optional<DocPostingCursor> cursor;
  if (known != nullptr) {
    // Found when the weight was built: open the postings without another dictionary search.
    KESA_ASSIGN_OR_RETURN(cursor, inverted->doc_postings(*known->section, known->entry,
                                                         DocPostingsSource::kFrequencyCopy));
  } else {
    KESA_ASSIGN_OR_RETURN(cursor, inverted->doc_postings(info->field_id, term,
                                                         DocPostingsSource::kFrequencyCopy));
  }
  if (!cursor || cursor->doc_freq() == 0) return std::optional<SegmentTerm>();
  const uint32_t doc_freq = cursor->doc_freq();
  return std::optional<SegmentTerm>(
      SegmentTerm{info->field_id, inverted, doc_freq, std::move(*cursor)});
}

Result<std::optional<NormsBlock>> read_norms(const InvertedIndexReader& inverted,
                                             uint16_t field_id) {
  const std::optional<std::span<const uint8_t>> bytes = inverted.norms_block(field_id);
  if (!bytes) return std::optional<NormsBlock>();
  KESA_ASSIGN_OR_RETURN(NormsBlock block, parse_norms_block(*bytes));
  return std::optional<NormsBlock>(block);
}

// The BM25 state of the term in its segment: the index-wide idf, the field's norms and whether
// they are uniform (remembered by the segment's reader).
Result<Bm25TermScoring> term_scoring(const SegmentTerm& found, float idf, float avgdl) {
  KESA_ASSIGN_OR_RETURN(const std::optional<NormsBlock> norms,
                        read_norms(*found.inverted, found.field_id));
  return Bm25TermScoring(idf, avgdl, norms,
                         found.inverted->uniform_norm(found.field_id));
}

}  // namespace

TermWeight::TermWeight(std::string field, std::string term, uint64_t doc_count,
                       uint64_t doc_freq, float avgdl, bool filter_mode)
    : TermWeight(std::move(field), std::move(term), doc_count, TermStatistics{doc_freq, {}},
                 avgdl, filter_mode) {}

TermWeight::TermWeight(std::string field, std::string term, uint64_t doc_count,
                       TermStatistics statistics, float avgdl, bool filter_mode)
    : field_(std::move(field)),
      term_(std::move(term)),
      doc_count_(doc_count),
      doc_freq_(statistics.doc_freq),
      idf_(bm25_idf(doc_count, statistics.doc_freq)),
      statistics_(std::move(statistics)),
      avgdl_(avgdl),
      filter_mode_(filter_mode) {}

std::unique_ptr<TermWeight> TermWeight::create(const SearchSnapshot& snapshot, std::string field,
                                               std::string term, bool filter_mode) {
  const float avgdl = snapshot.average_length(field);
  // Filter mode scores every match 1.0 and needs no frequency: its scorers look the term up
  // in each segment themselves.
  TermStatistics statistics;
  if (!filter_mode) statistics = snapshot.term_statistics(field, term);
  return std::make_unique<TermWeight>(std::move(field), std::move(term), snapshot.doc_count,
                                      std::move(statistics), avgdl, filter_mode);
}

Result<std::optional<ScoredTermPostings>> TermWeight::postings(const SegmentReader& segment) const {
  KESA_ASSIGN_OR_RETURN(std::optional<SegmentTerm> found,
                        find_segment_term(segment, field_, term_, statistics_));
  if (!found) return std::optional<ScoredTermPostings>();
  std::optional<Bm25TermScoring> scoring;
  if (!filter_mode_) {
    KESA_ASSIGN_OR_RETURN(Bm25TermScoring term, term_scoring(*found, idf_, avgdl_));
    scoring.emplace(std::move(term));
  }
  return std::optional<ScoredTermPostings>(
      ScoredTermPostings{std::move(found->cursor), found->doc_freq, std::move(scoring)});
}

Result<std::unique_ptr<ScorerSupplier>> TermWeight::scorer(const SegmentReader& segment) const {
  KESA_ASSIGN_OR_RETURN(std::optional<SegmentTerm> found,
                        find_segment_term(segment, field_, term_, statistics_));
  if (!found) return std::unique_ptr<ScorerSupplier>();
  DocPostingCursor* cursor = &found->cursor;

  std::unique_ptr<Scorer> scorer;
  if (filter_mode_) {
    scorer = std::make_unique<DocTermScorer>(std::move(*cursor), std::nullopt);
  } else {
    KESA_ASSIGN_OR_RETURN(Bm25TermScoring scoring, term_scoring(*found, idf_, avgdl_));
    if (BlockPostingCursor* block = cursor->block()) {
      scorer = std::make_unique<BlockTermScorer>(std::move(*block), std::move(scoring));
    } else if (cursor->positional()->skip_index() != nullptr) {
      scorer = std::make_unique<PositionalTermScorer>(std::move(*cursor->positional()),
                                                      std::move(scoring));
    } else {
      scorer = std::make_unique<DocTermScorer>(std::move(*cursor), std::move(scoring));
    }
  }
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<ReadyScorerSupplier>(std::move(scorer), found->doc_freq));
}

Result<std::optional<uint64_t>> TermWeight::collect_all(const SegmentReader& segment,
                                                        SegmentCollector& collector,
                                                        uint32_t /*segment_ordinal*/) const {
  KESA_ASSIGN_OR_RETURN(std::optional<SegmentTerm> found,
                        find_segment_term(segment, field_, term_, statistics_));
  if (!found) return std::optional<uint64_t>(0);
  DocPostingCursor* cursor = &found->cursor;

  // Postings are decoded, scored and collected a run at a time, so the per-document work is a
  // tight loop with one collector call per run.
  constexpr size_t kRun = 128;
  uint32_t docs[kRun];
  uint32_t freqs[kRun];
  float scores[kRun];
  uint64_t count = 0;
  if (filter_mode_) {
    std::fill(scores, scores + kRun, 1.0f);
    for (size_t n; (n = cursor->next_batch(docs, freqs, kRun)) > 0;) {
      collector.collect_batch(docs, scores, n);
      count += n;
    }
  } else {
    KESA_ASSIGN_OR_RETURN(const Bm25TermScoring scoring,
                          term_scoring(*found, idf_, avgdl_));
    // No document of the segment can beat a threshold at or above the list's bound (which
    // carries a slack over every real score): the segment is passed over, its count unknown.
    const float threshold = collector.min_competitive_score();
    if (threshold > 0 && scoring.unbounded_bound() <= threshold) {
      collector.note_pruned();
      return std::optional<uint64_t>(0);
    }
    // Block by block, passing over those whose bound cannot beat the collector's threshold
    // (then the count is only a lower bound).
    const auto collect_blocks = [&](uint32_t block_count, auto&& bound, auto&& take) {
      bool pruned = false;
      for (uint32_t b = 0; b < block_count; ++b) {
        const float threshold = collector.min_competitive_score();
        if (threshold > 0 && bound(b) <= threshold) {
          pruned = true;
          continue;
        }
        const size_t n = take(b);
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i) scores[i] = scoring.score(docs[i], freqs[i]);
        collector.collect_batch(docs, scores, n);
        count += n;
      }
      if (pruned) collector.note_pruned();
    };
    PositionalPostingCursor* positional = cursor->positional();
    if (BlockPostingCursor* block = cursor->block()) {
      // The stored skip entries bound each block.
      const std::optional<float> tf1 = scoring.uniform_tf1_score();
      collect_blocks(
          block->block_count(),
          [&](uint32_t b) {
            const uint32_t max_freq = block->block_max_freq(b);
            return max_freq <= 1 && tf1 ? *tf1 : scoring.freq_bound(max_freq);
          },
          [&](uint32_t b) { return block->take_block(b, docs, freqs); });
    } else if (const PositionalSkipIndex* skip = positional->skip_index()) {
      // The in-memory skip index bounds each block of the positional list.
      collect_blocks(
          skip->block_count(),
          [&](uint32_t b) {
            return scoring.block_bound(skip->entry(b).max_freq, skip->entry(b).min_length);
          },
          [&](uint32_t b) {
            positional->seek_block(b);
            return positional->next_batch(docs, freqs, kRun);
          });
    } else {
      for (size_t n; (n = cursor->next_batch(docs, freqs, kRun)) > 0;) {
        for (size_t i = 0; i < n; ++i) scores[i] = scoring.score(docs[i], freqs[i]);
        collector.collect_batch(docs, scores, n);
        count += n;
      }
    }
  }
  KESA_TRY(cursor->status());
  return std::optional<uint64_t>(count);
}

Explanation TermWeight::explain(const SegmentReader& segment, uint32_t doc) const {
  // In filter mode every match scores 1.0: the generic explanation reports exactly that.
  if (filter_mode_) return Weight::explain(segment, doc);
  Explanation explanation;
  if (!segment.field_id(field_)) {
    explanation.description = "no field '" + field_ + "' in segment";
    return explanation;
  }
  Result<std::optional<SegmentTerm>> found = find_segment_term(segment, field_, term_, statistics_);
  if (found.ok() && !*found) {
    explanation.description = "term '" + term_ + "' not found in field '" + field_ + "'";
    return explanation;
  }
  // The value comes from the scorers' own BM25 state, so an explanation cannot drift from the
  // score it explains.
  Result<Bm25TermScoring> scoring = found.ok() ? term_scoring(**found, idf_, avgdl_)
                                                : Result<Bm25TermScoring>(found.error());
  Result<std::optional<NormsBlock>> norms =
      found.ok() ? read_norms(*(*found)->inverted, (*found)->field_id)
                 : Result<std::optional<NormsBlock>>(found.error());
  if (!scoring.ok() || !norms.ok()) {
    explanation.description = "term '" + term_ + "' not found";
    return explanation;
  }
  DocPostingCursor& postings = (*found)->cursor;
  if (postings.advance(doc) != doc || postings.freq() == 0) {
    explanation.description =
        "doc " + std::to_string(doc) + " does not contain term '" + term_ + "'";
    return explanation;
  }
  const uint32_t freq = postings.freq();
  // A segment without norms for the field scores its documents as of average length.
  const float dl = *norms ? norm_length((*norms)->norm(doc)) : avgdl_;
  explanation.value = scoring->score(doc, freq);
  explanation.description = "score(freq=" + std::to_string(freq) + ") = idf * tf_norm, term=" +
                            term_ + ", field=" + field_;
  explanation.details.push_back(
      {scoring->idf(),
       "idf(docFreq=" + std::to_string(doc_freq_) + ", docCount=" +
           std::to_string(doc_count_) + ")",
       {}});
  explanation.details.push_back({static_cast<float>(freq),
                                 "tf(freq=" + std::to_string(freq) + " in doc " +
                                     std::to_string(doc) + ")",
                                 {}});
  explanation.details.push_back({dl, "dl(fieldLength=" + format_float32(dl) + ")", {}});
  explanation.details.push_back(
      {avgdl_,
       "avgdl(avgFieldLength=" + format_float32(avgdl_, FloatFormat::kOneDecimal) + ")",
       {}});
  return explanation;
}

}  // namespace kesa
