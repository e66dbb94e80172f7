// SortCollector: the best k hits by a list of sort specs, optionally only those after a
// search_after position. A BoundedHeap whose root is the entry that ranks last (by sort values,
// then the larger document number); a new hit replaces the root only when its values rank
// strictly before the root's. A full heap reuses the root's value storage, so offer() does not
// allocate in steady state. One owner; not thread-safe.
//
// SortSegmentCollector computes one segment's sort values per document (its columns resolved
// once) and feeds them in, counting every document it receives. When the total need not be
// exact and the first key is a numeric field, it also stops early: once its heap is full, whole
// blocks of documents whose best first value cannot rank before the heap's last entry are
// passed over (competitive_doc), using the column's block bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/scoring/bounded_heap.h"
#include "kesa/scoring/hit.h"
#include "kesa/scoring/sort.h"
#include "kesa/scoring/weight.h"

namespace kesa {

class ColumnBlockBounds;
class SharedPruning;

// Whether sorted searches may pass over blocks of documents by their column bounds (on unless
// turned off; process-wide, for comparing results with and without it).
bool sort_early_stop();
void set_sort_early_stop(bool enabled);

// The best first-key value that a segment's full heap of the page's size (k) holds as its last
// entry, shared by the segment tasks of one sorted search. A document of any segment whose first
// value ranks strictly after it cannot reach the page: that segment alone holds k hits ranking
// at or before the value, and merging keeps k hits that rank strictly before the document.
// Thread-safe.
class SharedSortBound {
 public:
  SharedSortBound(uint64_t k, SortSpec key) : k_(k), key_(std::move(key)) {}

  // Whether a bound may be shared across `segments` for a first key on `field`: only when every
  // segment's values of the field compare with every other's, that is all integers or all
  // floats without a NaN (or none at all). Values that compare equal to anything would let the
  // merge keep a document the bound passed over.
  static Result<bool> applies(std::span<const std::shared_ptr<SegmentReader>> segments,
                              const std::string& field);

  uint64_t k() const { return k_; }
  // Keeps `value` when it ranks strictly before the held one (or none is held yet).
  void raise(const SortValue& value);
  // Copies the held value into `out`; false when there is none.
  bool read(SortValue& out) const;

 private:
  const uint64_t k_;
  const SortSpec key_;
  mutable std::mutex mutex_;
  std::optional<SortValue> value_;
};

struct SortedHit {
  std::vector<SortValue> values;  // one per sort key, in key order
  const SegmentReader* segment = nullptr;
  uint32_t doc = 0;
  float score = 0;
};

class SortCollector {
 public:
  SortCollector(uint64_t capacity, std::vector<SortSpec> specs,
                std::optional<std::vector<SortValue>> search_after = std::nullopt);

  uint64_t capacity() const { return heap_.capacity(); }
  const std::vector<SortSpec>& specs() const { return heap_.ranks_after().specs; }
  size_t size() const { return heap_.size(); }
  bool is_full() const { return heap_.is_full(); }
  // The sort values of the entry that ranks last. Requires size() > 0.
  std::span<const SortValue> last_values() const { return heap_.last().values; }

  // Whether values rank strictly after the search_after position (always, without one).
  bool is_after_position(std::span<const SortValue> values) const;

  // Offers a hit with one value per sort key: dropped unless after the search_after position; kept
  // while the heap has room, else only if it ranks strictly before the root.
  void offer(std::span<const SortValue> values, uint32_t doc, float score,
             const SegmentReader* segment);
  // Offers every entry of `other`, best first (see TopScoreCollector::merge_from). Merge into a
  // fresh collector made without a search_after position.
  void merge_from(SortCollector&& other);

  std::span<const SortedHit> entries() const { return heap_.entries(); }
  // The final order: by sort values, entries with equal values by document number ascending.
  std::vector<SortedHit> into_sorted() &&;

 private:
  // Heap order: a ranks after b by its sort values, then by the larger document number. Holds
  // the specs, so that the collector can move without leaving the comparator behind.
  struct RanksAfter {
    std::vector<SortSpec> specs;
    bool operator()(const SortedHit& a, const SortedHit& b) const;
  };

  std::optional<std::vector<SortValue>> search_after_;
  BoundedHeap<SortedHit, RanksAfter> heap_;
};

class SortSegmentCollector final : public SegmentCollector {
 public:
  // Resolves the specs' columns in `segment`; errors are corrupt column bytes. Borrows all
  // three. With `gate` (whose count decides when a tracked total allows passing over documents)
  // the collector may stop early; without it, or when the gate never opens, it sees every match.
  // `bound`, when given, is shared with the other segments of the search.
  static Result<SortSegmentCollector> create(SortCollector& collector,
                                             const SegmentReader& segment,
                                             SharedPruning* gate = nullptr,
                                             SharedSortBound* bound = nullptr);

  // `score` is used only when some key is the score; otherwise hits carry score 0.
  void collect(uint32_t doc, float score) override;
  // Rejects, on an integer first key, the documents a full heap would refuse by comparing raw
  // integers before building any sort value; the rest go through collect().
  void collect_batch(const uint32_t* docs, const float* scores, size_t n) override;
  // Every document of the range in runs, passing over those competitive_doc rules out.
  void collect_range(uint32_t first, uint32_t end, float score) override;
  // The start of the first block at or after target's that holds a document able to enter the
  // heap (target itself when its own block may), once the gate is open and the heap full.
  uint32_t competitive_doc(uint32_t target) override;
  uint64_t count() const { return count_; }
  // True once documents were passed over, so that count() is only a lower bound.
  bool pruned() const { return pruned_; }
  // Hands the documents counted since the last report to the gate.
  void finish() { report_count(); }

 private:
  SortSegmentCollector(SortCollector& collector, const SegmentReader& segment,
                       SegmentSortValues keys);

  void report_count();
  // Whether no document of the block can reach the page: every one ranks at or after the
  // heap's last entry `last` (when the heap is full), so that the heap refuses it: strictly
  // after on the first key, or equal there when it is the only key (an equal list never
  // displaces a held hit, and later documents have larger numbers); or every one ranks
  // strictly after the shared bound (when `shared`, held in shared_last_).
  bool block_refused(uint32_t block, const SortValue* last, bool shared);

  SortCollector* collector_;
  const SegmentReader* segment_;
  SegmentSortValues keys_;
  std::vector<SortValue> scratch_;  // the current document's values, reused
  const Column* first_integers_ = nullptr;  // the first key's column when it holds integers
  bool needs_scores_;
  uint64_t count_ = 0;
  // Early stop: the first key's block bounds (null: no early stop) and the gate.
  std::shared_ptr<const ColumnBlockBounds> bounds_;
  SharedPruning* gate_ = nullptr;
  SharedSortBound* shared_ = nullptr;
  SortValue shared_last_;  // the shared bound as last read
  uint64_t reported_ = 0;
  bool pruned_ = false;
  SortValue best_;  // a block's best first value, reused
};

}  // namespace kesa
