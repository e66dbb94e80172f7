// Nearest-neighbour search for a request's "knn" member. In each segment the HNSW graph of the
// field is searched for the k nearest live documents, each scored 1 / (1 + distance); the
// searcher runs one such task per segment and keeps the k best of all. The documents found also
// reach the collector that sees every match (aggregations), alone or next to a query's matches.
// Everything here only reads the snapshot, so segment tasks may call it from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/mapping/mapping.h"
#include "kesa/scoring/hit.h"
#include "kesa/scoring/live_docs.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/search/request.h"
#include "kesa/search/search_result.h"
#include "kesa/search/searcher.h"

namespace kesa {

// InvalidQuery when the query vector cannot be compared with the field's vectors: an element is
// not a finite 32-bit float, or the mapping gives the field a positive "dims" and the vector has
// another number of elements. A field that
// is unknown or not a dense_vector field is no error: no segment has vectors for it, so the
// request finds nothing, and neither does one on a field without "dims" (whose vectors are not
// indexed).
[[nodiscard]] Result<void> check_knn_request(const Mapping& mapping, const KnnRequest& knn);

// The k nearest live documents of one segment, nearest first; none when the segment has no
// vectors for the field. Errors: a corrupt vector payload.
[[nodiscard]] Result<std::vector<ScoredHit>> segment_knn(const SegmentReader& segment,
                                                         const KnnRequest& knn,
                                                         const DeletedDocs& deleted);

// Hands the nearest-neighbour hits (live documents, any order) to the every-match collector of
// each segment of the snapshot, in increasing document order, with their scores. Used when there
// is no query: the neighbours are then the matches.
[[nodiscard]] Result<void> feed_knn_matches(const SearchSnapshot& snapshot,
                                            const std::vector<Hit>& neighbours,
                                            MatchCollectorFactory& matches);

// The every-match hook of a search with a query and a knn member: each segment's collector sees
// the union of the query's matches and the nearest-neighbour hits, every document once and in
// increasing order (a neighbour the query also matches comes with its query score). The
// neighbours after the query's last match of a segment are handed over when the segment's
// collector is finished, before the collector it wraps is.
class KnnMatchUnion final : public MatchCollectorFactory {
 public:
  KnnMatchUnion(MatchCollectorFactory& matches, const std::vector<Hit>& neighbours);
  Result<std::unique_ptr<SegmentCollector>> for_segment(const SegmentReader& segment,
                                                        uint32_t segment_ordinal) override;
  Result<void> finish_segment(uint32_t segment_ordinal,
                              std::unique_ptr<SegmentCollector> collector) override;
  // After the query's search: hands the neighbours of the segments the search never asked a
  // collector for (a query that can match nothing asks for none) to their collectors.
  [[nodiscard]] Result<void> feed_unserved(const SearchSnapshot& snapshot);

 private:
  MatchCollectorFactory& matches_;
  std::mutex served_mutex_;
  std::set<uint64_t> served_;  // segment ids for_segment was called for
  // Per segment id: the neighbours' documents and scores, in increasing document order.
  std::map<uint64_t, std::vector<ScoredHit>> neighbours_;
};

}  // namespace kesa
