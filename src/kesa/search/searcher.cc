#include "kesa/search/searcher.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <utility>

#include <tbb/task_group.h>

#include "kesa/core/worker_pool.h"
#include "kesa/query/create_weight.h"
#include "kesa/scoring/collapse_collector.h"
#include "kesa/scoring/shared_pruning.h"
#include "kesa/scoring/sort.h"
#include "kesa/scoring/sort_collector.h"
#include "kesa/scoring/top_score_collector.h"
#include "kesa/search/aggregation_collectors.h"
#include "kesa/search/hit_gate.h"
#include "kesa/search/inner_hits.h"
#include "kesa/search/knn.h"
#include "kesa/segment/reader.h"

namespace kesa {
namespace {

// What the query step of a search produced: the page (first `from` hits already dropped), the
// count of the documents the collectors received, and whether pruning passed over matches.
struct Collected {
  std::vector<Hit> hits;
  uint64_t total = 0;
  bool pruned = false;
};

// Every failure to build a weight reaches the caller: a query kind that cannot execute must not
// look like a query that matched nothing, and unreadable index bytes are reported. (Regular
// expressions that do not compile are already request errors when the query is parsed.)
Result<std::unique_ptr<Weight>> build_weight(const Query& query, const SearchSnapshot& snapshot,
                                             bool filter_mode) {
  return create_weight(query, snapshot, filter_mode);
}

// Passes only the documents that are not deleted on to `target`.
class LiveFilterCollector final : public SegmentCollector {
 public:
  LiveFilterCollector(SegmentCollector& target, const DeletedDocs& deleted)
      : target_(target), deleted_(deleted) {}
  void collect(uint32_t doc, float score) override {
    if (!deleted_(doc)) target_.collect(doc, score);
  }
  // Passes the run's live documents on as one run.
  void collect_batch(const uint32_t* docs, const float* scores, size_t n) override {
    constexpr size_t kRun = 128;
    uint32_t live_docs[kRun];
    float live_scores[kRun];
    size_t live = 0;
    for (size_t i = 0; i < n; ++i) {
      if (deleted_(docs[i])) continue;
      live_docs[live] = docs[i];
      live_scores[live] = scores[i];
      if (++live == kRun) {
        target_.collect_batch(live_docs, live_scores, live);
        live = 0;
      }
    }
    if (live > 0) target_.collect_batch(live_docs, live_scores, live);
  }
  float min_competitive_score() const override { return target_.min_competitive_score(); }
  void note_pruned() override { target_.note_pruned(); }
  uint32_t competitive_doc(uint32_t target) override { return target_.competitive_doc(target); }

