// Helpers for the scoring tests: a snapshot over in-memory segments (built with test_support.h)
// with given statistics, an independent BM25 (the plain formulas, not the engine's code), and a
// top-k collector that can hand out a competitive threshold.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/scoring/search_snapshot.h"
#include "kesa/scoring/weight.h"
#include "kesa/segment/reader.h"
#include "test_support.h"

namespace kesa::scoring_testing {

// A snapshot with the given segments and statistics.
inline SearchSnapshot make_snapshot(std::vector<std::shared_ptr<SegmentReader>> segments,
                                    std::vector<std::pair<std::string, float>> averages) {
  SearchSnapshot snapshot;
  for (const auto& segment : segments) snapshot.doc_count += segment->doc_count();
  snapshot.segments = std::move(segments);
  for (auto& [field, average] : averages) snapshot.avg_field_length[field] = average;
  return snapshot;
}

// BM25 written out: idf in doubles narrowed, everything else in floats.
inline float plain_idf(double doc_count, double doc_freq) {
  return static_cast<float>(std::log((doc_count - doc_freq + 0.5) / (doc_freq + 0.5) + 1.0));
}
inline float plain_score(float idf, float freq, float length, float avgdl) {
  const float norm = 1.2f * (0.25f + 0.75f * length / avgdl);
  return freq * 2.2f * idf / (norm + freq);
}
// The frequency-1 score of a segment whose documents all have the same length.
inline float plain_uniform_tf1(float idf, float length, float avgdl) {
  const float norm = 1.2f * (0.25f + 0.75f * length / avgdl);
  return 2.2f / (norm + 1.0f) * idf;
}

struct Hit {
  uint32_t doc;
  float score;
};

// The k best hits: an equal score never displaces a held hit; among equal lowest scores the
// lowest document goes first. With pruning on, a full heap hands out its lowest score.
class TopK final : public SegmentCollector {
 public:
  TopK(size_t k, bool pruning) : k_(k), pruning_(pruning) {}

  void collect(uint32_t doc, float score) override {
    ++count_;
    if (hits_.size() < k_) {
      hits_.push_back({doc, score});
      return;
    }
    if (k_ == 0) return;
    auto root = std::min_element(hits_.begin(), hits_.end(), worse);
    if (score > root->score) *root = Hit{doc, score};
  }
  float min_competitive_score() const override {
    if (!pruning_ || k_ == 0 || hits_.size() < k_) return 0;
    return std::min_element(hits_.begin(), hits_.end(), worse)->score;
  }
  void note_pruned() override { pruned_ = true; }

  // Score descending, then document ascending.
  std::vector<Hit> sorted() const {
    std::vector<Hit> hits = hits_;
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      return a.score != b.score ? a.score > b.score : a.doc < b.doc;
    });
    return hits;
  }
  uint64_t count() const { return count_; }
  bool pruned() const { return pruned_; }

 private:
  static bool worse(const Hit& a, const Hit& b) {
    return a.score != b.score ? a.score < b.score : a.doc < b.doc;
  }

  size_t k_;
  bool pruning_;
  std::vector<Hit> hits_;
  uint64_t count_ = 0;
  bool pruned_ = false;
};

// Runs a scorer into the collector the way the plain search loop does: with pruning, the
// collector's threshold is passed on whenever it rises.
inline uint64_t drain(Scorer& scorer, TopK& top) {
  uint64_t produced = 0;
  float given = 0;
  for (uint32_t doc = scorer.doc(); doc != NO_MORE_DOCS; doc = scorer.next()) {
    top.collect(doc, scorer.score());
    ++produced;
    const float threshold = top.min_competitive_score();
    if (threshold > given) {
      given = threshold;
      scorer.set_min_competitive_score(threshold);
    }
  }
  EXPECT_TRUE(scorer.status().ok());
  return produced;
}

// The weight's supplier for the segment (null when it cannot match); fails the test on errors.
inline std::unique_ptr<ScorerSupplier> supplier_of(const Weight& weight, const SegmentReader& segment) {
  auto supplier = weight.scorer(segment);
  EXPECT_TRUE(supplier.ok());
  if (!supplier.ok()) return nullptr;
  return std::move(supplier).value();
}

// Every (doc, score) a weight's scorer produces in a segment.
inline std::vector<Hit> all_hits(const Weight& weight, const SegmentReader& segment) {
  std::vector<Hit> hits;
  auto supplier = weight.scorer(segment);
  EXPECT_TRUE(supplier.ok());
  if (!supplier.ok() || !*supplier) return hits;
  std::unique_ptr<Scorer> scorer = (*supplier)->get();
  for (uint32_t doc = scorer->doc(); doc != NO_MORE_DOCS; doc = scorer->next()) {
    hits.push_back({doc, scorer->score()});
  }
  EXPECT_TRUE(scorer->status().ok());
  return hits;
}

}  // namespace kesa::scoring_testing
