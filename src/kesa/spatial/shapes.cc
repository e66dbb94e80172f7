/*
 * Writes and reads the shapes payload. GeoShapeBuilder collects boxes, blob offsets and encoded
 * geometries in document order. encode_shapes lays these out with a packed R-tree over the boxes
 * of the documents that have a shape. decode_shapes checks that layout and rebuilds the column,
 * with blob kept as a view into the payload. Both sides list the R-tree items as the shaped
 * documents in increasing order, so tree item i is document item_docs[i].
 */
#include "kesa/spatial/shapes.h"

#include <cstring>
#include <string>

#include "kesa/core/byte_reader.h"

namespace kesa {

namespace {

// A box is either empty (all NaN) or four finite values with min <= max.
bool well_formed(const Box& b) {
  // All four NaN is the empty box; a box with only some NaN, an infinity, or a min above its max
  // fails the finite test below.
  if (std::isnan(b.min_x) && std::isnan(b.min_y) && std::isnan(b.max_x) && std::isnan(b.max_y)) {
    return true;
  }
  return std::isfinite(b.min_x) && std::isfinite(b.min_y) && std::isfinite(b.max_x) &&
         std::isfinite(b.max_y) && b.min_x <= b.max_x && b.min_y <= b.max_y;
}

Error corrupt(const std::string& what) { return Error::index_corrupted("shapes payload: " + what); }

}  // namespace

size_t GeoShapeColumn::memory_bytes() const {
  return boxes.capacity() * sizeof(Box) + offsets.capacity() * sizeof(uint32_t) +
         item_docs.capacity() * sizeof(uint32_t) + tree.memory_bytes();
}

bool GeoShapeBuilder::add(uint32_t doc, const Geometry& geometry) {
  // Refuses a document at or below one already recorded, which keeps offsets_ in document order.
  if (doc < offsets_.size()) return false;
  const size_t at = blob_.size();
  encode_geometry(geometry, blob_);
  // Encodes first and rolls the blob back on overflow, so a refused shape leaves no bytes behind;
  // `at` then stays within 2^31 and fits the u32 offset.
  if (blob_.size() > kMaxShapeBlobBytes) {
    blob_.resize(at);
    return false;
  }
  // Pads skipped documents with default boxes and kNoShape; e.g. add(0, a) then add(3, b) gives
  // offsets {0, kNoShape, kNoShape, at}.
  boxes_.resize(doc, Box());
  offsets_.resize(doc, kNoShape);
  boxes_.push_back(bounding_box(geometry));
  offsets_.push_back(static_cast<uint32_t>(at));
  return true;
}

Bytes GeoShapeBuilder::finish(uint32_t doc_count) const {
  return encode_shapes(boxes_, offsets_, blob_, doc_count);
}

Bytes encode_shapes(std::span<const Box> boxes, std::span<const uint32_t> offsets,
                    std::span<const uint8_t> blob, uint32_t doc_count) {
  std::vector<Box> items;
  // Documents at or past doc_count are dropped, and items keep document order, the order in which
  // decode_shapes rebuilds them.
  for (size_t d = 0; d < offsets.size() && d < doc_count; ++d) {
    if (offsets[d] != kNoShape) items.push_back(boxes[d]);
  }
  const PackedRTree tree = PackedRTree::build(items);

  Bytes out;
  out.reserve(8 + size_t{36} * doc_count + blob.size() + 4 + items.size() * 40 + 8);
  append_le<uint32_t>(out, doc_count);
  const Box none;
  // Side-major layout: every min_x, then every min_y, max_x and max_y, matching the four arrays
  // decode_shapes reads.
  for (int side = 0; side < 4; ++side) {
    for (uint32_t d = 0; d < doc_count; ++d) {
      const Box& b = d < boxes.size() ? boxes[d] : none;
      const double values[4] = {b.min_x, b.min_y, b.max_x, b.max_y};
      append_f64(out, values[side]);
    }
  }
  for (uint32_t d = 0; d < doc_count; ++d) {
    append_le<uint32_t>(out, d < offsets.size() ? offsets[d] : kNoShape);
  }
  append_le<uint32_t>(out, static_cast<uint32_t>(blob.size()));
  out.insert(out.end(), blob.begin(), blob.end());
  // The tree's length is known only after it is encoded, so a zero placeholder is written and then
  // patched with the byte count that follows it.
  const size_t length_at = out.size();
  append_le<uint32_t>(out, 0);
  tree.encode(out);
  store_le<uint32_t>(out.data() + length_at, static_cast<uint32_t>(out.size() - length_at - 4));
  return out;
}

Result<GeoShapeColumn> decode_shapes(std::span<const uint8_t> payload, uint32_t doc_count) {
  ByteReader reader(payload);
  KESA_ASSIGN_OR_RETURN(const uint32_t n, reader.u32());
  if (n > doc_count) {
    return corrupt("covers " + std::to_string(n) + " documents, the segment has " +
                   std::to_string(doc_count));
  }
  // Checks that the four box arrays (32n bytes), the offsets (4n) and the blob length (4) are
  // present before anything is sized by n.
  KESA_TRY(reader.need(uint64_t{36} * n + 4));
  GeoShapeColumn column;
  column.boxes.resize(n);
  std::vector<double> side(n);
  for (double Box::*member : {&Box::min_x, &Box::min_y, &Box::max_x, &Box::max_y}) {
    KESA_ASSIGN_OR_RETURN(const auto bytes, reader.bytes(uint64_t{8} * n));
    if (n > 0) std::memcpy(side.data(), bytes.data(), bytes.size());
    for (uint32_t d = 0; d < n; ++d) column.boxes[d].*member = side[d];
  }
  column.offsets.resize(n);
  for (uint32_t d = 0; d < n; ++d) column.offsets[d] = load_le<uint32_t>(reader.current() + 4 * d);
  KESA_TRY(reader.skip(uint64_t{4} * n));
  KESA_ASSIGN_OR_RETURN(const uint32_t blob_length, reader.u32());
  KESA_ASSIGN_OR_RETURN(column.blob, reader.bytes(blob_length));

  std::vector<Box> items;
  for (uint32_t d = 0; d < n; ++d) {
    const Box& box = column.boxes[d];
    if (!well_formed(box)) return corrupt("malformed box of document " + std::to_string(d));
    if (column.offsets[d] == kNoShape) {
      if (!box.empty()) return corrupt("document " + std::to_string(d) + " has a box, no shape");
      continue;
    }
    if (column.offsets[d] >= blob_length) {
      return corrupt("offset of document " + std::to_string(d) + " past the blob");
    }
    column.item_docs.push_back(d);
    items.push_back(box);
  }

  // The tree part may be missing or cut short; only a tree that is there in full is read.
  std::span<const uint8_t> tree_bytes;
  if (reader.remaining() >= 4) {
    const uint32_t index_length = load_le<uint32_t>(reader.current());
    KESA_TRY(reader.skip(4));
    // A length longer than what remains means a cut-short tree; it is ignored and the tree is
    // built below, not reported.
    if (index_length <= reader.remaining()) {
      tree_bytes = *reader.bytes(index_length);
      if (!reader.at_end()) return corrupt("bytes after the R-tree");
    }
  }
  if (!tree_bytes.empty()) {
    KESA_ASSIGN_OR_RETURN(std::optional<PackedRTree> stored,
                          PackedRTree::decode(tree_bytes, items));
    // PackedRTree::decode may decline the bytes without an error; the tree is then built from the
    // boxes as when none was stored.
    if (stored) {
      column.tree = std::move(*stored);
      column.stored_tree = true;
    }
  }
  if (!column.stored_tree) column.tree = PackedRTree::build(items);
  return column;
}

}  // namespace kesa
