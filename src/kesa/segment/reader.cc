/*
 * SegmentReader serves one segment held in memory: open() decodes the header, verifies the
 * components and cross-checks the document count before any reader exists, so every later accessor
 * can rely on doc_count(). Whole components (inverted index, columnar data, document store) are
 * decoded on first use through open_once, which stores the outcome, reader or error, in a Lazy
 * slot that later calls read back. Per-field objects (columns, column block bounds, vector graphs)
 * go through the get() of their holders with a lambda that builds them. Each decoded component is
 * checked against doc_count(), because callers size per-document arrays by it and index them with
 * the component's positions.
 */
#include "kesa/segment/reader.h"

#include "kesa/segment/norms.h"
#include "kesa/vector/vectors_component.h"

namespace kesa {

namespace {

// The header's document count against what the components hold: a count no component backs
// would make every search walk billions of documents that do not exist.
Result<void> check_doc_count(std::span<const uint8_t> bytes, const SegmentHeader& header) {
  const std::string segment = "segment " + std::to_string(header.segment_id);
  const uint32_t docs = header.doc_count;
  // doc_count is stored twice in the header; the two copies disagreeing means the header itself
  // cannot be believed.
  if (header.doc_count_copy != docs) {
    return Error::index_corrupted(segment + " doc_count " + std::to_string(docs) +
                                  " differs from its copy " +
                                  std::to_string(header.doc_count_copy));
  }
  if (header.root_bitmap && header.root_bitmap->bit_count != docs) {
    return Error::index_corrupted(segment + " root bitmap has " +
                                  std::to_string(header.root_bitmap->bit_count) + " bits for " +
                                  std::to_string(docs) + " documents");
  }
  const ComponentEntry* store = header.find(ComponentType::kDocStore);
  if (store == nullptr) {
    // Without a document store a document still costs bytes somewhere in the segment.
    if (docs > bytes.size()) {
      // For example, 1000 documents claimed in a 600-byte segment fail here.
      return Error::index_corrupted(segment + " claims " + std::to_string(docs) +
                                    " documents in " + std::to_string(bytes.size()) + " bytes");
    }
    return {};
  }
  // The range was checked with the component checksums.
  if (store->length < 8) {
    return Error::index_corrupted(segment + " doc store of " + std::to_string(store->length) +
                                  " bytes is too short");
  }
  // The doc store's own count sits little-endian in bytes 4..8 of the component; the length check
  // above guarantees those bytes exist. A header saying 10 documents over a store holding 9 fails.
  const uint32_t stored = load_le<uint32_t>(bytes.data() + store->offset + 4);
  if (stored != docs) {
    return Error::index_corrupted(segment + " doc_count " + std::to_string(docs) +
                                  " differs from the doc store's " + std::to_string(stored) +
                                  " documents");
  }
  return {};
}

}  // namespace

// The order matters: check_doc_count reads inside the doc store at its recorded offset, which is
// only in range once verify_components has accepted the component ranges.
Result<std::shared_ptr<SegmentReader>> SegmentReader::open(Bytes bytes) {
  KESA_ASSIGN_OR_RETURN(SegmentHeader header, decode_segment_header(bytes));
  KESA_TRY(verify_components(bytes, header));
  KESA_TRY(check_doc_count(bytes, header));
  return std::shared_ptr<SegmentReader>(new SegmentReader(std::move(bytes), std::move(header)));
}

// Linear scan of the header's fields; the first field with this name wins, nullopt when none has
// it.
std::optional<FieldInfo> SegmentReader::field_id(std::string_view name) const {
  for (const FieldRecord& field : header_.fields) {
    if (field.name == name) return FieldInfo{field.field_id, field.type, field.flags};
  }
  return std::nullopt;
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::component(
    ComponentType type) const {
  const ComponentEntry* entry = header_.find(type);
  if (entry == nullptr) return std::optional<std::span<const uint8_t>>();
  // Written as a subtraction so that offset + length cannot overflow; an absent component is an
  // empty optional, not an error.
  if (entry->offset > bytes_.size() || entry->length > bytes_.size() - entry->offset) {
    return Error::index_corrupted("component " + std::to_string(static_cast<int>(type)) +
                                  " lies outside the segment");
  }
  return std::optional<std::span<const uint8_t>>(
      std::span<const uint8_t>(bytes_).subspan(entry->offset, entry->length));
}

// call_once runs the decode exactly once even when threads ask together. Three outcomes are
// stored: the lookup's error, absent()'s result when the segment has no such component, or
// open()'s result. A failed decode is therefore never retried; every caller sees the same error.
template <typename T, typename Open, typename Absent>
Result<const T*> SegmentReader::open_once(Lazy<T>& lazy, ComponentType type, Open&& open,
                                          Absent&& absent) const {
  std::call_once(lazy.once, [&] {
    auto bytes = component(type);
    if (!bytes.ok()) {
      lazy.value.emplace(std::move(bytes).error());
    } else if (!bytes->has_value()) {
      lazy.value.emplace(absent());
    } else {
      lazy.value.emplace(open(**bytes));
    }
  });
  // The once-lambda always emplaces, so lazy.value is engaged here.
  if (!lazy.value->ok()) return lazy.value->error();
  return &lazy.value->value();
}

Result<const InvertedIndexReader*> SegmentReader::inverted_index() const {
  return open_once(
      inverted_, ComponentType::kInvertedIndex,
      [this](std::span<const uint8_t> bytes) -> Result<InvertedIndexReader> {
        KESA_ASSIGN_OR_RETURN(InvertedIndexReader inverted, InvertedIndexReader::open(bytes));
        // One norm a document: a block of another length belongs to another document count.
        for (const InvertedIndexReader::Section& section : inverted.sections()) {
          if (!section.norms) continue;
          KESA_ASSIGN_OR_RETURN(NormsBlock norms, parse_norms_block(*section.norms));
          if (norms.norms.size() != doc_count()) {
            return Error::index_corrupted(
                "segment " + std::to_string(segment_id()) + " field " +
                std::to_string(section.field_id) + " has " + std::to_string(norms.norms.size()) +
                " norms for " + std::to_string(doc_count()) + " documents");
          }
        }
        return inverted;
      },
      [] { return Result<InvertedIndexReader>(InvertedIndexReader()); });
}

Result<std::vector<PrefixTerm>> SegmentReader::terms_with_prefix(uint16_t field_id,
                                                                 std::string_view prefix) const {
  std::vector<PrefixTerm> out;
  KESA_ASSIGN_OR_RETURN(const InvertedIndexReader* inverted, inverted_index());
  const InvertedIndexReader::Section* section = inverted->find_section(field_id);
  if (section == nullptr) return out;
  // lower_bound gives the first term not below the prefix; terms sharing the prefix follow it
  // contiguously, so the loop stops at the first one that does not start with it. With prefix "ab"
  // over "aa", "ab", "abc", "ac", it collects "ab" and "abc" and stops at "ac".
  KESA_ASSIGN_OR_RETURN(uint32_t i, section->dict.lower_bound(prefix));
  for (; i < section->dict.term_count(); ++i) {
    KESA_ASSIGN_OR_RETURN(auto entry, section->dict.term_at(i));
    if (!entry || !entry->term.starts_with(prefix)) break;
    KESA_ASSIGN_OR_RETURN(uint32_t doc_freq, inverted->doc_freq(*section, *entry));
    out.push_back(PrefixTerm{entry->term, doc_freq, *entry});
  }
  return out;
}

// Any error opening the inverted index is dropped here and reads as no norms.
std::optional<std::span<const uint8_t>> SegmentReader::norms_block(uint16_t field_id) const {
  auto inverted = inverted_index();
  if (!inverted.ok()) return std::nullopt;
  return (*inverted)->norms_block(field_id);
}

// A missing columnar component yields an empty ColumnarReader, so column() then reports no column
// rather than an error.
Result<std::optional<Column>> SegmentReader::column(uint16_t field_id) const {
  KESA_ASSIGN_OR_RETURN(
      const ColumnarReader* columnar,
      open_once(
          columnar_, ComponentType::kColumnar,
          [](std::span<const uint8_t> bytes) { return ColumnarReader::open(bytes); },
          [] { return Result<ColumnarReader>(ColumnarReader()); }));
  KESA_ASSIGN_OR_RETURN(std::optional<Column> opened, columnar->column(field_id));
  // A column may end before the last document (those have no value), never after it: readers
  // size per-document arrays by the segment and index them with column positions.
  if (opened && opened->value_count() > doc_count()) {
    return Error::index_corrupted("segment " + std::to_string(segment_id()) + ": column of field " +
                                  std::to_string(field_id) + " holds " +
                                  std::to_string(opened->value_count()) + " entries for " +
                                  std::to_string(doc_count()) + " documents");
  }
  return opened;
}

// A null pointer means the field has no column; errors from column(), including the length check,
// pass through.
Result<std::shared_ptr<const Column>> SegmentReader::shared_column(uint16_t field_id) const {
  return columns_.get(field_id, [&]() -> Result<std::shared_ptr<const Column>> {
    KESA_ASSIGN_OR_RETURN(std::optional<Column> opened, column(field_id));
    if (!opened) return std::shared_ptr<const Column>();
    return std::shared_ptr<const Column>(std::make_shared<Column>(std::move(*opened)));
  });
}

// Bounds are built from shared_column(), so they work on the same decoded column object.
Result<std::shared_ptr<const ColumnBlockBounds>> SegmentReader::column_block_bounds(
    uint16_t field_id) const {
  return column_bounds_.get(field_id, [&]() -> Result<std::shared_ptr<const ColumnBlockBounds>> {
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<const Column> column, shared_column(field_id));
    if (!column) return std::shared_ptr<const ColumnBlockBounds>();
    return ColumnBlockBounds::build(*column);
  });
}

// Unlike the other components, the document store is mandatory: its absence is IndexCorrupted,
// stored once and returned on every call.
Result<std::optional<std::string>> SegmentReader::get_source(uint32_t doc) const {
  KESA_ASSIGN_OR_RETURN(
      const std::unique_ptr<DocStoreReader>* store,
      open_once(
          doc_store_, ComponentType::kDocStore,
          [](std::span<const uint8_t> bytes) { return DocStoreReader::open(bytes); },
          [] {
            return Result<std::unique_ptr<DocStoreReader>>(
                Error::index_corrupted("segment must have a DocStore component"));
          }));
  return (*store)->get_source(doc);
}

// Null when the segment has no vectors component or none for this field.
Result<std::shared_ptr<const GraphReader>> SegmentReader::vectors(uint16_t field_id) const {
  return vectors_.get(field_id, [&]() -> Result<std::shared_ptr<const GraphReader>> {
    KESA_ASSIGN_OR_RETURN(auto bytes, component(ComponentType::kVectors));
    if (!bytes) return std::shared_ptr<const GraphReader>();
    KESA_ASSIGN_OR_RETURN(auto payload, find_vector_payload(*bytes, field_id));
    if (!payload) return std::shared_ptr<const GraphReader>();
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<const GraphReader> graph, decode_graph(*payload));
    // Node numbers are document numbers.
    if (graph->node_count() > doc_count()) {
      return Error::index_corrupted("vector graph of field " + std::to_string(field_id) + " has " +
                                    std::to_string(graph->node_count()) + " nodes for " +
                                    std::to_string(doc_count()) + " documents");
    }
    return graph;
  });
}

}  // namespace kesa