 private:
  SegmentCollector& target_;
  const DeletedDocs& deleted_;
};

// Feeds the live matching documents of one segment to `collector`: all at once through the
// weight's collect_all when it takes the segment, else by iterating the scorer and handing it
// the collector's threshold whenever that rises. Scores are computed only when needed.
Result<void> collect_segment(const Weight& weight, const SegmentReader& segment, uint32_t ordinal,
                             const DeletedDocs& deleted, bool needs_scores,
                             SegmentCollector& collector) {
  if (weight.matches_all() && !deleted) {
    // Every document matches with the same score: one range, which collectors take whole.
    if (segment.doc_count() > 0) collector.collect_range(0, segment.doc_count(), 1.0f);
    return {};
  }
  std::optional<LiveFilterCollector> filtered;
  if (deleted) filtered.emplace(collector, deleted);
  SegmentCollector& target = filtered ? static_cast<SegmentCollector&>(*filtered) : collector;

  KESA_ASSIGN_OR_RETURN(const std::optional<uint64_t> fed,
                        weight.collect_all(segment, target, ordinal));
  if (fed) return {};

  KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, weight.scorer(segment));
  if (!supplier) return {};
  std::unique_ptr<Scorer> scorer = supplier->get();
  if (!scorer) return {};
  float given = 0;
  const auto tell_threshold = [&] {
    const float threshold = collector.min_competitive_score();
    if (threshold > given) {
      given = threshold;
      scorer->set_min_competitive_score(threshold);
    }
  };
  tell_threshold();
  // The collector is asked once per window of documents where its wanted documents start.
  constexpr uint32_t kWindow = 128;
  uint64_t window_end = 0;
  for (uint32_t doc = scorer->doc(); doc != NO_MORE_DOCS; doc = scorer->next()) {
    while (doc != NO_MORE_DOCS && doc >= window_end) {
      const uint32_t wanted = collector.competitive_doc(doc);
      if (wanted == doc) {
        window_end = uint64_t{doc} / kWindow * kWindow + kWindow;
      } else {
        doc = wanted == NO_MORE_DOCS ? NO_MORE_DOCS : scorer->advance(wanted);
      }
    }
    if (doc == NO_MORE_DOCS) break;
    if (deleted && deleted(doc)) continue;
    collector.collect(doc, needs_scores ? scorer->score() : 0.0f);
    tell_threshold();
  }
  if (scorer->pruned()) collector.note_pruned();
  return scorer->status();
}

// Runs task(i) for every segment: as tasks on the worker pool when allowed and there are
// several, else one after the other here. Returns the first error in segment order.
template <typename Task>
Result<void> for_each_segment(size_t count, bool parallel, const Task& task) {
  if (!parallel || count <= 1) {
    for (size_t i = 0; i < count; ++i) KESA_TRY(task(i));
    return {};
  }
  std::vector<std::optional<Error>> errors(count);
  worker_pool().execute([&] {
    tbb::task_group group;
    for (size_t i = 0; i < count; ++i) {
      group.run([&, i] {
        Result<void> done = task(i);
        if (!done.ok()) errors[i] = std::move(done).error();
      });
    }
    group.wait();
  });
  for (std::optional<Error>& error : errors) {
    if (error) return std::move(*error);
  }
  return {};
}

// Per-segment inputs prepared on the calling thread: the documents no collector may see, that
// is the deleted documents and the nested child documents. A child is reached only through the
// nested query that names it, never as a match of a top-level query (hits, totals, counts,
// aggregations and delete_by_query see top-level documents alone).
struct SegmentInputs {
  std::vector<DeletedDocs> deleted;
};

DeletedDocs without_nested_children(const SegmentReader& segment, DeletedDocs deleted) {
  if (!segment.header().root_bitmap) return deleted;
  if (!deleted) return [&segment](uint32_t doc) { return !segment.is_root(doc); };
  return [&segment, deleted = std::move(deleted)](uint32_t doc) {
    return !segment.is_root(doc) || deleted(doc);
  };
}

SegmentInputs prepare_segments(const SearchSnapshot& snapshot, const SearchOptions& options) {
  SegmentInputs inputs;
  const size_t n = snapshot.segments.size();
  inputs.deleted.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const SegmentReader& segment = *snapshot.segments[i];
    DeletedDocs deleted = options.live_docs ? options.live_docs(segment) : DeletedDocs();
    inputs.deleted[i] = without_nested_children(segment, std::move(deleted));
  }
  return inputs;
}

// The hit collector of a segment, fanned out to the every-match collector when there is one,
// which is created and finished here, in the segment's task. A fan-out asks for no threshold,
// so nothing is pruned while every match is wanted.
// A request's min_score gates every collector, its post_filter only the hit collector.
template <typename Body>
Result<void> with_all_matches(SegmentCollector& hits, const SearchOptions& options,
                              const SegmentReader& segment, size_t ordinal, const Body& body) {
  std::optional<HitGate> post_filter;
  SegmentCollector* hit_target = &hits;
  if (options.post_filter != nullptr) {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier,
                          options.post_filter->scorer(segment));
    post_filter.emplace(hits, std::nullopt, true, supplier ? supplier->get() : nullptr);
    hit_target = &*post_filter;
  }
  const auto run = [&](SegmentCollector& collector) -> Result<void> {
    if (!options.min_score) {
      KESA_TRY(body(collector));
    } else {
      HitGate gate(collector, options.min_score, false, nullptr);
      KESA_TRY(body(gate));
    }
    return post_filter ? post_filter->status() : Result<void>();
  };
  MatchCollectorFactory* factory = options.all_matches;
  if (factory == nullptr) return run(*hit_target);
  const auto segment_ordinal = static_cast<uint32_t>(ordinal);
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<SegmentCollector> all_matches,
                        factory->for_segment(segment, segment_ordinal));
  if (!all_matches) return run(*hit_target);
  FanOutCollector fan_out({hit_target, all_matches.get()});
  KESA_TRY(run(fan_out));
  return factory->finish_segment(segment_ordinal, std::move(all_matches));
}

