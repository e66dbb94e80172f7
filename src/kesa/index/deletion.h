// DeletionSet: the documents marked deleted since their segment was written, as a Roaring bitmap
// of document numbers per segment id. Kept in memory by the engine, persisted as the tail of the
// index metadata at every commit, and applied while segments are searched. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"

struct roaring_bitmap_s;

namespace kesa {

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
  bool contains(uint64_t segment_id, uint32_t doc) const;
  // The view that searches test documents against; one map lookup, then one bitmap probe per doc.
  SegmentDeletions segment(uint64_t segment_id) const;
  // Deleted documents of one segment.
  uint64_t count(uint64_t segment_id) const;
  bool empty() const { return bitmaps_.empty(); }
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

}  // namespace kesa
