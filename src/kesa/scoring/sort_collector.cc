#include "kesa/scoring/sort_collector.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <utility>

#include "kesa/scoring/shared_pruning.h"
#include "kesa/segment/column_block_bounds.h"
#include "kesa/segment/reader.h"

namespace kesa {
namespace {

std::atomic<bool> g_sort_early_stop{true};

// A stable merge sort that stays within bounds for any comparator. Sort-value comparison is not
// a strict weak order (NaN and values of different kinds compare equal to anything), which the
// standard algorithms do not permit.
template <typename T, typename Less>
void stable_merge_sort(std::vector<T>& items, Less less) {
  const size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo;
      size_t j = mid;
      size_t out = lo;
      while (i < mid && j < hi) {
        // Take from the right run only when it ranks strictly before: keeps equal items stable.
        if (less(items[j], items[i])) {
          buffer[out++] = std::move(items[j++]);
        } else {
          buffer[out++] = std::move(items[i++]);
        }
      }
      while (i < mid) buffer[out++] = std::move(items[i++]);
      while (j < hi) buffer[out++] = std::move(items[j++]);
    }
    items.swap(buffer);
  }
}

}  // namespace

bool sort_early_stop() { return g_sort_early_stop.load(std::memory_order_relaxed); }
void set_sort_early_stop(bool enabled) {
  g_sort_early_stop.store(enabled, std::memory_order_relaxed);
}

void SharedSortBound::raise(const SortValue& value) {
  // A NaN compares equal to everything: held, it would stop every later raise.
  if (const double* number = std::get_if<2>(&value); number != nullptr && std::isnan(*number)) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!value_ || compare_sort_values(value, *value_, key_) < 0) value_ = value;
}

Result<bool> SharedSortBound::applies(std::span<const std::shared_ptr<SegmentReader>> segments,
                                      const std::string& field) {
  std::optional<bool> integral;
  for (const std::shared_ptr<SegmentReader>& segment : segments) {
    const std::optional<FieldInfo> info = segment->field_id(field);
    if (!info) continue;
    KESA_ASSIGN_OR_RETURN(const std::shared_ptr<const Column> column,
                          segment->shared_column(info->field_id));
    if (!column || column->encoding() == ColumnEncoding::kNone) continue;
    KESA_ASSIGN_OR_RETURN(const std::shared_ptr<const ColumnBlockBounds> bounds,
                          segment->column_block_bounds(info->field_id));
    if (!bounds || bounds->has_nan()) return false;
    if (integral && *integral != bounds->integral()) return false;
    integral = bounds->integral();
  }
  return true;
}

bool SharedSortBound::read(SortValue& out) const {
  std::lock_guard lock(mutex_);
  if (!value_) return false;
  out = *value_;
  return true;
}

SortCollector::SortCollector(uint64_t capacity, std::vector<SortSpec> specs,
                             std::optional<std::vector<SortValue>> search_after)
    : search_after_(std::move(search_after)), heap_(capacity, RanksAfter{std::move(specs)}) {}

bool SortCollector::is_after_position(std::span<const SortValue> values) const {
  if (!search_after_) return true;
  return compare_with_position(values, *search_after_, specs()) > 0;
}

bool SortCollector::RanksAfter::operator()(const SortedHit& a, const SortedHit& b) const {
  const std::weak_ordering order = compare_sort_lists(a.values, b.values, specs);
  if (order != 0) return order > 0;
  return a.doc > b.doc;
}

void SortCollector::offer(std::span<const SortValue> values, uint32_t doc, float score,
                          const SegmentReader* segment) {
  assert(values.size() == specs().size());
  if (!is_after_position(values)) return;
  if (heap_.has_room()) {
    heap_.push(
        SortedHit{std::vector<SortValue>(values.begin(), values.end()), segment, doc, score});
    return;
  }
  if (heap_.capacity() == 0) return;
  if (compare_sort_lists(values, heap_.last().values, specs()) >= 0) return;
  heap_.replace_last([&](SortedHit& root) {
    // Element-wise assignment keeps the root's string buffers.
    std::copy(values.begin(), values.end(), root.values.begin());
    root.segment = segment;
    root.doc = doc;
    root.score = score;
  });
}

void SortCollector::merge_from(SortCollector&& other) {
  for (const SortedHit& hit : std::move(other).into_sorted()) {
    offer(hit.values, hit.doc, hit.score, hit.segment);
  }
}

std::vector<SortedHit> SortCollector::into_sorted() && {
  std::vector<SortedHit> hits = std::move(heap_).take();
  stable_merge_sort(hits, [this](const SortedHit& a, const SortedHit& b) {
    const std::weak_ordering order = compare_sort_lists(a.values, b.values, specs());
    if (order != 0) return order < 0;
    return a.doc < b.doc;
  });
  return hits;
}

Result<SortSegmentCollector> SortSegmentCollector::create(SortCollector& collector,
                                                          const SegmentReader& segment,
                                                          SharedPruning* gate,
                                                          SharedSortBound* bound) {
  KESA_ASSIGN_OR_RETURN(SegmentSortValues keys,
                        SegmentSortValues::resolve(segment, collector.specs()));
  SortSegmentCollector task(collector, segment, std::move(keys));
  const std::vector<SortSpec>& specs = collector.specs();
  if (gate == nullptr || gate->never() || !sort_early_stop() || specs.empty() ||
      specs[0].key != SortSpec::Key::kField || collector.capacity() == 0) {
    return task;
  }
  if (auto info = segment.field_id(specs[0].field)) {
    KESA_ASSIGN_OR_RETURN(task.bounds_, segment.column_block_bounds(info->field_id));
    task.gate_ = gate;
    task.shared_ = bound;
  }
  return task;
}

