// Shapes of geo_shape fields: the per-field builder of a segment, the shapes payload and its
// decoded column. The payload holds, for each of n documents, a bounding box (four f64 arrays:
// min x, min y, max x, max y; NaN without a box) and the u32 offset of the document's encoded
// geometry in a blob (kNoShape without a shape), then the blob, then optionally a packed
// Hilbert R-tree over the boxes of the documents that have a shape, in document order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/spatial/geometry.h"
#include "kesa/spatial/packed_rtree.h"

namespace kesa {

// The offset of a document without a shape.
inline constexpr uint32_t kNoShape = 0xFFFFFFFF;
// The largest blob a segment's shapes payload holds, so that the payload's u32 length fits with
// its per-document arrays and tree; a shape that would pass it is not indexed.
inline constexpr uint64_t kMaxShapeBlobBytes = uint64_t{1} << 31;

// The decoded shapes of one field in one segment. Immutable once decoded and shared by every
// search of the segment. `blob` refers into the payload the column was decoded from (the
// segment reader's bytes), so the column must not outlive the reader that made it. Documents at
// or beyond size() have no shape. Memory: 36 bytes per document plus about 42 bytes per shape
// (the R-tree and its item numbers); geometries stay encoded until a query needs one.
struct GeoShapeColumn {
  std::vector<Box> boxes;         // per document
  std::vector<uint32_t> offsets;  // per document, into blob
  std::span<const uint8_t> blob;
  // The document of each R-tree item: the documents with a shape, in increasing order.
  std::vector<uint32_t> item_docs;
  PackedRTree tree;
  // Whether the tree was read from the payload rather than built when decoding.
  bool stored_tree = false;

  uint32_t size() const { return static_cast<uint32_t>(offsets.size()); }
  // The bytes from the document's encoded geometry to the end of the blob (decode_geometry reads
  // what it needs); empty when the document has no shape.
  std::span<const uint8_t> geometry_bytes(uint32_t doc) const {
    if (doc >= offsets.size() || offsets[doc] == kNoShape) return {};
    return blob.subspan(offsets[doc]);
  }
  size_t memory_bytes() const;
};

// Collects one field's shapes while a segment is built; array position = document number.
class GeoShapeBuilder {
 public:
  // Records the geometry of document `doc`; documents come in increasing order, one shape each.
  // False, recording nothing, when the blob would pass kMaxShapeBlobBytes.
  bool add(uint32_t doc, const Geometry& geometry);
  // True until a shape is recorded.
  bool empty() const { return offsets_.empty(); }
  // The shapes payload of a segment of `doc_count` documents, with its R-tree.
  Bytes finish(uint32_t doc_count) const;

 private:
  std::vector<Box> boxes_;
  std::vector<uint32_t> offsets_;
  Bytes blob_;
};

// The payload for `doc_count` documents: boxes and offsets (equal lengths, at most doc_count)
// padded with documents without a shape, the blob, and the R-tree over the boxes of the
// documents with a shape (none when there is none).
Bytes encode_shapes(std::span<const Box> boxes, std::span<const uint32_t> offsets,
                    std::span<const uint8_t> blob, uint32_t doc_count);

// Decodes a shapes payload of a segment of `doc_count` documents. IndexCorrupted when the
// arrays or the blob run past the payload, it covers more documents than the segment has, an
// offset points past the blob, a box is partly NaN or inverted, a document without a shape has a
// box, or the stored tree is corrupt. A missing, empty or truncated tree is not an error: the
// tree is then built from the boxes.
Result<GeoShapeColumn> decode_shapes(std::span<const uint8_t> payload, uint32_t doc_count);

}  // namespace kesa
