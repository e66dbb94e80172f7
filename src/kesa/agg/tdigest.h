// t-digest for the "percentiles" aggregation: a sorted list of centroids (mean, weight) that
// summarises a distribution with small centroids near the extremes and larger ones in the
// middle. Values are buffered and merged into the centroids in batches of at least 2048 and
// 5 x compression (a radix sort of the batch, then one merging pass). A centroid's size is
// bounded by the k1 scale function k(q) = compression / (2 pi) * asin(2q - 1): it spans at most
// one unit of k, so a digest holds at most about compression / 2 centroids whatever the number
// of values, and a centroid at rank q holds at most 2 pi sqrt(q (1 - q)) / compression of the
// values, which bounds the rank error of a quantile.
// A compression of 0 or less (or NaN) keeps every value as its own centroid: exact, and as
// large as the data. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kesa {

class TDigest {
 public:
  struct Centroid {
    double mean;
    double weight;
  };

  explicit TDigest(double compression);
  // A compressed digest holding `centroids` (ascending means, positive weights): one that
  // came from another process as a partial.
  static TDigest of_centroids(double compression, std::vector<Centroid> centroids);

  // NaN is not a value: the caller leaves it out.
  void add(double value) {
    buffer_.push_back(value);
    if (buffer_.size() > buffer_limit_) compress();
  }
  // Adds every value of `other` (whose buffer must be empty: compressed).
  void merge(const TDigest& other);
  // Merges the buffered values into the centroids.
  void compress();

  double total_weight() const { return total_weight_; }
  // After compress: the centroids in ascending mean order.
  const std::vector<Centroid>& centroids() const { return centroids_; }
  // The value at `percent` (0 to 100) of the compressed digest: interpolated between the means
  // of the centroids around the target rank; 0 for an empty digest. Percents outside 0..100
  // fall to the first or last centroid.
  double quantile(double percent) const;

 private:
  // Rebuilds the centroids from two mean-ordered runs (the current centroids and `incoming`),
  // merging neighbours as the scale function allows. `incoming_values` holds weight-1 values.
  void rebuild(const Centroid* incoming, size_t incoming_size, const double* incoming_values,
               size_t values_size);

  double compression_;
  bool exact_;
  size_t buffer_limit_;
  double total_weight_ = 0;
  std::vector<Centroid> centroids_;
  std::vector<double> buffer_;
  std::vector<Centroid> scratch_;
  std::vector<uint64_t> keys_;  // sort space
  std::vector<uint64_t> key_scratch_;
};

}  // namespace kesa