uint64_t capacity_for(uint64_t k, uint64_t docs) { return std::min(k, docs); }

Hit to_hit(const ScoredHit& hit) {
  return Hit{hit.segment->segment_id(), hit.doc, hit.score, std::nullopt};
}

// --- plain top-k by score -------------------------------------------------------------------

// One segment's top-k heap with its count. Counts reach the shared gate in batches (at once
// when this segment alone has counted enough), and an exact search, which never prunes,
// touches no shared state per document.
class TopScoreTask final : public SegmentCollector {
 public:
  static constexpr uint64_t kCountBatch = 256;

  TopScoreTask(TopScoreCollector& heap, const SegmentReader& segment, uint32_t ordinal,
               uint64_t k, SharedPruning& shared)
      : heap_(heap), segment_(&segment), ordinal_(ordinal), k_(k), shared_(shared) {}

  void collect(uint32_t doc, float score) override {
    heap_.offer(ScoredHit{segment_, doc, score});
    counted(1);
  }

  void collect_batch(const uint32_t* docs, const float* scores, size_t n) override {
    // Once pruning is open, a score below the threshold another segment published cannot reach
    // the page (an equal one still can: it may win the tie by segment order).
    float floor = -std::numeric_limits<float>::infinity();
    if (shared_.open() && shared_.threshold() > 0) floor = shared_.threshold();
    size_t i = 0;
    for (; i < n && !heap_.is_full(); ++i) {
      if (score_less(scores[i], floor)) continue;
      heap_.offer(ScoredHit{segment_, docs[i], scores[i]});
    }
    if (i < n && heap_.capacity() > 0) {
      // A full heap takes only what beats its lowest entry; test that here before offering.
      float lowest = heap_.min_score();
      for (; i < n; ++i) {
        if (!score_less(lowest, scores[i]) || score_less(scores[i], floor)) continue;
        heap_.offer(ScoredHit{segment_, docs[i], scores[i]});
        lowest = heap_.min_score();
      }
    }
    counted(n);
  }

  // Equal scores: a document enters the heap only while it is not full or holds lower scores
  // (a later document loses a tie), so past that the range is only counted.
  void collect_range(uint32_t first, uint32_t end, float score) override {
    const bool below_floor = shared_.open() && shared_.threshold() > 0 &&
                             score_less(score, shared_.threshold());
    for (uint32_t doc = first; doc < end && !below_floor && heap_.capacity() > 0; ++doc) {
      if (heap_.is_full() && !score_less(heap_.min_score(), score)) break;
      heap_.offer(ScoredHit{segment_, doc, score});
    }
    counted(end - first);
  }

  float min_competitive_score() const override {
    if (!shared_.open()) return 0;
    const float local = holds_k() ? heap_.min_score() : 0.0f;
    return std::max(local, shared_.threshold_for(ordinal_));
  }
  void note_pruned() override { pruned_ = true; }

  void finish() { flush_count(); }
  uint64_t count() const { return count_; }
  bool pruned() const { return pruned_; }

 private:
  // Only a heap holding k hits says something about the page; a segment with fewer documents
  // than k never does.
  bool holds_k() const { return k_ > 0 && heap_.size() >= k_; }
  // Counts n received documents and publishes the heap's threshold when it rose.
  void counted(uint64_t n) {
    count_ += n;
    if (shared_.never()) return;
    pending_ += n;
    if (pending_ >= kCountBatch || count_ >= shared_.prune_after()) flush_count();
    if (holds_k() && heap_.min_score() > published_) {
      published_ = heap_.min_score();
      shared_.raise(published_, ordinal_);
    }
  }
  void flush_count() {
    if (pending_ > 0) shared_.add_counted(pending_);
    pending_ = 0;
  }

  TopScoreCollector& heap_;
  const SegmentReader* segment_;
  uint32_t ordinal_;
  uint64_t k_;
  SharedPruning& shared_;
  uint64_t count_ = 0;
  uint64_t pending_ = 0;
  float published_ = 0;
  bool pruned_ = false;
};

