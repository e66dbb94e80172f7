#include "kesa/agg/hll.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace kesa {

uint8_t hll_precision(uint32_t precision_threshold) {
  const double bits = std::ceil(std::log2(static_cast<double>(precision_threshold) * 1.5));
  const double p = bits > 0 ? bits : 0;  // also for a threshold of 0 (log2 gives -inf)
  return static_cast<uint8_t>(std::clamp(p, 4.0, 18.0));
}

uint64_t hll_hash_number(double value) {
  if (value == 0) value = 0;  // -0 and 0 are one value
  uint64_t x = std::rotr(std::bit_cast<uint64_t>(value), 32) ^ 0xc73ab174c5ecd5a2ull;
  x = x ^ std::rotr(x, 15) ^ std::rotr(x, 40);
  x *= 0x9fb21c651e98df25ull;
  x ^= (x >> 35) + 8;
  x *= 0x9fb21c651e98df25ull;
  return x ^ (x >> 28);
}

uint64_t hll_hash_bytes(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

uint64_t hll_estimate(std::span<const uint8_t> registers) {
  const double m = static_cast<double>(registers.size());
  double z = 0;
  size_t zeros = 0;
  for (uint8_t r : registers) {
    z += std::ldexp(1.0, -static_cast<int>(r));
    zeros += r == 0;
  }
  double alpha;
  switch (registers.size()) {
    case 16:
      alpha = 0.673;
      break;
    case 32:
      alpha = 0.697;
      break;
    case 64:
      alpha = 0.709;
      break;
    default:
      alpha = 0.7213 / (1 + 1.079 / m);
  }
  double estimate = alpha * m * m / z;
  if (estimate <= 2.5 * m && zeros > 0) estimate = m * std::log(m / static_cast<double>(zeros));
  return static_cast<uint64_t>(std::round(estimate));
}

void HllSketch::add(uint64_t hash, uint8_t p) {
  if (!registers_.empty()) {
    hll_add(registers_.data(), p, hash);
    return;
  }
  const uint64_t index = hash & ((uint64_t{1} << p) - 1);
  sparse_.push_back(static_cast<uint32_t>(index << 8 | hll_rank(hash, p)));
  // A pair takes 4 bytes, a register 1: past an eighth of the registers, compact, and when
  // the distinct registers still fill half of that, switch to the registers.
  const size_t limit = std::max<size_t>(8, (size_t{1} << p) / 8);
  if (sparse_.size() >= limit) {
    compact();
    if (sparse_.size() >= limit / 2) {
      std::vector<uint8_t> registers(size_t{1} << p, 0);
      merge_into(registers);
      registers_ = std::move(registers);
      sparse_ = {};
    }
  }
}

void HllSketch::compact() {
  // Sorted, the largest rank of a register comes last among its pairs; keep that one.
  std::sort(sparse_.begin(), sparse_.end());
  size_t out = 0;
  for (size_t i = 0; i < sparse_.size(); ++i) {
    if (i + 1 < sparse_.size() && (sparse_[i + 1] >> 8) == (sparse_[i] >> 8)) continue;
    sparse_[out++] = sparse_[i];
  }
  sparse_.resize(out);
}

void HllSketch::merge_into(std::span<uint8_t> registers) const {
  if (!registers_.empty()) {
    const size_t n = std::min(registers.size(), registers_.size());
    for (size_t i = 0; i < n; ++i) registers[i] = std::max(registers[i], registers_[i]);
    return;
  }
  for (uint32_t pair : sparse_) {
    const uint32_t index = pair >> 8;
    const auto rank = static_cast<uint8_t>(pair & 0xFF);
    if (index < registers.size() && rank > registers[index]) registers[index] = rank;
  }
}

}  // namespace kesa
