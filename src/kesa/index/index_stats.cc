// Inspection of an index: its segments, blocks and mapping, and its analyzers applied to a text.
#include <algorithm>
#include <string>
#include <string_view>

#include "kesa/index/index_engine.h"
#include "kesa/storage/single_file.h"

namespace kesa {

// Segments appear in the same order as in segments, each as an object of its counts and sizes;
// block figures, the generation, the buffered document count and the persisted mapping sit beside
// them at the top level.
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
  // The document counts live in the segment headers, which the snapshot has read already; the
  // blocks come from the directory of the same commit.
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<const SearchSnapshot> current, snapshot());
  IndexStats stats;
  if (writer_) {
    stats.blocks = writer_->storage().block_usage();
  } else {
    // With no writer, block usage comes from reading the committed directory again: total is its
    // high-water mark, and free is the sum of its free extents. For example, extents of 3 and 5
    // blocks give 8 free blocks.
    Result<CommittedState> committed = read_committed_state(*reader_, loaded_.header);
    if (!committed.ok()) return in_file(committed.error(), "reading the directory of", path_);
    const Directory& directory = committed->directory;
    stats.blocks = BlockUsage{kBlockSize, directory.high_water_mark, 0};
    for (const FreeExtent& extent : directory.free_extents) {
      stats.blocks.free_blocks += extent.block_count;
    }
  }
  // With a writer, the storage generation is the starting point, and each segment's generation can
  // only raise it. Without a writer, it is the highest segment generation, or zero when there are
  // no segments.
  if (writer_) stats.generation = writer_->storage().generation();
  stats.buffered_doc_count = buffered_doc_count();
  stats.mapping = persisted_mapping(mapping_, analysis_);
  // Reads current->segments by the same index i as loaded_.entries, so it relies on the snapshot
  // holding its segments in the directory's order and count.
  for (size_t i = 0; i < loaded_.entries.size(); ++i) {
    const SegmentEntry& entry = loaded_.entries[i];
    stats.generation = std::max(stats.generation, entry.generation);
    stats.segments.push_back(SegmentStats{entry.segment_id, entry.generation,
                                          current->segments[i]->doc_count(),
                                          current->deletions.count(entry.segment_id),
                                          entry.byte_length, entry.block_count});
  }
  return stats;
}

Result<TokenList> IndexEngine::analyze(std::string_view name, std::string_view text) const {
  const AnalyzerRegistry& analyzers = *analyzers_;
  // An unknown analyzer name is turned into an invalid-query error before get() is called.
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
  // Only text and token-count fields name an analyzer; a field of any other type is reported as
  // not analyzed.
  if (definition.type != FieldType::kText && definition.type != FieldType::kTokenCount) {
    return Error::invalid_query("field " + std::string(field) + " is not analyzed");
  }
  return std::string(analyzer_name(definition));
}

}  // namespace kesa