Result<Collected> collect_top_scores(const SearchSnapshot& snapshot, const Weight& weight,
                                     uint64_t k, uint64_t from, uint64_t prune_after,
                                     const SearchOptions& options) {
  const size_t n = snapshot.segments.size();
  SegmentInputs inputs = prepare_segments(snapshot, options);
  SharedPruning shared(prune_after);
  std::vector<TopScoreCollector> heaps;
  heaps.reserve(n);
  uint64_t total_docs = 0;
  for (const auto& segment : snapshot.segments) {
    heaps.emplace_back(capacity_for(k, segment->doc_count()));
    total_docs += segment->doc_count();
  }
  std::vector<uint64_t> counts(n, 0);
  std::vector<char> pruned(n, 0);

  KESA_TRY(for_each_segment(n, options.parallel, [&](size_t i) -> Result<void> {
    const SegmentReader& segment = *snapshot.segments[i];
    TopScoreTask task(heaps[i], segment, static_cast<uint32_t>(i), k, shared);
    KESA_TRY(with_all_matches(task, options, segment, i,
                              [&](SegmentCollector& collector) {
                                return collect_segment(weight, segment, static_cast<uint32_t>(i),
                                                       inputs.deleted[i],
                                                       k > 0 || options.min_score.has_value(),
                                                       collector);
                              }));
    task.finish();
    counts[i] = task.count();
    pruned[i] = task.pruned();
    return {};
  }));

  Collected collected;
  TopScoreCollector merged(capacity_for(k, total_docs));
  for (size_t i = 0; i < n; ++i) {
    merged.merge_from(std::move(heaps[i]));
    collected.total += counts[i];
    collected.pruned = collected.pruned || pruned[i] != 0;
  }
  std::vector<ScoredHit> sorted = std::move(merged).into_sorted();
  skip_first(sorted, from);
  collected.hits.reserve(sorted.size());
  for (const ScoredHit& hit : sorted) collected.hits.push_back(to_hit(hit));
  return collected;
}

// --- sorted and collapsed searches ----------------------------------------------------------

Result<Collected> collect_sorted(const SearchSnapshot& snapshot, const Weight& weight,
                                 const std::vector<SortSpec>& specs,
                                 const std::optional<std::vector<SortValue>>& search_after,
                                 uint64_t k, uint64_t from, uint64_t prune_after,
                                 const SearchOptions& options) {
  const size_t n = snapshot.segments.size();
  SegmentInputs inputs = prepare_segments(snapshot, options);
  const bool needs_scores = sort_needs_scores(specs) || options.min_score.has_value();
  // Opens early stopping once the segments together counted what the tracked total needs.
  SharedPruning gate(prune_after);
  std::optional<SharedSortBound> bound;
  if (!gate.never() && sort_early_stop() && !specs.empty() &&
      specs[0].key == SortSpec::Key::kField) {
    KESA_ASSIGN_OR_RETURN(const bool shared,
                          SharedSortBound::applies(snapshot.segments, specs[0].field));
    if (shared) bound.emplace(k, specs[0]);
  }
  std::vector<SortCollector> collectors;
  collectors.reserve(n);
  uint64_t total_docs = 0;
  for (const auto& segment : snapshot.segments) {
    collectors.emplace_back(capacity_for(k, segment->doc_count()), specs, search_after);
    total_docs += segment->doc_count();
  }
  std::vector<uint64_t> counts(n, 0);
  std::vector<char> pruned(n, 0);

  KESA_TRY(for_each_segment(n, options.parallel, [&](size_t i) -> Result<void> {
    const SegmentReader& segment = *snapshot.segments[i];
    KESA_ASSIGN_OR_RETURN(SortSegmentCollector task,
                          SortSegmentCollector::create(collectors[i], segment, &gate,
                                                               bound ? &*bound : nullptr));
    KESA_TRY(with_all_matches(task, options, segment, i,
                              [&](SegmentCollector& collector) {
                                return collect_segment(weight, segment, static_cast<uint32_t>(i),
                                                       inputs.deleted[i], needs_scores,
                                                       collector);
                              }));
    task.finish();
    counts[i] = task.count();
    pruned[i] = task.pruned();
    return {};
  }));

  Collected collected;
  SortCollector merged(capacity_for(k, total_docs), specs);
  for (size_t i = 0; i < n; ++i) {
    merged.merge_from(std::move(collectors[i]));
    collected.total += counts[i];
    collected.pruned = collected.pruned || pruned[i] != 0;
  }
  std::vector<SortedHit> sorted = std::move(merged).into_sorted();
  skip_first(sorted, from);
  collected.hits.reserve(sorted.size());
  for (SortedHit& hit : sorted) {
    collected.hits.push_back(
        Hit{hit.segment->segment_id(), hit.doc, hit.score, std::move(hit.values)});
  }
  return collected;
}

