/*
 * Keeps the best hit for each collapse key. A CollapseSegmentCollector reads each document's key
 * from its segment's column and passes it, with the hit, to a shared CollapseCollector. That
 * collector finds or creates the key's group in one of three indexes (absent, 64-bit, string) and
 * keeps the higher-scoring hit. Separate collectors can be folded together with merge_from before
 * into_sorted ranks the groups once.
 */
#include "kesa/scoring/collapse_collector.h"

#include <algorithm>
#include <bit>

#include "kesa/segment/reader.h"

namespace kesa {

void CollapseCollector::offer_to_group(uint32_t index, const ScoredHit& hit) {
  ScoredHit& held = groups_[index].hit;
  // Only a strictly greater score replaces the hit, so an equal score leaves the earlier one in
  // place.
  if (score_less(held.score, hit.score)) held = hit;
}

void CollapseCollector::offer(const CollapseKeyView& key, const ScoredHit& hit) {
  // The index a new group would take, read before push_back so each index entry names its own
  // group.
  const auto next = static_cast<uint32_t>(groups_.size());
  switch (key.index()) {
    case 0:
      if (absent_) return offer_to_group(*absent_, hit);
      absent_ = next;
      groups_.push_back(Group{hit, 0, 0, nullptr});
      return;
    case 1: {
      const uint64_t bits = std::get<1>(key);
      // try_emplace stores `next` only for a new key; an existing key keeps its group index.
      auto [it, inserted] = numbers_.try_emplace(bits, next);
      if (!inserted) return offer_to_group(it->second, hit);
      groups_.push_back(Group{hit, 1, bits, nullptr});
      return;
    }
    default: {
      const std::string_view text = std::get<2>(key);
      // The transparent hash looks up the borrowed view without building a std::string. Only a new
      // key is copied into the map.
      if (auto it = strings_.find(text); it != strings_.end()) {
        return offer_to_group(it->second, hit);
      }
      auto it = strings_.emplace(std::string(text), next).first;
      // The group points at the map's own copy of the key, which node-based maps never move, so
      // the view borrowed from the segment may expire.
      groups_.push_back(Group{hit, 2, 0, &it->first});
      return;
    }
  }
}

void CollapseCollector::merge_from(const CollapseCollector& other) {
  for (const Group& group : other.groups_) {
    switch (group.kind) {
      case 0:
        // Keys are rebuilt as views of the other collector's groups, and offer copies any new
        // string key into this map.
        offer(CollapseKeyView(), group.hit);
        break;
      case 1:
        offer(CollapseKeyView(group.bits), group.hit);
        break;
      default:
        offer(CollapseKeyView(std::string_view(*group.text)), group.hit);
        break;
    }
  }
}

std::vector<ScoredHit> CollapseCollector::into_sorted(uint64_t k) && {
  // Ties on score and document number (possible across segments) fall to first-seen order, so
  // the result never depends on hash order.
  std::vector<uint32_t> order(groups_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [this](uint32_t a, uint32_t b) {
    const ScoredHit& x = groups_[a].hit;
    const ScoredHit& y = groups_[b].hit;
    if (score_less(y.score, x.score)) return true;
    if (score_less(x.score, y.score)) return false;
    // Documents are compared by number alone, not by segment, so equal numbers from two segments
    // fall through to first-seen order.
    if (x.doc != y.doc) return x.doc < y.doc;
    return a < b;
  };
  // A k above the group count keeps every group, and a k of 0 keeps none. For example, scores 3,
  // 9, 9, 1 with k = 2 give the two 9s, ordered by document number.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, order.size()));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    before);
  std::vector<ScoredHit> hits;
  hits.reserve(keep);
  for (size_t i = 0; i < keep; ++i) hits.push_back(groups_[order[i]].hit);
  return hits;
}

Result<CollapseSegmentCollector> CollapseSegmentCollector::create(CollapseCollector& collector,
                                                                  const SegmentReader& segment,
                                                                  std::string_view field) {
  std::optional<Column> column;
  if (auto info = segment.field_id(field)) {
    // A corrupt column fails the whole segment. A field absent from the segment leaves `column`
    // empty, so every key is absent.
    KESA_ASSIGN_OR_RETURN(column, segment.column(info->field_id));
  }
  return CollapseSegmentCollector(collector, segment, std::move(column));
}

CollapseKeyView CollapseSegmentCollector::key_of(uint32_t doc) const {
  if (!column_) return {};
  switch (column_->encoding()) {
    case ColumnEncoding::kPlainI64:
    case ColumnEncoding::kConstI64:
    case ColumnEncoding::kPackedI64:
      // A document without a value falls through to the absent key.
      if (auto v = column_->get_i64(doc)) return static_cast<uint64_t>(*v);
      break;
    case ColumnEncoding::kPlainF64:
    case ColumnEncoding::kConstF64:
      // Keys are bit patterns, so 0.0 and -0.0 form two separate groups.
      if (auto v = column_->get_f64(doc)) return std::bit_cast<uint64_t>(*v);
      break;
    case ColumnEncoding::kStrings:
      if (auto v = column_->get_string(doc)) return *v;
      break;
    case ColumnEncoding::kNone:
    // Booleans and columns with no values give every document the absent key.
    case ColumnEncoding::kBooleans:
      break;
  }
  return {};
}

void CollapseSegmentCollector::collect(uint32_t doc, float score) {
  // Counted whether or not the hit stays in its group.
  ++count_;
  collector_->offer(key_of(doc), ScoredHit{segment_, doc, score});
}

}  // namespace kesa
