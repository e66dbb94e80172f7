// SearchSnapshot: the read-only view of one commit that searches run against: a reader for every
// committed segment (bytes held in memory), the deletion sets of the same commit, the analyzers,
// a copy of the mapping and the scoring statistics over all segments. Shared by reference with the results of the searches that used
// it, which keep it alive after later writes or after the engine is gone. Immutable once built,
// so any thread may read it. The engine builds it from the index file (index/snapshot_loader.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kesa/analysis/registry.h"
#include "kesa/core/result.h"
#include "kesa/mapping/mapping.h"
#include "kesa/scoring/live_docs.h"
#include "kesa/scoring/scoring_statistics.h"
#include "kesa/segment/reader.h"

namespace kesa {

// Where a term lies in one segment, found once per search.
struct SegmentTermEntry {
  const SegmentReader* segment = nullptr;
  const InvertedIndexReader::Section* section = nullptr;  // null: the segment lacks the term
  TermEntry entry;
  uint32_t doc_freq = 0;
};

// A term's index-wide document frequency and its entry in each segment whose dictionary could
// be read (a segment left out is looked up again by its scorer, which reports the error).
struct TermStatistics {
  uint64_t doc_freq = 0;
  std::vector<SegmentTermEntry> segments;

  // The entry of `segment`, or null when it was not looked up.
  const SegmentTermEntry* find(const SegmentReader& segment) const {
    for (const SegmentTermEntry& entry : segments) {
      if (entry.segment == &segment) return &entry;
    }
    return nullptr;
  }
};

struct SearchSnapshot {
  std::vector<std::shared_ptr<SegmentReader>> segments;  // directory order
  std::shared_ptr<const AnalyzerRegistry> analyzers;
  Mapping mapping;
  uint64_t version = 0;  // the engine's write_version when it was built
  // The documents the commit marks deleted; searches skip them (live_docs_of).
  DeletionSet deletions;

  // Scoring statistics: documents over all segments (deleted ones included), and per field the
  // average length decoded from the norms of every segment that has them (documents without the
  // field count with length 0). A field without norms anywhere has no entry.
  uint64_t doc_count = 0;
  std::unordered_map<std::string, float> avg_field_length;
  // The norms' document count and summed lengths behind each average.
  std::unordered_map<std::string, FieldLengths> field_lengths;
  // Statistics from outside (the sums over a sharded index's shards): the averages and
  // document frequencies they hold replace the local ones (doc_count is replaced when the copy
  // is made, see with_statistics). Null for an ordinary search.
  std::shared_ptr<const ScoringStatistics> external;
  // When set, notes every field average and term frequency the weights ask for.
  std::shared_ptr<StatisticsRecorder> recorder;

  // The reader of a segment id, or null.
  const SegmentReader* segment(uint64_t segment_id) const;
  // The field's average length, 0 when it has no norms anywhere.
  float average_length(const std::string& field) const;
  // The term's document frequency summed over every segment (deleted documents included, like
  // doc_count), so that a document's score does not depend on how documents were batched into
  // segments. One dictionary lookup per segment; a segment whose dictionary cannot be read adds
  // nothing here (its scorer reports the corruption).
  uint64_t doc_freq(const std::string& field, std::string_view term) const;
  // The same, keeping where the term lies in each segment so that scorers open its postings
  // without searching the dictionary again.
  TermStatistics term_statistics(const std::string& field, std::string_view term) const;
};

// A copy of `snapshot` that scores with `statistics` where they have an entry and with its own
// statistics elsewhere. Shares the segment readers.
std::shared_ptr<const SearchSnapshot> with_statistics(const SearchSnapshot& snapshot,
                                                      std::shared_ptr<const ScoringStatistics> statistics);
// A copy of `snapshot` whose weights note the statistics they read in `recorder`.
std::shared_ptr<const SearchSnapshot> with_recorder(const SearchSnapshot& snapshot,
                                                    std::shared_ptr<StatisticsRecorder> recorder);
// The local statistics of the fields and terms `recorder` noted, with the document count.
ScoringStatistics recorded_statistics(const SearchSnapshot& snapshot,
                                      const StatisticsRecorder& recorder);

// A snapshot over `segments` (directory order) with its statistics computed from their norms,
// which costs one pass over every norms block. Errors are corrupt norms bytes.
Result<std::shared_ptr<const SearchSnapshot>> make_search_snapshot(
    std::vector<std::shared_ptr<SegmentReader>> segments,
    std::shared_ptr<const AnalyzerRegistry> analyzers, const Mapping& mapping, uint64_t version,
    DeletionSet deletions = {});

}  // namespace kesa
