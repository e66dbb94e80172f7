/*
 * Builds the read-only snapshot of the committed segments in directory order. Readers of a
 * previous snapshot are reused by segment id, and the others are read from the file and opened. It
 * then sums document counts and per-field average norm lengths for scoring. The build fails when a
 * directory entry and the id in its segment's header disagree.
 */
#include "kesa/index/search_snapshot.h"

#include <unordered_map>

#include "kesa/segment/norms.h"
#include "kesa/storage/single_file.h"

namespace kesa {

const SegmentReader* SearchSnapshot::segment(uint64_t segment_id) const {
  for (const auto& reader : segments) {
    if (reader->segment_id() == segment_id) return reader.get();
  }
  return nullptr;
}

namespace {

// Sums decoded norm lengths per field over all segments; see SearchSnapshot::avg_field_length.
Result<void> compute_statistics(SearchSnapshot& snapshot) {
  struct Sum {
    double total = 0;
    uint64_t count = 0;
  };
  std::unordered_map<std::string, Sum> sums;
  for (const auto& segment : snapshot.segments) {
    snapshot.doc_count += segment->doc_count();
    KESA_ASSIGN_OR_RETURN(const InvertedIndexReader* inverted, segment->inverted_index());
    for (const auto& section : inverted->sections()) {
      const FieldRecord* field = nullptr;
      // The last matching record wins. A section whose field id is not in the header, or which has
      // no norms, adds nothing to the statistics.
      for (const FieldRecord& record : segment->header().fields) {
        if (record.field_id == section.field_id) field = &record;
      }
      if (field == nullptr || !section.norms) continue;
      KESA_ASSIGN_OR_RETURN(NormsBlock block, parse_norms_block(*section.norms));
      Sum& sum = sums[field->name];
      // Each norm byte is decoded and summed in double precision, and each adds one to the count;
      // e.g. decoded lengths 2, 4 and 6 give an average of 4.
      for (uint8_t byte : block.norms) sum.total += static_cast<float>(decode_norm(byte));
      sum.count += block.norms.size();
    }
  }
  for (const auto& [name, sum] : sums) {
    // A field whose norms blocks were all empty gets no entry, which avoids a division by zero.
    if (sum.count > 0) {
      snapshot.avg_field_length[name] = static_cast<float>(sum.total / static_cast<double>(sum.count));
    }
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const SearchSnapshot>> build_snapshot(
    FileSystem& fs, const std::string& path, const SearchSnapshot* previous,
    std::shared_ptr<const AnalyzerRegistry> analyzers, const Mapping& mapping, uint64_t version) {
  std::unordered_map<uint64_t, std::shared_ptr<SegmentReader>> reusable;
  if (previous != nullptr) {
    // Keyed by each reader's own header id, which the mismatch check below ties to its directory
    // entry.
    for (const auto& reader : previous->segments) reusable.emplace(reader->segment_id(), reader);
  }
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<SingleFile> file, SingleFile::open(fs, path));
  auto snapshot = std::make_shared<SearchSnapshot>();
  for (const SegmentEntry& entry : file->segments()) {
    if (auto it = reusable.find(entry.segment_id); it != reusable.end()) {
      snapshot->segments.push_back(it->second);
      continue;
    }
    KESA_ASSIGN_OR_RETURN(Bytes bytes, file->read_segment(entry.segment_id));
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<SegmentReader> reader,
                          SegmentReader::open(std::move(bytes)));
    if (reader->segment_id() != entry.segment_id) {
      return Error::index_corrupted("segment " + std::to_string(entry.segment_id) +
                                    " holds segment id " + std::to_string(reader->segment_id()));
    }
    snapshot->segments.push_back(std::move(reader));
  }
  KESA_TRY(compute_statistics(*snapshot));
  snapshot->analyzers = std::move(analyzers);
  snapshot->mapping = mapping;
  snapshot->version = version;
  return std::shared_ptr<const SearchSnapshot>(std::move(snapshot));
}

}  // namespace kesa
