// Where a segment's nested child documents lie. A top-level document is followed directly by its
// children (the root bitmap marks them as non-roots), so the children of a root are the run of
// non-root documents after it. Both functions scan the bitmap and cost one bit test per document
// they pass over: at most the children of one parent.
#pragma once

#include <cstdint>
#include <optional>

#include "kesa/segment/reader.h"

namespace kesa {

// The first document after `doc` that is a root, or the segment's document count: the children
// of a root `doc` are the documents in (doc, nested_children_end(doc)).
inline uint32_t nested_children_end(const SegmentReader& segment, uint32_t doc) {
  const uint32_t count = segment.doc_count();
  uint32_t end = doc + 1;
  while (end < count && !segment.is_root(end)) ++end;
  return end;
}

// The root document that `child` belongs to: the nearest root before it. nullopt for a root and
// for a child with no root before it (only a damaged bitmap has one).
inline std::optional<uint32_t> nested_parent_of(const SegmentReader& segment, uint32_t child) {
  if (segment.is_root(child)) return std::nullopt;
  for (uint32_t doc = child; doc > 0;) {
    --doc;
    if (segment.is_root(doc)) return doc;
  }
  return std::nullopt;
}

}  // namespace kesa