Result<Collected> collect_collapsed(const SearchSnapshot& snapshot, const Weight& weight,
                                    const std::string& field, uint64_t k, uint64_t from,
                                    const SearchOptions& options) {
  const size_t n = snapshot.segments.size();
  SegmentInputs inputs = prepare_segments(snapshot, options);
  std::vector<CollapseCollector> collectors(n);
  std::vector<uint64_t> counts(n, 0);

  KESA_TRY(for_each_segment(n, options.parallel, [&](size_t i) -> Result<void> {
    const SegmentReader& segment = *snapshot.segments[i];
    KESA_ASSIGN_OR_RETURN(CollapseSegmentCollector task,
                          CollapseSegmentCollector::create(collectors[i], segment, field));
    KESA_TRY(with_all_matches(task, options, segment, i,
                              [&](SegmentCollector& collector) {
                                return collect_segment(weight, segment, static_cast<uint32_t>(i),
                                                       inputs.deleted[i], true, collector);
                              }));
    counts[i] = task.count();
    return {};
  }));

  Collected collected;
  CollapseCollector merged;
  for (size_t i = 0; i < n; ++i) {
    merged.merge_from(collectors[i]);
    collected.total += counts[i];
  }
  std::vector<ScoredHit> sorted = std::move(merged).into_sorted(k);
  skip_first(sorted, from);
  collected.hits.reserve(sorted.size());
  for (const ScoredHit& hit : sorted) collected.hits.push_back(to_hit(hit));
  return collected;
}

// --- the steps after collection -------------------------------------------------------------

float combine_rescore(RescoreMode mode, float q, float r) {
  switch (mode) {
    case RescoreMode::kMultiply:
      return q * r;
    case RescoreMode::kAvg:
      return (q + r) * 0.5f;
    case RescoreMode::kMax:
      return std::max(q, r);
    case RescoreMode::kMin:
      return std::min(q, r);
    case RescoreMode::kTotal:
      break;
  }
  return q + r;
}

bool ranks_before_by_score(const Hit& a, const Hit& b) {
  if (score_less(b.score, a.score)) return true;
  if (score_less(a.score, b.score)) return false;
  return a.doc < b.doc;
}

// Rescores the first window_size hits of the page with the rescore query and re-sorts them;
// the hits after the window keep their scores and places.
Result<void> rescore_page(const SearchSnapshot& snapshot, const RescoreRequest& rescore,
                          std::vector<Hit>& hits) {
  KESA_ASSIGN_OR_RETURN(const std::unique_ptr<Weight> weight,
                        build_weight(*rescore.query, snapshot, false));
  if (!weight) return {};
  const size_t window = static_cast<size_t>(std::min<uint64_t>(rescore.window_size, hits.size()));

  // Each segment's scorer only moves forward, so its hits are visited in document order.
  std::vector<size_t> order(window);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (hits[a].segment_id != hits[b].segment_id) return hits[a].segment_id < hits[b].segment_id;
    return hits[a].doc < hits[b].doc;
  });

  size_t start = 0;
  while (start < order.size()) {
    const uint64_t segment_id = hits[order[start]].segment_id;
    size_t end = start;
    while (end < order.size() && hits[order[end]].segment_id == segment_id) ++end;

    std::unique_ptr<Scorer> scorer;
    if (const SegmentReader* segment = snapshot.segment(segment_id)) {
      KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, weight->scorer(*segment));
      if (supplier) scorer = supplier->get();
    }
    for (size_t i = start; i < end; ++i) {
      Hit& hit = hits[order[i]];
      float value = 0;
      if (scorer) {
        if (scorer->doc() < hit.doc) scorer->advance(hit.doc);
        if (scorer->doc() == hit.doc) value = scorer->score();
      }
      hit.score = combine_rescore(rescore.score_mode, rescore.query_weight * hit.score,
                                  rescore.rescore_query_weight * value);
    }
    if (scorer) KESA_TRY(scorer->status());
    start = end;
  }
  std::stable_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(window),
                   ranks_before_by_score);
  return {};
}

