#include "kesa/scoring/sort_collector.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "kesa/segment/reader.h"

namespace kesa {
namespace {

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
                                                          const SegmentReader& segment) {
  KESA_ASSIGN_OR_RETURN(SegmentSortValues keys,
                        SegmentSortValues::resolve(segment, collector.specs()));
  return SortSegmentCollector(collector, segment, std::move(keys));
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
