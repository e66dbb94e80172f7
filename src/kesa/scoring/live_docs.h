// The live-documents view of a search. DeletionSet: the documents marked deleted since their
// segment was written, as a Roaring bitmap of document numbers per segment id. The engine keeps
// one in memory, persists it as the tail of the index metadata at every commit, and searches
// skip its documents while they collect each segment. A DeletionSet is not thread-safe; the
// views it hands out may be read by any number of threads while it does not change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"

struct roaring_bitmap_s;

namespace kesa {

class SegmentReader;

// The deleted documents of one segment: a read-only view into a DeletionSet, valid until the set
// next changes. Empty when nothing of the segment is deleted. Any number of threads may read it.
class SegmentDeletions {
 public:
  SegmentDeletions() = default;
  bool empty() const { return bitmap_ == nullptr; }
  bool contains(uint32_t doc) const;

 private:
  friend class DeletionSet;
  explicit SegmentDeletions(const roaring_bitmap_s* bitmap) : bitmap_(bitmap) {}
  const roaring_bitmap_s* bitmap_ = nullptr;
};

class DeletionSet {
 public:
  DeletionSet();
  ~DeletionSet();
  DeletionSet(DeletionSet&&) noexcept;
  DeletionSet& operator=(DeletionSet&&) noexcept;
  DeletionSet(const DeletionSet&);
  DeletionSet& operator=(const DeletionSet&);

  // Marks a document; returns whether it was not marked before.
  bool insert(uint64_t segment_id, uint32_t doc);
  // Unmarks a document; a segment left without marks loses its entry.
  void remove(uint64_t segment_id, uint32_t doc);
  bool contains(uint64_t segment_id, uint32_t doc) const;
  // The view that searches test documents against; one map lookup, then one bitmap probe per doc.
  SegmentDeletions segment(uint64_t segment_id) const;
  // Deleted documents of one segment.
  uint64_t count(uint64_t segment_id) const;
  bool empty() const { return bitmaps_.empty(); }
  // Per segment with marks, in id order: its id, the number of marks, the largest marked
  // document (for checks that every mark lies inside its segment) and the bytes its bitmap takes
  // in serialize().
  struct SegmentMarks {
    uint64_t segment_id = 0;
    uint64_t count = 0;
    uint32_t largest = 0;
    uint64_t serialized_bytes = 0;
  };
  std::vector<SegmentMarks> marks() const;
  // Drops the entries of segments that no longer exist (after a merge removed them).
  void erase_segment(uint64_t segment_id) { bitmaps_.erase(segment_id); }

  // count, then per segment: id, bitmap length, bitmap (Roaring portable format).
  void serialize(Bytes& out) const;
  // Fewer than 4 bytes give an empty set; missing bytes or an undecodable bitmap are
  // IndexCorrupted. A later entry for the same segment replaces an earlier one.
  static Result<DeletionSet> deserialize(std::span<const uint8_t> bytes);

  bool operator==(const DeletionSet& other) const;

 private:
  struct BitmapDeleter {
    void operator()(roaring_bitmap_s* bitmap) const;
  };
  using Bitmap = std::unique_ptr<roaring_bitmap_s, BitmapDeleter>;

  std::map<uint64_t, Bitmap> bitmaps_;
};

// True for a document of one segment that must not be collected (it is deleted).
using DeletedDocs = std::function<bool(uint32_t doc)>;
// Gives a segment's deleted documents, or an empty DeletedDocs when none is deleted. Called on
// the calling thread; the predicates it returns are then called from worker threads at once,
// so they must only read. An empty provider means no deletions anywhere.
using LiveDocsProvider = std::function<DeletedDocs(const SegmentReader& segment)>;
// The provider of a deletion set: an empty DeletedDocs for a segment without deletions, else a
// bitmap probe per document. Borrows `deletions`, which must not change while a search uses it.
LiveDocsProvider live_docs_of(const DeletionSet& deletions);

}  // namespace kesa
