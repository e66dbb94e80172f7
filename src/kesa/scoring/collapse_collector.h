// CollapseCollector: the best-scoring hit of each distinct value of one field. A key is absent,
// a 64-bit pattern (integers as themselves, floats as their IEEE 754 bits, one shared key space)
// or a string; a hit replaces its group's hit only with a strictly greater score, so the first
// stored hit survives ties. Memory grows with the number of distinct keys. One owner; not
// thread-safe; not copyable (groups refer to the map's own key strings).
//
// CollapseSegmentCollector forms each document's key from one segment's column and counts every
// document it receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/scoring/hit.h"
#include "kesa/scoring/weight.h"
#include "kesa/segment/columnar.h"

namespace kesa {

// A collapse key as read from a column: absent, a 64-bit pattern, or a string borrowed from the
// segment.
using CollapseKeyView = std::variant<std::monostate, uint64_t, std::string_view>;

class CollapseCollector {
 public:
  CollapseCollector() = default;
  CollapseCollector(const CollapseCollector&) = delete;
  CollapseCollector& operator=(const CollapseCollector&) = delete;
  CollapseCollector(CollapseCollector&&) = default;
  CollapseCollector& operator=(CollapseCollector&&) = default;

  void offer(const CollapseKeyView& key, const ScoredHit& hit);
  // Folds `other`'s groups in, in the order they were first seen there, under the same rule.
  void merge_from(const CollapseCollector& other);

  size_t group_count() const { return groups_.size(); }
  // The groups' hits by score descending, then document number ascending (then first seen),
  // keeping the first k.
  std::vector<ScoredHit> into_sorted(uint64_t k) &&;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Group {
    ScoredHit hit;
    uint8_t kind = 0;  // the CollapseKeyView alternative
    uint64_t bits = 0;
    const std::string* text = nullptr;  // a key of strings_ (node keys never move)
  };

  void offer_to_group(uint32_t index, const ScoredHit& hit);

  std::vector<Group> groups_;  // first-seen order
  std::optional<uint32_t> absent_;
  std::unordered_map<uint64_t, uint32_t> numbers_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> strings_;
};

class CollapseSegmentCollector final : public SegmentCollector {
 public:
  // Resolves `field`'s column in `segment` (none: every document has the absent key); errors are
  // corrupt column bytes. Borrows both.
  static Result<CollapseSegmentCollector> create(CollapseCollector& collector,
                                                 const SegmentReader& segment,
                                                 std::string_view field);

  void collect(uint32_t doc, float score) override;
  uint64_t count() const { return count_; }

 private:
  CollapseSegmentCollector(CollapseCollector& collector, const SegmentReader& segment,
                           std::optional<Column> column)
      : collector_(&collector), segment_(&segment), column_(std::move(column)) {}

  CollapseKeyView key_of(uint32_t doc) const;

  CollapseCollector* collector_;
  const SegmentReader* segment_;
  std::optional<Column> column_;
  uint64_t count_ = 0;
};

}  // namespace kesa
