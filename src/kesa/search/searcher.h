// The searcher: runs a SearchRequest against a SearchSnapshot and produces the SearchResult the
// Python layer wraps, and counts the matches of a query exactly. Segments are collected as
// tasks on the process-wide worker pool (one segment runs on the calling thread), each task
// with its own collector; the calling thread waits, then merges, pages, fuses, rescores and
// applies the total-hits policy. The request and snapshot are only read, so concurrent searches
// on one snapshot are safe. Memory is bounded by size + from per segment and by the segments'
// document counts, never by the requested page size alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/query/query.h"
#include "kesa/scoring/live_docs.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/scoring/weight.h"
#include "kesa/search/request.h"
#include "kesa/search/search_result.h"

namespace kesa {

// Sees every live matching document of every segment next to the hit collector, whatever
// collector ranks the hits (aggregations hook in here). for_segment and finish_segment run in the
// segment's task, on a worker thread and concurrently for different segments, so a factory keeps
// what it gathers per segment ordinal. Its presence switches score pruning off, since every
// match is needed.
class MatchCollectorFactory {
 public:
  virtual ~MatchCollectorFactory() = default;
  // The segment's collector; null skips the segment. An error (corrupt segment bytes) fails the
  // search.
  virtual Result<std::unique_ptr<SegmentCollector>> for_segment(const SegmentReader& segment,
                                                                uint32_t segment_ordinal) = 0;
  // Takes the collector back after the segment's last match.
  virtual Result<void> finish_segment(uint32_t /*segment_ordinal*/,
                                      std::unique_ptr<SegmentCollector> /*collector*/) {
    return {};
  }
};

struct SearchOptions {
  LiveDocsProvider live_docs;
  MatchCollectorFactory* all_matches = nullptr;  // borrowed; null: none
  // Whether several segments may be collected on the worker pool at once. Off collects them one
  // after the other on the calling thread (same hits, scores and exact totals).
  bool parallel = true;
  // Set by search() from the request: documents scoring below min_score are dropped before any
  // collector sees them; the hit collector sees only the matches of post_filter (borrowed).
  std::optional<float> min_score;
  const Weight* post_filter = nullptr;
  // Hand the request's aggregations back as encoded partials (SearchResult::aggregation_partials)
  // instead of merging them, for a caller that merges them with other indexes' partials.
  bool aggregation_partials = false;
};

[[nodiscard]] Result<SearchResult> search(std::shared_ptr<const SearchSnapshot> snapshot,
                                          const SearchRequest& request,
                                          const SearchOptions& options = {});

// The number of live documents that match `query`, every one counted.
[[nodiscard]] Result<uint64_t> count(const SearchSnapshot& snapshot, const Query& query,
                                     const LiveDocsProvider& live_docs = {});

// Feeds every live document that matches `query` to the factory's collector of its segment,
// without scores, all segments on the worker pool. A null collector skips its segment.
[[nodiscard]] Result<void> collect_matches(const SearchSnapshot& snapshot, const Query& query,
                                           const LiveDocsProvider& live_docs,
                                           MatchCollectorFactory& matches);

// Reciprocal rank fusion of a query page and nearest-neighbour hits: the hit at 1-based rank r
// of either list adds 1 / (60 + r) to its document's fused score. Keeps the best `size` by fused
// score (ties in the order the documents were first met, query list first) with that score.
std::vector<Hit> fuse_reciprocal_rank(const std::vector<Hit>& query_hits,
                                      const std::vector<Hit>& knn_hits, uint64_t size);

}  // namespace kesa
