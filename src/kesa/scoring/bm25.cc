#include "kesa/scoring/bm25.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kesa {
namespace {

// Block and list bounds are computed with a different operation order than the scores they
// bound, so a bound could fall an ulp short of a real score; pruning on such a bound would drop a
// document that belongs in the hits. The slack also covers the rounding of summed bounds.
constexpr float kBoundSlack = 1.0f + 1.0f / 4096;

}  // namespace

float bm25_idf(uint64_t doc_count, uint64_t doc_freq) {
  const double n = static_cast<double>(doc_freq);
  const double total = static_cast<double>(doc_count);
  return static_cast<float>(std::log((total - n + 0.5) / (n + 0.5) + 1.0));
}

float bm25_length_norm(float length, float avgdl) {
  if (!(avgdl > 0) || !std::isfinite(avgdl)) return kBm25K1;
  return kBm25K1 * (kBm25OneMinusB + kBm25B * length / avgdl);
}

NormCache build_norm_cache(float avgdl) {
  NormCache cache;
  for (int b = 0; b < 256; ++b) {
    cache[b] = bm25_length_norm(norm_length(static_cast<uint8_t>(b)), avgdl);
  }
  return cache;
}

std::shared_ptr<const NormCache> shared_norm_cache(float avgdl) {
  struct Entry {
    float avgdl = 0;
    std::shared_ptr<const NormCache> cache;
  };
  constexpr size_t kKept = 8;
  thread_local std::array<Entry, kKept> kept;
  thread_local size_t next_slot = 0;
  for (const Entry& entry : kept) {
    // Compared by bits, so that a NaN average finds its table too.
    if (entry.cache && std::memcmp(&entry.avgdl, &avgdl, sizeof avgdl) == 0) return entry.cache;
  }
  Entry& slot = kept[next_slot];
  next_slot = (next_slot + 1) % kKept;
  slot.avgdl = avgdl;
  slot.cache = std::make_shared<const NormCache>(build_norm_cache(avgdl));
  return slot.cache;
}

Bm25TermScoring::Bm25TermScoring(float idf, float avgdl, std::optional<NormsBlock> norms)
    : Bm25TermScoring(idf, avgdl, norms, norms ? uniform_norm_byte(norms->norms) : 0) {}

Bm25TermScoring::Bm25TermScoring(float idf, float avgdl, std::optional<NormsBlock> norms,
                                 int uniform_byte)
    : idf_(idf), avgdl_(avgdl) {
  // Documents of a field with postings are at least one token long.
  bound_norm_ = bm25_length_norm(1.0f, avgdl);
  if (!norms) {
    avgdl_ = 0;
    // Without norms every document counts as of average length: the table of no average holds
    // k1 for every byte.
    norm_cache_ = shared_norm_cache(0.0f);
    bound_norm_ = std::min(bound_norm_, kBm25K1);
    // The same expression score() evaluates for a frequency of 1 on any document.
    const float f = 1.0f;
    tf1_score_ = f * kBm25K1Plus1 * idf_ / ((*norm_cache_)[0] + f);
    return;
  }
  norm_cache_ = shared_norm_cache(avgdl);
  norms_ = *norms;
  const uint8_t uniform = uniform_byte > 0 ? static_cast<uint8_t>(uniform_byte) : 0;
  const bool mixed = uniform_byte < 0;
  if (uniform != 0 && !mixed) {
    // The same expression, to the bit, that score() evaluates for a frequency of 1 on a
    // document of that length, so a document scores alike whether or not its segment happens
    // to be uniform (a segment of one document always is).
    const float f = 1.0f;
    tf1_score_ = f * kBm25K1Plus1 * idf_ / ((*norm_cache_)[uniform] + f);
  }
}

float Bm25TermScoring::freq_bound(uint32_t max_freq) const {
  const float f = static_cast<float>(max_freq);
  return idf_ * (f * kBm25K1Plus1 / (bound_norm_ + f)) * kBoundSlack;
}

float Bm25TermScoring::block_bound(uint32_t max_freq, uint32_t min_length) const {
  // Documents holding the term once score alike when tf1_score_ is known: no slack needed.
  if (max_freq <= 1 && tf1_score_) return *tf1_score_;
  // The length norm grows with the length (or is k1 for every length without an average), so
  // the block's shortest field gives its largest score for every frequency.
  const float norm = bm25_length_norm(static_cast<float>(min_length), avgdl_);
  const float f = static_cast<float>(max_freq);
  return idf_ * (f * kBm25K1Plus1 / (norm + f)) * kBoundSlack;
}

float Bm25TermScoring::unbounded_bound() const { return idf_ * kBm25K1Plus1 * kBoundSlack; }

}  // namespace kesa
