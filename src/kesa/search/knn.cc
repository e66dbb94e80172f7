#include "kesa/search/knn.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "kesa/segment/reader.h"
#include "kesa/vector/hnsw.h"

namespace kesa {
namespace {

uint32_t at_most(uint64_t value, uint32_t limit) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, limit));
}

// The neighbours of each segment id, in increasing document order.
std::map<uint64_t, std::vector<ScoredHit>> by_segment(const std::vector<Hit>& neighbours) {
  std::map<uint64_t, std::vector<ScoredHit>> out;
  for (const Hit& hit : neighbours) {
    out[hit.segment_id].push_back(ScoredHit{nullptr, hit.doc, hit.score});
  }
  for (auto& [segment_id, hits] : out) {
    std::sort(hits.begin(), hits.end(),
              [](const ScoredHit& a, const ScoredHit& b) { return a.doc < b.doc; });
  }
  return out;
}

// Passes a segment's query matches on to `target` and slips the neighbours in between them, so
// that `target` sees every document of either once, in increasing order.
class UnionCollector final : public SegmentCollector {
 public:
  UnionCollector(std::unique_ptr<SegmentCollector> target, const std::vector<ScoredHit>& extra)
      : target_(std::move(target)), extra_(extra) {}

  // After the segment's last query match: hands over the neighbours after it and gives the
  // wrapped collector back.
  std::unique_ptr<SegmentCollector> finish() {
    for (; next_ < extra_.size(); ++next_) target_->collect(extra_[next_].doc, extra_[next_].score);
    return std::move(target_);
  }

  void collect(uint32_t doc, float score) override {
    pass_neighbours_up_to(doc);
    target_->collect(doc, score);
  }

  void collect_batch(const uint32_t* docs, const float* scores, size_t n) override {
    size_t start = 0;
    while (start < n && next_ < extra_.size()) {
      // The run up to the next neighbour goes on as one run.
      const uint32_t bound = extra_[next_].doc;
      size_t end = start;
      while (end < n && docs[end] < bound) ++end;
      if (end > start) target_->collect_batch(docs + start, scores + start, end - start);
      if (end == n) return;
      pass_neighbours_up_to(docs[end]);
      start = end;
    }
    if (start < n) target_->collect_batch(docs + start, scores + start, n - start);
  }

 private:
  // Hands over the neighbours before `doc`; one equal to `doc` is dropped, as the query's match
  // brings it.
  void pass_neighbours_up_to(uint32_t doc) {
    for (; next_ < extra_.size() && extra_[next_].doc <= doc; ++next_) {
      if (extra_[next_].doc < doc) target_->collect(extra_[next_].doc, extra_[next_].score);
    }
  }

  std::unique_ptr<SegmentCollector> target_;
  const std::vector<ScoredHit>& extra_;
  size_t next_ = 0;
};

}  // namespace

Result<void> check_knn_request(const Mapping& mapping, const KnnRequest& knn) {
  for (float element : knn.query_vector) {
    if (!std::isfinite(element)) {
      return Error::invalid_query(
          "knn query_vector: every element must be a finite 32-bit float");
    }
  }
  const std::optional<size_t> position = mapping.lookup(knn.field);
  if (!position) return {};
  const FieldDef& field = mapping.fields()[*position];
  if (field.type != FieldType::kDenseVector || field.dims == 0) return {};
  if (knn.query_vector.size() != field.dims) {
    return Error::invalid_query("knn query_vector has " + std::to_string(knn.query_vector.size()) +
                                " elements, but dense_vector field \"" + knn.field +
                                "\" has dims " + std::to_string(field.dims));
  }
  return {};
}