SortSegmentCollector::SortSegmentCollector(SortCollector& collector, const SegmentReader& segment,
                                           SegmentSortValues keys)
    : collector_(&collector),
      segment_(&segment),
      keys_(std::move(keys)),
      scratch_(keys_.size(), SortValue(std::in_place_index<6>)),
      needs_scores_(sort_needs_scores(collector.specs())) {
  if (keys_.size() > 0) first_integers_ = keys_.integer_column(0);
}

void SortSegmentCollector::collect_batch(const uint32_t* docs, const float* scores, size_t n) {
  if (first_integers_ == nullptr) {
    for (size_t i = 0; i < n; ++i) collect(docs[i], scores[i]);
    return;
  }
  const bool descending = collector_->specs()[0].descending;
  size_t i = 0;
  // Until the heap is full every document is offered.
  for (; i < n && !collector_->is_full(); ++i) collect(docs[i], scores[i]);
  constexpr size_t kRun = 128;
  int64_t values[kRun];
  uint8_t present[kRun];
  while (i < n) {
    const size_t m = std::min(kRun, n - i);
    first_integers_->get_i64_run(docs + i, m, values, present);
    // The same test collect() makes with sort values: strictly after the heap's last entry on
    // the first key alone. Missing values, and a last entry without an integer, take the
    // general path; an accepted document changes the last entry, so it is read again.
    const int64_t* last = std::get_if<3>(&collector_->last_values()[0]);
    for (size_t j = 0; j < m; ++j) {
      if (last != nullptr && present[j] && (descending ? values[j] < *last : values[j] > *last)) {
        ++count_;
        continue;
      }
      collect(docs[i + j], scores[i + j]);
      last = std::get_if<3>(&collector_->last_values()[0]);
    }
    i += m;
  }
}

void SortSegmentCollector::report_count() {
  if (gate_ == nullptr) return;
  gate_->add_counted(count_ - reported_);
  reported_ = count_;
}

bool SortSegmentCollector::block_refused(uint32_t block, const SortValue* last, bool shared) {
  const uint8_t flags = bounds_->flags(block);
  // A NaN compares equal to everything, so it has no place in the block's order.
  if ((flags & ColumnBlockBounds::kHasNaN) != 0) return false;
  const std::vector<SortSpec>& specs = collector_->specs();
  const SortSpec& key = specs[0];
  const bool has_value = (flags & ColumnBlockBounds::kHasValue) != 0;
  const bool has_missing = (flags & ColumnBlockBounds::kHasMissing) != 0;
  // The value that ranks first in the block: a missing one when missing values go first (or
  // the block has no other), else the smallest value ascending or the largest descending.
  if (has_missing && (key.missing_first || !has_value)) {
    best_.emplace<6>();
  } else if (bounds_->integral()) {
    best_.emplace<3>(key.descending ? bounds_->max_i64(block) : bounds_->min_i64(block));
  } else {
    best_.emplace<2>(key.descending ? bounds_->max_f64(block) : bounds_->min_f64(block));
  }
  if (last != nullptr) {
    const std::weak_ordering order = compare_sort_values(best_, *last, key);
    if (order > 0 || (order == 0 && specs.size() == 1)) return true;
  }
  return shared && compare_sort_values(best_, shared_last_, key) > 0;
}

uint32_t SortSegmentCollector::competitive_doc(uint32_t target) {
  if (bounds_ == nullptr) return target;
  report_count();
  if (!gate_->open()) return target;
  const SortValue* last = collector_->is_full() ? &collector_->last_values()[0] : nullptr;
  if (last != nullptr && shared_ != nullptr && collector_->capacity() >= shared_->k()) {
    shared_->raise(*last);
  }
  const bool shared = shared_ != nullptr && shared_->read(shared_last_);
  if (last == nullptr && !shared) return target;
  const uint32_t first_block = target / ColumnBlockBounds::kBlockDocs;
  const uint32_t blocks = bounds_->block_count();
  uint32_t block = first_block;
  while (block < blocks && block_refused(block, last, shared)) ++block;
  if (block == first_block) return target;
  pruned_ = true;
  if (block < blocks) return block * ColumnBlockBounds::kBlockDocs;
  // Documents past the column's end have no value: they are not passed over.
  return bounds_->doc_count() >= segment_->doc_count() ? NO_MORE_DOCS : bounds_->doc_count();
}

void SortSegmentCollector::collect_range(uint32_t first, uint32_t end, float score) {
  constexpr uint32_t kRun = 128;
  uint32_t docs[kRun];
  float scores[kRun];
  std::fill(scores, scores + kRun, score);
  for (uint32_t doc = first; doc < end;) {
    const uint32_t wanted = competitive_doc(doc);
    if (wanted >= end) break;
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kRun, uint64_t{end} - wanted));
    for (uint32_t i = 0; i < n; ++i) docs[i] = wanted + i;
    collect_batch(docs, scores, n);
    doc = wanted + n;
  }
}

void SortSegmentCollector::collect(uint32_t doc, float score) {
  ++count_;
  if (!needs_scores_) score = 0;
  const std::vector<SortSpec>& specs = collector_->specs();
  size_t first_unread = 0;
  if (!specs.empty() && collector_->is_full()) {
    // A full heap rejects every document ranking strictly after its last entry on the first key
    // alone, so read that value first and skip the rest (the string-column case is the costly
    // one this saves).
    keys_.value(0, doc, score, scratch_[0]);
    if (compare_sort_values(scratch_[0], collector_->last_values()[0], specs[0]) > 0) return;
    first_unread = 1;
  }
  for (size_t i = first_unread; i < specs.size(); ++i) keys_.value(i, doc, score, scratch_[i]);
  collector_->offer(scratch_, doc, score, segment_);
}

}  // namespace kesa
