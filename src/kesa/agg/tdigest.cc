#include "kesa/agg/tdigest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace kesa {

namespace {

// Sorts doubles ascending by a least-significant-byte-first radix sort of their bits mapped to
// unsigned order (negative values reversed below the positive ones); a pass whose byte all
// values share is left out. Linear in the count, without the mispredicted branches of a
// comparison sort.
void radix_sort(std::vector<double>& values, std::vector<uint64_t>& keys,
                std::vector<uint64_t>& scratch) {
  const size_t n = values.size();
  keys.resize(n);
  scratch.resize(n);
  size_t counts[8][256] = {};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t bits = std::bit_cast<uint64_t>(values[i]);
    const uint64_t key = bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
    keys[i] = key;
    for (int b = 0; b < 8; ++b) ++counts[b][(key >> (8 * b)) & 0xFF];
  }
  uint64_t* from = keys.data();
  uint64_t* to = scratch.data();
  for (int b = 0; b < 8; ++b) {
    size_t* count = counts[b];
    if (count[(from[0] >> (8 * b)) & 0xFF] == n) continue;
    size_t offset = 0;
    for (int d = 0; d < 256; ++d) {
      const size_t c = count[d];
      count[d] = offset;
      offset += c;
    }
    for (size_t i = 0; i < n; ++i) to[count[(from[i] >> (8 * b)) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = from[i];
    values[i] = std::bit_cast<double>(key >> 63 ? key & ~(uint64_t{1} << 63) : ~key);
  }
}

}  // namespace

TDigest::TDigest(double compression)
    : compression_(compression),
      exact_(!(compression > 0) || !std::isfinite(compression)),
      // Batches of at least 5 x compression values (and at least 2048, so that sorting a batch
      // costs little per value); an exact digest sorts once, when asked.
      buffer_limit_(exact_ ? SIZE_MAX
                           : std::max<size_t>(2048, static_cast<size_t>(std::min(
                                                        5 * compression, 1e9)))) {}

void TDigest::compress() {
  if (buffer_.empty()) return;
  if (buffer_.size() < 64) {
    std::sort(buffer_.begin(), buffer_.end());
  } else {
    radix_sort(buffer_, keys_, key_scratch_);
  }
  total_weight_ += static_cast<double>(buffer_.size());
  rebuild(nullptr, 0, buffer_.data(), buffer_.size());
  buffer_.clear();
}

TDigest TDigest::of_centroids(double compression, std::vector<Centroid> centroids) {
  TDigest digest(compression);
  for (const Centroid& c : centroids) digest.total_weight_ += c.weight;
  digest.centroids_ = std::move(centroids);
  return digest;
}

void TDigest::merge(const TDigest& other) {
  compress();
  if (other.centroids_.empty()) return;
  total_weight_ += other.total_weight_;
  rebuild(other.centroids_.data(), other.centroids_.size(), nullptr, 0);
}

void TDigest::rebuild(const Centroid* incoming, size_t incoming_size,
                      const double* incoming_values, size_t values_size) {
  scratch_.clear();
  const double total = total_weight_;
  const double scale = compression_ / (2 * std::numbers::pi);
  const auto k = [&](double q) { return scale * std::asin(2 * std::clamp(q, 0.0, 1.0) - 1); };
  // The cumulative weight up to which a centroid that starts at `before` may grow: one unit of
  // k further.
  const auto limit_after = [&](double before) {
    const double next = k(before / total) + 1;
    if (next >= scale * std::numbers::pi / 2) return total;
    return total * (std::sin(next / scale) + 1) / 2;
  };

  size_t a = 0;
  size_t b = 0;
  size_t v = 0;
  const size_t own = centroids_.size();
  // The next centroid in mean order from the three sorted runs (own centroids first on ties).
  const auto next = [&](Centroid& out) {
    const Centroid* pick = nullptr;
    if (a < own) pick = &centroids_[a];
    if (b < incoming_size && (pick == nullptr || incoming[b].mean < pick->mean)) {
      pick = &incoming[b];
    }
    if (v < values_size && (pick == nullptr || incoming_values[v] < pick->mean)) {
      out = Centroid{incoming_values[v++], 1};
      return true;
    }
    if (pick == nullptr) return false;
    out = *pick;
    if (pick == &incoming[b]) {
      ++b;
    } else {
      ++a;
    }
    return true;
  };

  Centroid current;
  if (!next(current)) return;
  double before = 0;  // weight of the centroids emitted so far
  double limit = exact_ ? 0 : limit_after(0);
  for (Centroid item; next(item);) {
    if (!exact_ && before + current.weight + item.weight <= limit) {
      const double weight = current.weight + item.weight;
      current.mean += (item.mean - current.mean) * item.weight / weight;
      current.weight = weight;
    } else {
      scratch_.push_back(current);
      before += current.weight;
      if (!exact_) limit = limit_after(before);
      current = item;
    }
  }
  scratch_.push_back(current);
  centroids_.swap(scratch_);
}

double TDigest::quantile(double percent) const {
  const size_t n = centroids_.size();
  if (n == 0) return 0;
  if (n == 1) return centroids_[0].mean;
  const double target = total_weight_ * (percent / 100);
  double before = 0;
  for (size_t i = 0; i < n; ++i) {
    const Centroid& c = centroids_[i];
    const double after = before + c.weight;
    if (target <= after) {
      if (i == 0) return c.mean;
      const double f = c.weight > 0 ? (target - before) / c.weight : 0;
      const Centroid& previous = centroids_[i - 1];
      return previous.mean + f * (c.mean - previous.mean);
    }
    before = after;
  }
  return centroids_.back().mean;
}

}  // namespace kesa
