/*
 * Answers the statistics questions weights ask of a snapshot (field averages, term document
 * frequencies), computes those statistics once from every segment's norms when a snapshot is
 * built, and makes the copies used for sharded scoring. Each lookup first notes the request in the
 * recorder if one is set, then prefers the external statistics over the local ones where they have
 * an entry. recorded_statistics turns what a recorder noted into a ScoringStatistics that can be
 * summed across shards and fed back through with_statistics.
 */
#include "kesa/scoring/search_snapshot.h"

#include <unordered_map>

#include "kesa/segment/norms.h"

namespace kesa {

// Linear scan in directory order; the first reader with the id wins.
const SegmentReader* SearchSnapshot::segment(uint64_t segment_id) const {
  for (const auto& reader : segments) {
    if (reader->segment_id() == segment_id) return reader.get();
  }
  return nullptr;
}

float SearchSnapshot::average_length(const std::string& field) const {
  // The field is noted even when the answer ends up coming from local averages.
  if (recorder) recorder->field(field);
  if (external) {
    // External statistics win only when they list the field; otherwise the local average is used,
    // or 0 for a field without norms.
    if (const FieldLengths* lengths = external->field(field)) return lengths->average();
  }
  const auto it = avg_field_length.find(field);
  return it == avg_field_length.end() ? 0.0f : it->second;
}

uint64_t SearchSnapshot::doc_freq(const std::string& field, std::string_view term) const {
  return term_statistics(field, term).doc_freq;
}

TermStatistics SearchSnapshot::term_statistics(const std::string& field,
                                               std::string_view term) const {
  if (recorder) recorder->term(field, term);
  TermStatistics statistics;
  statistics.segments.reserve(segments.size());
  for (const auto& segment : segments) {
    SegmentTermEntry found;
    found.segment = segment.get();
    const std::optional<FieldInfo> info = segment->field_id(field);
    if (info) {
      const Result<const InvertedIndexReader*> inverted = segment->inverted_index();
      // A segment whose dictionary read fails is skipped entirely (no entry pushed), so find
      // returns null for it; a segment lacking the field or the term still gets an entry with a
      // null section and doc_freq 0.
      if (!inverted.ok()) continue;
      const InvertedIndexReader::Section* section = (*inverted)->find_section(info->field_id);
      if (section != nullptr) {
        const Result<std::optional<TermEntry>> entry =
            (*inverted)->seek_term(info->field_id, term);
        if (!entry.ok()) continue;
        if (*entry) {
          const Result<uint32_t> doc_freq = (*inverted)->doc_freq(*section, **entry);
          if (!doc_freq.ok()) continue;
          found.section = section;
          found.entry = **entry;
          found.doc_freq = *doc_freq;
          statistics.doc_freq += *doc_freq;
        }
      }
    }
    statistics.segments.push_back(found);
  }
  if (external) {
    if (const std::optional<uint64_t> global = external->doc_freq(field, term)) {
      // Only the total is replaced; the per-segment entries and their doc_freq stay local.
      statistics.doc_freq = *global;
    }
  }
  return statistics;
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
    // Counted before any norms are read and including deleted documents, matching doc_freq.
    snapshot.doc_count += segment->doc_count();
    KESA_ASSIGN_OR_RETURN(const InvertedIndexReader* inverted, segment->inverted_index());
    for (const auto& section : inverted->sections()) {
      const FieldRecord* field = nullptr;
      // There is no break, so the last record with a matching field_id is the one used.
      for (const FieldRecord& record : segment->header().fields) {
        if (record.field_id == section.field_id) field = &record;
      }
      // Sections without norms, or whose field_id has no record, add nothing to any average.
      if (field == nullptr || !section.norms) continue;
      KESA_ASSIGN_OR_RETURN(NormsBlock block, parse_norms_block(*section.norms));
      Sum& sum = sums[field->name];
      // Each byte is decoded to a length, narrowed to float, then summed in double; count grows by
      // one per norm byte, so a document of length 0 still lowers the average.
      for (uint8_t byte : block.norms) sum.total += static_cast<float>(decode_norm(byte));
      sum.count += block.norms.size();
    }
  }
  for (const auto& [name, sum] : sums) {
    snapshot.field_lengths[name] = FieldLengths{sum.count, sum.total};
    // A field whose norms blocks were all empty gets field_lengths with count 0 but no
    // avg_field_length, so average_length returns 0 for it.
    if (sum.count > 0) {
      snapshot.avg_field_length[name] = static_cast<float>(sum.total / static_cast<double>(sum.count));
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<const SearchSnapshot> with_statistics(
    const SearchSnapshot& snapshot, std::shared_ptr<const ScoringStatistics> statistics) {
  auto copy = std::make_shared<SearchSnapshot>(snapshot);
  // statistics is dereferenced, so it must not be null; doc_count is replaced here once, while
  // averages and frequencies are consulted on each lookup.
  if (statistics->doc_count) copy->doc_count = *statistics->doc_count;
  copy->external = std::move(statistics);
  return copy;
}

std::shared_ptr<const SearchSnapshot> with_recorder(const SearchSnapshot& snapshot,
                                                    std::shared_ptr<StatisticsRecorder> recorder) {
  auto copy = std::make_shared<SearchSnapshot>(snapshot);
  copy->recorder = std::move(recorder);
  return copy;
}

ScoringStatistics recorded_statistics(const SearchSnapshot& snapshot,
                                      const StatisticsRecorder& recorder) {
  ScoringStatistics statistics;
  statistics.doc_count = snapshot.doc_count;
  for (const std::string& field : recorder.fields()) {
    const auto it = snapshot.field_lengths.find(field);
    statistics.fields[field] = it == snapshot.field_lengths.end() ? FieldLengths{} : it->second;
  }
  for (const auto& [field, term] : recorder.terms()) {
    // Goes through snapshot.doc_freq, so external statistics on the snapshot are returned if it
    // has them, and a recorder on it notes the term again, which its set absorbs.
    statistics.terms[field][term] = snapshot.doc_freq(field, term);
  }
  return statistics;
}

Result<std::shared_ptr<const SearchSnapshot>> make_search_snapshot(
    std::vector<std::shared_ptr<SegmentReader>> segments,
    std::shared_ptr<const AnalyzerRegistry> analyzers, const Mapping& mapping, uint64_t version,
    DeletionSet deletions) {
  auto snapshot = std::make_shared<SearchSnapshot>();
  snapshot->deletions = std::move(deletions);
  snapshot->segments = std::move(segments);
  // Segments must be in place before this; on a norms error the half-built snapshot is dropped and
  // the error returned.
  KESA_TRY(compute_statistics(*snapshot));
  snapshot->analyzers = std::move(analyzers);
  snapshot->mapping = mapping;
  snapshot->version = version;
  return std::shared_ptr<const SearchSnapshot>(std::move(snapshot));
}

}  // namespace kesa
