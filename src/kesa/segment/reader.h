// SegmentReader: the read-only view of one committed segment, shared by every thread that
// searches it. It owns the segment's bytes; all other structures read them in place. Opening
// decodes the header, checks every component's range and checksum (one pass over the bytes) and
// the document count against the document store; each component is then opened on first use
// (once, under a once-flag). Per-field caches for the geo
// and vector structures, and for columns opened through shared_column, are filled on first
// use, each behind its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/segment/column_block_bounds.h"
#include "kesa/segment/columnar.h"
#include "kesa/segment/doc_store.h"
#include "kesa/segment/format.h"
#include "kesa/segment/inverted_index.h"
#include "kesa/vector/hnsw.h"

namespace kesa {

// Per-field structures built from the geo and vector components by their subsystems.
struct GeoPointColumn;
struct GeoShapeColumn;

// A map from field id to a structure built once on first use. Thread-safe: lookups share a
// reader-writer lock, a miss takes it exclusively only to insert.
template <typename T>
class FieldCache {
 public:
  // The cached structure of `field_id`, building it with `build` (which returns
  // Result<std::shared_ptr<const T>>) outside the lock on a miss; of two concurrent builds the
  // first stored is kept. A build's error is returned and not cached.
  template <typename Build>
  Result<std::shared_ptr<const T>> get(uint16_t field_id, Build&& build) const {
    {
      std::shared_lock lock(mutex_);
      if (auto it = entries_.find(field_id); it != entries_.end()) return it->second;
    }
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<const T> built, build());
    std::unique_lock lock(mutex_);
    return entries_.emplace(field_id, std::move(built)).first->second;
  }

 private:
  mutable std::shared_mutex mutex_;
  mutable std::map<uint16_t, std::shared_ptr<const T>> entries_;
};

struct FieldInfo {
  uint16_t field_id = 0;
  FieldType type = FieldType::kText;
  uint8_t flags = 0;
};

struct PrefixTerm {
  std::string_view term;
  uint32_t doc_freq = 0;
  TermEntry entry;  // opens the term's postings without another dictionary search
};

class SegmentReader {
 public:
  // Takes the segment's bytes, decodes its header and checks the components against their
  // checksums and the document count; every failure is IndexCorrupted.
  static Result<std::shared_ptr<SegmentReader>> open(Bytes bytes);

  uint64_t segment_id() const { return header_.segment_id; }
  uint32_t doc_count() const { return header_.doc_count; }
  const SegmentHeader& header() const { return header_; }
  size_t byte_length() const { return bytes_.size(); }

  // The field of that exact name in this segment's own field table.
  std::optional<FieldInfo> field_id(std::string_view name) const;
  // Top-level documents are roots; nested child documents are not.
  bool is_root(uint32_t doc) const {
    return !header_.root_bitmap || header_.root_bitmap->is_root(doc);
  }

  // The inverted index; an empty reader when the segment has none.
  Result<const InvertedIndexReader*> inverted_index() const;
  // Every term of the field starting with `prefix`, in term order, with its document frequency.
  Result<std::vector<PrefixTerm>> terms_with_prefix(uint16_t field_id,
                                                    std::string_view prefix) const;
  std::optional<std::span<const uint8_t>> norms_block(uint16_t field_id) const;

  // The field's column; nullopt when the segment has no columnar component or no such column.
  Result<std::optional<Column>> column(uint16_t field_id) const;
  // The same column opened once and kept with the reader (null when there is none), for
  // callers that open it search after search: a string column's dictionary table (16 bytes an
  // entry) is then built only once.
  Result<std::shared_ptr<const Column>> shared_column(uint16_t field_id) const;
  // Per-block bounds of the field's numeric column, derived from it on first use and then
  // shared; null when the segment has no integer or float column for the field.
  Result<std::shared_ptr<const ColumnBlockBounds>> column_block_bounds(uint16_t field_id) const;

  // The document's stored JSON source; nullopt when doc is not below the stored count.
  Result<std::optional<std::string>> get_source(uint32_t doc) const;

  // The raw bytes of a component, range-checked; nullopt when the segment has none.
  Result<std::optional<std::span<const uint8_t>>> component(ComponentType type) const;

  // The decoded points or shapes of a geo field, decoded on first use and then shared by every
  // caller; null when the segment has no geographic component or no entry for the field. A
  // shape column refers into this reader's bytes: it must not outlive the reader.
  Result<std::shared_ptr<const GeoPointColumn>> geo_points(uint16_t field_id) const;
  Result<std::shared_ptr<const GeoShapeColumn>> geo_shapes(uint16_t field_id) const;

  // The decoded HNSW graph of a dense_vector field, decoded on first use and cached; nullptr
  // when the segment has no vectors for the field. It reads the raw vectors from this reader's
  // bytes, so callers keep the reader alive while they use it.
  Result<std::shared_ptr<const GraphReader>> vectors(uint16_t field_id) const;

 private:
  SegmentReader(Bytes bytes, SegmentHeader header)
      : bytes_(std::move(bytes)), header_(std::move(header)) {}

  // A lazily opened component reader: opened once, its result kept (errors included).
  template <typename T>
  struct Lazy {
    std::once_flag once;
    std::optional<Result<T>> value;
  };

  // Opens the component of `type` once (`absent()` when the segment has none) and keeps the
  // result, errors included.
  template <typename T, typename Open, typename Absent>
  Result<const T*> open_once(Lazy<T>& lazy, ComponentType type, Open&& open,
                             Absent&& absent) const;

  Bytes bytes_;
  SegmentHeader header_;
  mutable Lazy<InvertedIndexReader> inverted_;
  mutable Lazy<ColumnarReader> columnar_;
  mutable Lazy<std::unique_ptr<DocStoreReader>> doc_store_;
  FieldCache<GeoPointColumn> geo_points_;
  FieldCache<GeoShapeColumn> geo_shapes_;
  FieldCache<GraphReader> vectors_;
  FieldCache<Column> columns_;
  FieldCache<ColumnBlockBounds> column_bounds_;
};

}  // namespace kesa
