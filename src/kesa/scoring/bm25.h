// BM25 arithmetic shared by the term scorers, the term weight's bulk path and its explanation:
// the idf, the 256-entry table that turns a norm byte into the length-normalised k1 term, and
// the per-segment scoring state of one term. All per-document arithmetic is 32-bit float, in a
// fixed operation order, so every path that scores a document gets the same bits.
// Bm25TermScoring is a small value owned by one scorer or one collect_all call; it shares the
// norm table of its average length, which each thread builds once (256 divisions) and keeps for
// the few averages it met last.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kesa/segment/norms.h"

namespace kesa {

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25K1Plus1 = 2.2f;
inline constexpr float kBm25B = 0.75f;
inline constexpr float kBm25OneMinusB = 0.25f;

// ln((N - n + 0.5) / (n + 0.5) + 1), computed in 64 bits and narrowed.
float bm25_idf(uint64_t doc_count, uint64_t doc_freq);

// The decoded field length of a norm byte, as a float.
inline float norm_length(uint8_t byte) { return static_cast<float>(decode_norm(byte)); }

// k1 x (1 - b + b x L / avgdl) for a field length L. Without a usable average (no norms
// anywhere, so avgdl is 0) every length counts as average: the result is k1, never NaN.
float bm25_length_norm(float length, float avgdl);

// The length norm of every norm byte.
using NormCache = std::array<float, 256>;
NormCache build_norm_cache(float avgdl);
// The table of an average length, shared: a thread builds it once and reuses it while it is
// among the last few averages that thread asked for.
std::shared_ptr<const NormCache> shared_norm_cache(float avgdl);

// Scoring state of one term in one segment.
class Bm25TermScoring {
 public:
  // `norms` is the field's parsed norms block, or nullopt when the segment has none for the
  // field: then every document is scored as one of average length.
  Bm25TermScoring(float idf, float avgdl, std::optional<NormsBlock> norms);
  // The same with the norms' uniform_norm_byte already known (it saves a scan of the norms).
  Bm25TermScoring(float idf, float avgdl, std::optional<NormsBlock> norms, int uniform_byte);

  float idf() const { return idf_; }

  // The score of a document holding the term `freq` times.
  float score(uint32_t doc, uint32_t freq) const {
    if (freq == 1 && tf1_score_) return *tf1_score_;
    const float f = static_cast<float>(freq);
    return f * kBm25K1Plus1 * idf_ / ((*norm_cache_)[norms_.norm(doc)] + f);
  }

  // An upper bound of the score of any document holding the term at most `max_freq` times.
  float freq_bound(uint32_t max_freq) const;
  // The exact score of every document holding the term once, when all such documents score
  // alike (every length the same, or no norms): a bound without slack for blocks whose
  // max_freq is 1, so that a threshold equal to it passes them over.
  std::optional<float> uniform_tf1_score() const { return tf1_score_; }
  // An upper bound of the score of any document holding the term at most `max_freq` times in
  // a field at least `min_length` tokens long (a block of a positional list's skip index).
  float block_bound(uint32_t max_freq, uint32_t min_length) const;
  // The limit of the score for an unbounded frequency.
  float unbounded_bound() const;

 private:
  float idf_;
  NormsBlock norms_;
  std::shared_ptr<const NormCache> norm_cache_;
  std::optional<float> tf1_score_;
  float bound_norm_;  // the smallest length norm a matching document can have
  float avgdl_;       // of the norm table; 0 when the field has no norms in this segment
};

}  // namespace kesa