void apply_track_total_hits(const TrackTotalHits& track, bool pruned, SearchResult& result) {
  switch (track.mode) {
    case TrackTotalHits::Mode::kExact:
      result.total_is_lower_bound = pruned;
      return;
    case TrackTotalHits::Mode::kOff:
      result.total = 0;
      result.total_is_lower_bound = true;
      return;
    case TrackTotalHits::Mode::kAtMost:
      result.total_is_lower_bound = pruned || result.total > track.limit;
      result.total = std::min(result.total, track.limit);
      return;
  }
}

uint64_t prune_after_for(const TrackTotalHits& track) {
  switch (track.mode) {
    case TrackTotalHits::Mode::kOff:
      return 0;
    case TrackTotalHits::Mode::kAtMost:
      return prune_after_tracked_limit(track.limit);
    case TrackTotalHits::Mode::kExact:
      break;
  }
  return kNeverPrune;
}

// The query step: the collector the request asks for over the query (match_all without one).
Result<Collected> run_query(const SearchSnapshot& snapshot, const SearchRequest& request,
                            const Query& query, bool has_query, const SearchOptions& options) {
  const uint64_t k = page_capacity(request.size, request.from);
  const bool sorted = request.sort.has_value();
  const bool collapsed = has_query && request.collapse.has_value();
  const bool filter_mode =
      sorted && !collapsed && !sort_needs_scores(*request.sort) && !request.min_score;
  KESA_ASSIGN_OR_RETURN(const std::unique_ptr<Weight> weight,
                        build_weight(query, snapshot, filter_mode));
  if (!weight) return Collected{};
  if (collapsed) {
    return collect_collapsed(snapshot, *weight, *request.collapse, k, request.from, options);
  }
  // Every match must reach the aggregations, so a request with them never prunes.
  const uint64_t prune_after = request.aggregations.has_value() || options.all_matches != nullptr
                                   ? kNeverPrune
                                   : prune_after_for(request.track_total_hits);
  if (sorted) {
    return collect_sorted(snapshot, *weight, *request.sort, request.search_after, k,
                          request.from, prune_after, options);
  }
  return collect_top_scores(snapshot, *weight, k, request.from, prune_after, options);
}

// The k nearest live documents over all segments, best first: one graph search per segment
// (as tasks on the worker pool), then the k best scores of all, merged in segment order so that
// ties resolve the same whether the segments ran in parallel or not.
Result<std::vector<Hit>> knn_hits(const SearchSnapshot& snapshot, const KnnRequest& knn,
                                  const SearchOptions& options) {
  SearchOptions live_only = options;
  live_only.all_matches = nullptr;
  const SegmentInputs inputs = prepare_segments(snapshot, live_only);
  const size_t n = snapshot.segments.size();
  std::vector<std::vector<ScoredHit>> found(n);
  KESA_TRY(for_each_segment(n, options.parallel, [&](size_t i) -> Result<void> {
    KESA_ASSIGN_OR_RETURN(found[i], segment_knn(*snapshot.segments[i], knn, inputs.deleted[i]));
    return {};
  }));
  uint64_t total_docs = 0;
  for (const auto& segment : snapshot.segments) total_docs += segment->doc_count();
  TopScoreCollector merged(capacity_for(knn.k, total_docs));
  for (const std::vector<ScoredHit>& hits : found) {
    for (const ScoredHit& hit : hits) merged.offer(hit);
  }
  std::vector<Hit> hits;
  for (const ScoredHit& hit : std::move(merged).into_sorted()) hits.push_back(to_hit(hit));
  return hits;
}

// Two every-match factories fed together: the caller's and the request's aggregations.
class FanOutFactory final : public MatchCollectorFactory {
 public:
  FanOutFactory(MatchCollectorFactory& first, MatchCollectorFactory& second)
      : first_(first), second_(second) {}

