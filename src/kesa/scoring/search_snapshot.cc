#include "kesa/scoring/search_snapshot.h"

#include <unordered_map>

#include "kesa/segment/norms.h"

namespace kesa {

const SegmentReader* SearchSnapshot::segment(uint64_t segment_id) const {
  for (const auto& reader : segments) {
    if (reader->segment_id() == segment_id) return reader.get();
  }
  return nullptr;
}

float SearchSnapshot::average_length(const std::string& field) const {
  const auto it = avg_field_length.find(field);
  return it == avg_field_length.end() ? 0.0f : it->second;
}

uint64_t SearchSnapshot::doc_freq(const std::string& field, std::string_view term) const {
  uint64_t total = 0;
  for (const auto& segment : segments) {
    const std::optional<FieldInfo> info = segment->field_id(field);
    if (!info) continue;
    const Result<const InvertedIndexReader*> inverted = segment->inverted_index();
    if (!inverted.ok()) continue;
    const Result<uint32_t> found = (*inverted)->doc_freq(info->field_id, term);
    if (found.ok()) total += *found;
  }
  return total;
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
      for (const FieldRecord& record : segment->header().fields) {
        if (record.field_id == section.field_id) field = &record;
      }
      if (field == nullptr || !section.norms) continue;
      KESA_ASSIGN_OR_RETURN(NormsBlock block, parse_norms_block(*section.norms));
      Sum& sum = sums[field->name];
      for (uint8_t byte : block.norms) sum.total += static_cast<float>(decode_norm(byte));
      sum.count += block.norms.size();
    }
  }
  for (const auto& [name, sum] : sums) {
    if (sum.count > 0) {
      snapshot.avg_field_length[name] = static_cast<float>(sum.total / static_cast<double>(sum.count));
    }
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const SearchSnapshot>> make_search_snapshot(
    std::vector<std::shared_ptr<SegmentReader>> segments,
    std::shared_ptr<const AnalyzerRegistry> analyzers, const Mapping& mapping, uint64_t version,
    DeletionSet deletions) {
  auto snapshot = std::make_shared<SearchSnapshot>();
  snapshot->deletions = std::move(deletions);
  snapshot->segments = std::move(segments);
  KESA_TRY(compute_statistics(*snapshot));
  snapshot->analyzers = std::move(analyzers);
  snapshot->mapping = mapping;
  snapshot->version = version;
  return std::shared_ptr<const SearchSnapshot>(std::move(snapshot));
}

}  // namespace kesa
