// SegmentBuilder: accumulates documents in memory and turns them into one immutable segment.
// For every document it writes the compact JSON source to the document store, assigns the _id,
// and applies the mapping field by field: analyzed or single-token terms with positions, length
// norms, column values, copy_to targets, multi-fields, nested child documents, and the points
// and shapes of geo fields.
// One builder per segment, used by one thread at a time; the mapping and the analyzers it is
// given must outlive it (analyzers are shared read-only). finish() consumes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/analysis/registry.h"
#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/mapping/mapping.h"
#include "kesa/segment/columnar.h"
#include "kesa/segment/doc_store.h"
#include "kesa/segment/format.h"
#include "kesa/spatial/geo_component.h"
#include "kesa/segment/vector_fields.h"

namespace kesa {

// Positions left free between the elements of an array in a text field.
inline constexpr uint32_t kArrayPositionGap = 100;

// The most documents one segment may hold: a block-encoded posting list can address no more,
// so the writer flushes before a document would cross it.
uint32_t max_segment_docs();

// Whether a segment keeps a column for the field: doc_values fields, and the _id field always.
bool keeps_column(const FieldDef& field);

// The field table of a segment written under `mapping`: every field, by its mapping index.
std::vector<FieldRecord> segment_field_records(const Mapping& mapping);

// The encoded components of a segment; empty ones are left out, except the document store.
struct SegmentComponents {
  Bytes inverted;
  Bytes columnar;
  Bytes vectors;
  Bytes geo;
  Bytes doc_store;
};

// Lays out a whole segment from its components, in the order every writer uses.
Bytes assemble_segment(uint64_t segment_id, uint32_t doc_count,
                       const std::vector<FieldRecord>& records,
                       const std::optional<RootBitmap>& root_bitmap,
                       const SegmentComponents& parts);

class SegmentBuilder {
 public:
  SegmentBuilder(uint64_t segment_id, const Mapping& mapping, const AnalyzerRegistry& analyzers);
  ~SegmentBuilder();
  SegmentBuilder(const SegmentBuilder&) = delete;
  SegmentBuilder& operator=(const SegmentBuilder&) = delete;

  uint64_t segment_id() const { return segment_id_; }

  // Adds one top-level document with its nested children and returns its memory cost (the byte
  // length of its JSON source). `id_counter` supplies generated ids and is advanced when one is
  // used. On error nothing is added.
  Result<uint64_t> add_document(const Value& document, uint64_t& id_counter);

  // Documents added, nested children included.
  uint32_t doc_count() const { return doc_count_; }

  // How many documents `document` adds: itself and its nested children.
  uint64_t documents_in(const Value& document) const;

  // For merges, which re-add documents accepted earlier: a vector of the wrong length is left
  // out of the graph instead of rejecting the document.
  void skip_invalid_vectors() { vectors_.skip_invalid(); }

  // Encodes the segment and releases the builder's memory.
  Result<Bytes> finish();

 private:
  struct FieldState;
  struct DocTokens;
  struct DocumentTokens;

  void add_token(FieldState& field, std::string_view text, uint32_t position);
  void index_tokens(size_t field, DocumentTokens& doc, std::string_view text);
  void index_single_token(size_t field, DocumentTokens& doc, std::string_view text);
  // A keyword value's terms: a string as it is, another scalar as its JSON text, an object as
  // its JSON text; an array gives one term per scalar element.
  void index_keyword_value(size_t field, DocumentTokens& doc, const Value& value);
  // Analyses a string, or each string element of an array with the elements' positions
  // kArrayPositionGap apart, so that no phrase spans two elements. With `any_scalar` (copies
  // into a text field) other scalars are analysed as their JSON text too.
  void index_text_value(size_t field, DocumentTokens& doc, const Value& value, bool any_scalar);
  void apply_field(size_t field, const Value& value, DocumentTokens& doc);
  void accumulate(DocumentTokens& doc);

  uint64_t segment_id_;
  const Mapping& mapping_;
  const AnalyzerRegistry& analyzers_;
  std::vector<FieldState> fields_;
  bool has_nested_ = false;
  std::vector<bool> root_flags_;
  uint32_t doc_count_ = 0;
  DocStoreBuilder doc_store_;
  GeoComponentBuilder geo_;
  VectorFields vectors_;
  std::unique_ptr<DocumentTokens> scratch_;  // reused between documents
};

}  // namespace kesa