  Result<std::unique_ptr<SegmentCollector>> for_segment(const SegmentReader& segment,
                                                        uint32_t segment_ordinal) override {
    auto both = std::make_unique<Both>();
    KESA_ASSIGN_OR_RETURN(both->first, first_.for_segment(segment, segment_ordinal));
    KESA_ASSIGN_OR_RETURN(both->second, second_.for_segment(segment, segment_ordinal));
    if (both->first) both->targets.push_back(both->first.get());
    if (both->second) both->targets.push_back(both->second.get());
    if (both->targets.empty()) return std::unique_ptr<SegmentCollector>();
    both->fan_out.emplace(both->targets);
    return std::unique_ptr<SegmentCollector>(std::move(both));
  }
  Result<void> finish_segment(uint32_t segment_ordinal,
                              std::unique_ptr<SegmentCollector> collector) override {
    Both& both = static_cast<Both&>(*collector);
    if (both.first) KESA_TRY(first_.finish_segment(segment_ordinal, std::move(both.first)));
    if (both.second) KESA_TRY(second_.finish_segment(segment_ordinal, std::move(both.second)));
    return {};
  }

 private:
  struct Both final : SegmentCollector {
    void collect(uint32_t doc, float score) override { fan_out->collect(doc, score); }
    void collect_batch(const uint32_t* docs, const float* scores, size_t n) override {
      fan_out->collect_batch(docs, scores, n);
    }
    void collect_range(uint32_t first, uint32_t end, float score) override {
      fan_out->collect_range(first, end, score);
    }
    std::unique_ptr<SegmentCollector> first;
    std::unique_ptr<SegmentCollector> second;
    std::vector<SegmentCollector*> targets;
    std::optional<FanOutCollector> fan_out;
  };

  MatchCollectorFactory& first_;
  MatchCollectorFactory& second_;
};