Result<std::vector<ScoredHit>> segment_knn(const SegmentReader& segment, const KnnRequest& knn,
                                           const DeletedDocs& deleted) {
  std::vector<ScoredHit> hits;
  const std::optional<FieldInfo> field = segment.field_id(knn.field);
  if (!field || field->type != FieldType::kDenseVector || knn.k == 0) return hits;
  KESA_ASSIGN_OR_RETURN(const std::shared_ptr<const GraphReader> graph,
                        segment.vectors(field->field_id));
  if (!graph) return hits;
  // Node numbers are document numbers: a graph with more nodes than the segment has documents
  // would name documents that do not exist.
  if (graph->node_count() > segment.doc_count()) {
    return Error::index_corrupted("vector payload of field \"" + knn.field + "\" has " +
                                  std::to_string(graph->node_count()) + " nodes in a segment of " +
                                  std::to_string(segment.doc_count()) + " documents");
  }
  // No search can keep more candidates than the graph has nodes.
  const uint32_t nodes = std::max<uint32_t>(graph->node_count(), 1);
  const std::vector<Neighbour> found =
      knn_search(*graph, knn.query_vector, at_most(knn.k, nodes),
                 at_most(knn.num_candidates, nodes), deleted);
  hits.reserve(found.size());
  for (const Neighbour& n : found) {
    hits.push_back(ScoredHit{&segment, n.node, 1.0f / (1.0f + n.distance)});
  }
  return hits;
}

namespace {

// Hands each segment's neighbours to its collector, for the segments `wanted` accepts.
template <typename Wanted>
Result<void> feed_segments(const SearchSnapshot& snapshot,
                           const std::map<uint64_t, std::vector<ScoredHit>>& grouped,
                           MatchCollectorFactory& matches, const Wanted& wanted) {
  for (size_t i = 0; i < snapshot.segments.size(); ++i) {
    const SegmentReader& segment = *snapshot.segments[i];
    if (!wanted(segment.segment_id())) continue;
    const auto ordinal = static_cast<uint32_t>(i);
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<SegmentCollector> collector,
                          matches.for_segment(segment, ordinal));
    if (!collector) continue;
    const auto found = grouped.find(segment.segment_id());
    if (found != grouped.end()) {
      for (const ScoredHit& hit : found->second) collector->collect(hit.doc, hit.score);
    }
    KESA_TRY(matches.finish_segment(ordinal, std::move(collector)));
  }
  return {};
}

}  // namespace

Result<void> feed_knn_matches(const SearchSnapshot& snapshot, const std::vector<Hit>& neighbours,
                              MatchCollectorFactory& matches) {
  return feed_segments(snapshot, by_segment(neighbours), matches, [](uint64_t) { return true; });
}

Result<void> KnnMatchUnion::feed_unserved(const SearchSnapshot& snapshot) {
  return feed_segments(snapshot, neighbours_, matches_, [&](uint64_t segment_id) {
    return served_.count(segment_id) == 0;
  });
}

KnnMatchUnion::KnnMatchUnion(MatchCollectorFactory& matches, const std::vector<Hit>& neighbours)
    : matches_(matches), neighbours_(by_segment(neighbours)) {}

Result<std::unique_ptr<SegmentCollector>> KnnMatchUnion::for_segment(
    const SegmentReader& segment, uint32_t segment_ordinal) {
  {
    // Segment tasks ask for their collectors concurrently.
    const std::lock_guard<std::mutex> lock(served_mutex_);
    served_.insert(segment.segment_id());
  }
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<SegmentCollector> target,
                        matches_.for_segment(segment, segment_ordinal));
  if (!target) return target;
  const auto found = neighbours_.find(segment.segment_id());
  static const std::vector<ScoredHit> kNone;
  return std::unique_ptr<SegmentCollector>(std::make_unique<UnionCollector>(
      std::move(target), found == neighbours_.end() ? kNone : found->second));
}

Result<void> KnnMatchUnion::finish_segment(uint32_t segment_ordinal,
                                           std::unique_ptr<SegmentCollector> collector) {
  // Every collector this factory hands out is a UnionCollector.
  return matches_.finish_segment(segment_ordinal,
                                 static_cast<UnionCollector&>(*collector).finish());
}

}  // namespace kesa
