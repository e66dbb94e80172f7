/*
 * Implements DeletionSet as an ordered map from segment id to an owned Roaring bitmap. Segments
 * gain a bitmap on their first mark and lose it with their last. SegmentDeletions and the
 * live_docs_of predicates are raw views into these bitmaps. serialize and deserialize read and
 * write a count-prefixed list of little-endian ids and lengths, each followed by a portable
 * bitmap.
 */
#include "kesa/scoring/live_docs.h"

#include <roaring/roaring.h>

#include "kesa/core/byte_reader.h"
#include "kesa/segment/reader.h"

namespace kesa {

void DeletionSet::BitmapDeleter::operator()(roaring_bitmap_s* bitmap) const {
  roaring_bitmap_free(bitmap);
}

DeletionSet::DeletionSet() = default;
DeletionSet::~DeletionSet() = default;
DeletionSet::DeletionSet(DeletionSet&&) noexcept = default;
DeletionSet& DeletionSet::operator=(DeletionSet&&) noexcept = default;

// Every bitmap is duplicated with roaring_bitmap_copy, so the copy shares no storage with `other`.
DeletionSet::DeletionSet(const DeletionSet& other) {
  for (const auto& [segment, bitmap] : other.bitmaps_) {
    bitmaps_.emplace(segment, Bitmap(roaring_bitmap_copy(bitmap.get())));
  }
}

DeletionSet& DeletionSet::operator=(const DeletionSet& other) {
  // This builds a full copy, then move-assigns it, so `*this` is only replaced after all copying
  // is done.
  if (this != &other) *this = DeletionSet(other);
  return *this;
}

bool DeletionSet::insert(uint64_t segment_id, uint32_t doc) {
  auto it = bitmaps_.find(segment_id);
  // A segment's bitmap is created on its first mark.
  if (it == bitmaps_.end()) it = bitmaps_.emplace(segment_id, Bitmap(roaring_bitmap_create())).first;
  // roaring_bitmap_add_checked reports whether the document was newly added, and that becomes the
  // return value.
  return roaring_bitmap_add_checked(it->second.get(), doc);
}

void DeletionSet::remove(uint64_t segment_id, uint32_t doc) {
  auto it = bitmaps_.find(segment_id);
  if (it == bitmaps_.end()) return;
  roaring_bitmap_remove(it->second.get(), doc);
  // Erasing empty bitmaps keeps empty(), marks() and serialize() limited to segments that still
  // have marks.
  if (roaring_bitmap_is_empty(it->second.get())) bitmaps_.erase(it);
}

SegmentDeletions DeletionSet::segment(uint64_t segment_id) const {
  auto it = bitmaps_.find(segment_id);
  // An empty view means there is nothing to probe.
  if (it == bitmaps_.end() || roaring_bitmap_is_empty(it->second.get())) return SegmentDeletions();
  return SegmentDeletions(it->second.get());
}

bool SegmentDeletions::contains(uint32_t doc) const {
  return bitmap_ != nullptr && roaring_bitmap_contains(bitmap_, doc);
}

bool DeletionSet::contains(uint64_t segment_id, uint32_t doc) const {
  auto it = bitmaps_.find(segment_id);
  return it != bitmaps_.end() && roaring_bitmap_contains(it->second.get(), doc);
}

uint64_t DeletionSet::count(uint64_t segment_id) const {
  auto it = bitmaps_.find(segment_id);
  return it == bitmaps_.end() ? 0 : roaring_bitmap_get_cardinality(it->second.get());
}

std::vector<DeletionSet::SegmentMarks> DeletionSet::marks() const {
  std::vector<SegmentMarks> out;
  out.reserve(bitmaps_.size());
  for (const auto& [segment, bitmap] : bitmaps_) {
    out.push_back({segment, roaring_bitmap_get_cardinality(bitmap.get()),
                   roaring_bitmap_maximum(bitmap.get()),
                   roaring_bitmap_portable_size_in_bytes(bitmap.get())});
  }
  return out;
}

void DeletionSet::serialize(Bytes& out) const {
  append_le<uint32_t>(out, static_cast<uint32_t>(bitmaps_.size()));
  for (const auto& [segment, bitmap] : bitmaps_) {
    const size_t size = roaring_bitmap_portable_size_in_bytes(bitmap.get());
    append_le<uint64_t>(out, segment);
    append_le<uint32_t>(out, static_cast<uint32_t>(size));
    // The output grows by exactly the portable size, and the bitmap is then written in place.
    // Example: one segment with a 20-byte bitmap adds 4 + 8 + 4 + 20 = 36 bytes.
    const size_t at = out.size();
    out.resize(at + size);
    roaring_bitmap_portable_serialize(bitmap.get(), reinterpret_cast<char*>(out.data() + at));
  }
}

Result<DeletionSet> DeletionSet::deserialize(std::span<const uint8_t> bytes) {
  DeletionSet set;
  if (bytes.size() < 4) return set;
  ByteReader reader(bytes);
  // At least 4 bytes were checked above, so this first read is dereferenced without a check.
  const uint32_t count = *reader.u32();
  for (uint32_t i = 0; i < count; ++i) {
    KESA_ASSIGN_OR_RETURN(uint64_t segment, reader.u64());
    KESA_ASSIGN_OR_RETURN(uint32_t length, reader.u32());
    KESA_ASSIGN_OR_RETURN(auto data, reader.bytes(length));
    const char* buffer = reinterpret_cast<const char*>(data.data());
    // The size check walks the format silently and never reads past `length`; only bytes that
    // pass it reach the (noisier) decoder, which must then consume exactly those bytes.
    const size_t size = roaring_bitmap_portable_deserialize_size(buffer, data.size());
    // A size that is zero or differs from `length` skips the decoder and leaves a null bitmap.
    // That null bitmap is then reported as corrupted.
    Bitmap bitmap(size == data.size() && size > 0
                      ? roaring_bitmap_portable_deserialize_safe(buffer, data.size())
                      : nullptr);
    if (!bitmap) {
      return Error::index_corrupted(
          "failed to deserialize deletion bitmap: invalid portable serialization");
    }
    set.bitmaps_[segment] = std::move(bitmap);
  }
  return set;
}

bool DeletionSet::operator==(const DeletionSet& other) const {
  if (bitmaps_.size() != other.bitmaps_.size()) return false;
  // Both maps are ordered by id and have equal size, so walking them in step pairs matching
  // positions.
  for (auto a = bitmaps_.begin(), b = other.bitmaps_.begin(); a != bitmaps_.end(); ++a, ++b) {
    if (a->first != b->first || !roaring_bitmap_equals(a->second.get(), b->second.get())) {
      return false;
    }
  }
  return true;
}

LiveDocsProvider live_docs_of(const DeletionSet& deletions) {
  // An empty provider tells searches that nothing is deleted anywhere.
  if (deletions.empty()) return {};
  return [&deletions](const SegmentReader& segment) -> DeletedDocs {
    const SegmentDeletions deleted = deletions.segment(segment.segment_id());
    if (deleted.empty()) return {};
    // The view is captured by value, but it points into `deletions`, which must outlive the
    // predicate and stay unchanged.
    return [deleted](uint32_t doc) { return deleted.contains(doc); };
  };
}

}  // namespace kesa