class CountingCollector final : public SegmentCollector {
 public:
  void collect(uint32_t /*doc*/, float /*score*/) override { ++count_; }
  void collect_batch(const uint32_t* /*docs*/, const float* /*scores*/, size_t n) override {
    count_ += n;
  }
  void collect_range(uint32_t first, uint32_t end, float /*score*/) override {
    count_ += end - first;
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

}  // namespace

std::vector<Hit> fuse_reciprocal_rank(const std::vector<Hit>& query_hits,
                                      const std::vector<Hit>& knn_hits, uint64_t size) {
  std::vector<Hit> fused;
  std::map<std::pair<uint64_t, uint32_t>, size_t> index;
  const auto add = [&](const std::vector<Hit>& list) {
    for (size_t rank = 1; rank <= list.size(); ++rank) {
      const Hit& hit = list[rank - 1];
      const float contribution = 1.0f / (60.0f + static_cast<float>(rank));
      const auto [it, inserted] = index.try_emplace({hit.segment_id, hit.doc}, fused.size());
      if (inserted) {
        fused.push_back(hit);
        fused.back().score = contribution;
      } else {
        fused[it->second].score += contribution;
      }
    }
  };
  add(query_hits);
  add(knn_hits);
  std::stable_sort(fused.begin(), fused.end(),
                   [](const Hit& a, const Hit& b) { return score_less(b.score, a.score); });
  if (fused.size() > size) fused.resize(static_cast<size_t>(size));
  return fused;
}

Result<SearchResult> search(std::shared_ptr<const SearchSnapshot> snapshot,
                            const SearchRequest& request, const SearchOptions& options) {
  SearchResult result;
  result.query = request.query;
  result.snapshot = snapshot;
  result.source_filter = request.source_filter;
  result.fields = request.fields;
  result.highlight = request.highlight;
  const SearchSnapshot& view = *snapshot;

  // The request's aggregations see every match next to the hit collector (and next to the
  // caller's every-match collector, when there is one).
  std::unique_ptr<AggregationCollectors> aggregations;
  std::optional<FanOutFactory> both;
  SearchOptions run_options = options;
  run_options.min_score = request.min_score;
  std::unique_ptr<Weight> post_filter;
  if (request.post_filter) {
    KESA_ASSIGN_OR_RETURN(post_filter, build_weight(*request.post_filter, view, true));
    run_options.post_filter = post_filter.get();
  }
  if (request.aggregations) {
    KESA_ASSIGN_OR_RETURN(aggregations, AggregationCollectors::build(*request.aggregations, view));
    if (options.all_matches != nullptr) {
      run_options.all_matches = &both.emplace(*options.all_matches, *aggregations);
    } else {
      run_options.all_matches = aggregations.get();
    }
  }

  // Pages of a request with knn are cut from its hits (the neighbours, or their fusion with the
  // query's first from + size hits) as pages of a query are.
  const uint64_t depth = page_capacity(request.size, request.from);
  std::vector<Hit> neighbours;
  if (request.knn) {
    KESA_TRY(check_knn_request(view.mapping, *request.knn));
    KESA_ASSIGN_OR_RETURN(neighbours, knn_hits(view, *request.knn, options));
  }

  Collected collected;
  if (request.query && request.knn) {
    SearchRequest query_part = request;
    query_part.size = depth;
    query_part.from = 0;
    SearchOptions query_options = run_options;
    std::optional<KnnMatchUnion> union_matches;
    if (run_options.all_matches != nullptr) {
      query_options.all_matches = &union_matches.emplace(*run_options.all_matches, neighbours);
    }
    KESA_ASSIGN_OR_RETURN(collected,
                          run_query(view, query_part, *request.query, true, query_options));
    if (union_matches) KESA_TRY(union_matches->feed_unserved(view));
  } else if (request.query) {
    KESA_ASSIGN_OR_RETURN(collected, run_query(view, request, *request.query, true, run_options));
  } else if (!request.knn) {
    KESA_ASSIGN_OR_RETURN(collected,
                          run_query(view, request, Query(Query::MatchAll{}), false, run_options));
  } else if (run_options.all_matches != nullptr) {
    // Without a query the neighbours are the matches, for the aggregations too.
    KESA_TRY(feed_knn_matches(view, neighbours, *run_options.all_matches));
  }

  if (request.knn) {
    if (request.query) {
      collected.hits = fuse_reciprocal_rank(collected.hits, neighbours, depth);
      collected.total = collected.hits.size();
    } else {
      collected.total = neighbours.size();
      collected.hits = std::move(neighbours);
      if (collected.hits.size() > depth) collected.hits.resize(static_cast<size_t>(depth));
    }
    skip_first(collected.hits, request.from);
    collected.pruned = false;
  }

  if (request.rescore) KESA_TRY(rescore_page(view, *request.rescore, collected.hits));
  if (request.query) attach_inner_hits(view, *request.query, collected.hits);
  // The partials may point into segment bytes, which the snapshot keeps alive until here.
  if (aggregations && options.aggregation_partials) {
    KESA_ASSIGN_OR_RETURN(result.aggregation_partials, aggregations->encode());
  } else if (aggregations) {
    result.aggregations = aggregations->merge();
  }

  result.hits = std::move(collected.hits);
  result.total = collected.total;
  apply_track_total_hits(request.track_total_hits, collected.pruned, result);
  return result;
}

Result<uint64_t> count(const SearchSnapshot& snapshot, const Query& query,
                       const LiveDocsProvider& live_docs) {
  KESA_ASSIGN_OR_RETURN(const std::unique_ptr<Weight> weight, build_weight(query, snapshot, true));
  if (!weight) return uint64_t{0};
  SearchOptions options;
  options.live_docs = live_docs;
  SegmentInputs inputs = prepare_segments(snapshot, options);
  const size_t n = snapshot.segments.size();
  std::vector<uint64_t> counts(n, 0);
  KESA_TRY(for_each_segment(n, true, [&](size_t i) -> Result<void> {
    CountingCollector counter;
    KESA_TRY(collect_segment(*weight, *snapshot.segments[i], static_cast<uint32_t>(i),
                             inputs.deleted[i], false, counter));
    counts[i] = counter.count();
    return {};
  }));
  return std::accumulate(counts.begin(), counts.end(), uint64_t{0});
}

Result<void> collect_matches(const SearchSnapshot& snapshot, const Query& query,
                             const LiveDocsProvider& live_docs, MatchCollectorFactory& matches) {
  KESA_ASSIGN_OR_RETURN(const std::unique_ptr<Weight> weight, build_weight(query, snapshot, true));
  if (!weight) return {};
  SearchOptions options;
  options.live_docs = live_docs;
  SegmentInputs inputs = prepare_segments(snapshot, options);
  return for_each_segment(snapshot.segments.size(), true, [&](size_t i) -> Result<void> {
    const SegmentReader& segment = *snapshot.segments[i];
    const auto ordinal = static_cast<uint32_t>(i);
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<SegmentCollector> collector,
                          matches.for_segment(segment, ordinal));
    if (!collector) return {};
    KESA_TRY(collect_segment(*weight, segment, ordinal, inputs.deleted[i], false, *collector));
    return matches.finish_segment(ordinal, std::move(collector));
  });
}

}  // namespace kesa
