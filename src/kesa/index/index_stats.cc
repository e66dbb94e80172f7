// Inspection of an index: its segments, blocks and mapping, and its analyzers applied to a text.
#include <string>
#include <string_view>

#include "kesa/index/index_engine.h"

namespace kesa {

Value IndexStats::to_value() const {
  Array segment_values;
  segment_values.reserve(segments.size());
  for (const SegmentStats& segment : segments) {
    Object entry;
    entry.insert_or_assign("segment_id", segment.segment_id);
    entry.insert_or_assign("generation", segment.generation);
    entry.insert_or_assign("doc_count", segment.doc_count);
    entry.insert_or_assign("deleted_count", segment.deleted_count);
    entry.insert_or_assign("byte_length", segment.byte_length);
    entry.insert_or_assign("block_count", segment.block_count);
    segment_values.emplace_back(std::move(entry));
  }
  Object out;
  out.insert_or_assign("generation", generation);
  out.insert_or_assign("segments", Value(std::move(segment_values)));
  out.insert_or_assign("block_size", blocks.block_size);
  out.insert_or_assign("total_blocks", blocks.total_blocks);
  out.insert_or_assign("free_blocks", blocks.free_blocks);
  out.insert_or_assign("buffered_doc_count", buffered_doc_count);
  out.insert_or_assign("mapping", mapping);
  return Value(std::move(out));
}

Result<IndexStats> IndexEngine::stats() {
  // The document counts live in the segment headers, which the snapshot has read already.
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<const SearchSnapshot> current, snapshot());
  const Storage& storage = writer_->storage();
  IndexStats stats;
  stats.generation = storage.generation();
  stats.blocks = storage.block_usage();
  stats.buffered_doc_count = writer_->buffered_doc_count();
  stats.mapping = writer_->mapping_value();
  for (const SegmentEntry& entry : storage.segments()) {
    SegmentStats segment{entry.segment_id, entry.generation, 0,
                         deletions().count(entry.segment_id), entry.byte_length,
                         entry.block_count};
    for (const std::shared_ptr<SegmentReader>& reader : current->segments) {
      if (reader->segment_id() == entry.segment_id) segment.doc_count = reader->doc_count();
    }
    stats.segments.push_back(segment);
  }
  return stats;
}

Result<TokenList> IndexEngine::analyze(std::string_view name, std::string_view text) const {
  const AnalyzerRegistry& analyzers = *writer_->analyzers();
  if (!analyzers.contains(name)) {
    return Error::invalid_query("unknown analyzer: " + std::string(name));
  }
  return analyzers.get(name).analyze(text);
}

Result<std::string> IndexEngine::field_analyzer(std::string_view field) const {
  const Mapping& fields = mapping();
  std::optional<size_t> position = fields.lookup(field);
  if (!position) return Error::invalid_query("unknown field: " + std::string(field));
  const FieldDef& definition = fields.fields()[*position];
  if (definition.type != FieldType::kText && definition.type != FieldType::kTokenCount) {
    return Error::invalid_query("field " + std::string(field) + " is not analyzed");
  }
  return std::string(analyzer_name(definition));
}

}  // namespace kesa
