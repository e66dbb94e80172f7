#include "kesa/scoring/term_conjunction.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "kesa/segment/skip_index.h"

namespace kesa {
namespace {

// An upper bound of the term's score on its documents in [first, last], from the block data of
// its list (the stored skip entries, or the in-memory skip index of a positional list), without
// moving the cursor; the list's bound where it has none. A term without scoring adds 1.
float window_bound(const ScoredTermPostings& term, uint32_t first, uint32_t last) {
  if (!term.scoring) return 1.0f;
  const Bm25TermScoring& scoring = *term.scoring;
  const DocPostingCursor& cursor = term.cursor;
  if (const BlockPostingCursor* block = cursor.block()) {
    const uint32_t count = block->block_count();
    uint32_t max_freq = 0;
    for (uint32_t b = block->find_block(first); b < count; ++b) {
      max_freq = std::max(max_freq, block->block_max_freq(b));
      if (block->block_last_doc(b) >= last) break;
    }
    return scoring.freq_bound(max_freq);
  }
  const PositionalPostingCursor* positional = cursor.positional();
  const PositionalSkipIndex* skip = positional->skip_index();
  if (skip == nullptr) return scoring.unbounded_bound();
  float bound = 0;
  for (uint32_t b = skip->find_block(first, positional->current_block());
       b < skip->block_count(); ++b) {
    const PositionalSkipEntry& entry = skip->entry(b);
    bound = std::max(bound, scoring.block_bound(entry.max_freq, entry.min_length));
    if (entry.last_doc >= last) break;
  }
  return bound;
}

}  // namespace

Result<uint64_t> collect_term_conjunction(std::vector<ScoredTermPostings>& terms,
                                          SegmentCollector& collector) {
  constexpr size_t kRun = 128;
  constexpr float kSumMargin = 1.0f + 1.0f / 4096;
  const size_t m = terms.size();
  // Matching order: the rarest list leads, then the others from rarest up, so that most
  // candidates are dropped by the cheapest checks.
  std::vector<size_t> order(m);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return terms[a].doc_freq < terms[b].doc_freq; });

  std::array<uint32_t, kRun> docs;
  std::array<uint8_t, kRun> present;
  std::array<float, kRun> scores;
  std::vector<std::array<uint32_t, kRun>> freqs(m);  // per term, aligned with docs
  uint64_t count = 0;
  bool more = true;
  bool pruned = false;
  while (more) {
    const size_t lead = order[0];
    size_t alive = terms[lead].cursor.next_batch(docs.data(), freqs[lead].data(), kRun);
    if (alive == 0) break;
    // A run whose documents cannot beat the collector's threshold whatever they hold is passed
    // over before the other lists are matched (the count is then only a lower bound). The sum
    // of the bounds gets a margin for the rounding of the summed scores.
    if (const float threshold = collector.min_competitive_score(); threshold > 0) {
      float bound = 0;
      for (const ScoredTermPostings& term : terms) {
        bound += window_bound(term, docs[0], docs[alive - 1]);
      }
      if (bound * kSumMargin <= threshold) {
        pruned = true;
        continue;
      }
    }
    for (size_t k = 1; k < m && alive > 0; ++k) {
      const size_t term = order[k];
      // An exhausted list ends the conjunction after this run.
      if (!terms[term].cursor.match_batch(docs.data(), alive, freqs[term].data(),
                                          present.data())) {
        more = false;
      }
      size_t kept = 0;
      for (size_t j = 0; j < alive; ++j) {
        if (!present[j]) continue;
        docs[kept] = docs[j];
        for (size_t c = 0; c <= k; ++c) freqs[order[c]][kept] = freqs[order[c]][j];
        ++kept;
      }
      alive = kept;
    }
    for (size_t j = 0; j < alive; ++j) {
      float sum = 0;
      for (size_t t = 0; t < m; ++t) sum += terms[t].score(docs[j], freqs[t][j]);
      scores[j] = sum;
    }
    if (alive > 0) collector.collect_batch(docs.data(), scores.data(), alive);
    count += alive;
  }
  for (const ScoredTermPostings& term : terms) KESA_TRY(term.cursor.status());
  if (pruned) collector.note_pruned();
  return count;
}

}  // namespace kesa
