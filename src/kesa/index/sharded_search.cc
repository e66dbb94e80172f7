// The engine's part of a search over several indexes (the shards of a sharded index): the
// statistics a request scores with, a search that scores with statistics summed over every
// shard, and the merge of the shards' aggregation partials.

#include <memory>

#include "kesa/agg/aggregator.h"
#include "kesa/index/index_engine.h"
#include "kesa/query/create_weight.h"
#include "kesa/search/searcher.h"

namespace kesa {

Result<ScoringStatistics> IndexEngine::scoring_statistics(const Value& body,
                                                          uint64_t default_size) {
  KESA_ASSIGN_OR_RETURN(const SearchRequest request, parse_request(body, default_size));
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<const SearchSnapshot> current, snapshot());
  // Building the scoring weights asks the snapshot for every statistic they score with; the
  // recorder notes which. A weight that cannot be built scores nothing, so its error is
  // dropped here as the search drops it.
  auto recorder = std::make_shared<StatisticsRecorder>();
  const std::shared_ptr<const SearchSnapshot> recording = with_recorder(*current, recorder);
  if (request.query) (void)create_weight(*request.query, *recording, false);
  if (request.rescore && request.rescore->query) {
    (void)create_weight(*request.rescore->query, *recording, false);
  }
  return recorded_statistics(*current, *recorder);
}

Result<SearchResult> IndexEngine::search(const Value& body, const ScoringStatistics& statistics,
                                         uint64_t default_size, bool aggregation_partials) {
  KESA_ASSIGN_OR_RETURN(const SearchRequest request, parse_request(body, default_size));
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<const SearchSnapshot> current, snapshot());
  std::shared_ptr<const SearchSnapshot> scoring =
      with_statistics(*current, std::make_shared<const ScoringStatistics>(statistics));
  SearchOptions options;
  options.live_docs = live_docs_of(scoring->deletions);
  options.aggregation_partials = aggregation_partials;
  return kesa::search(std::move(scoring), request, options);
}

Result<std::vector<NamedAggResult>> IndexEngine::merge_aggregation_partials(
    const Value& body, const std::vector<std::string>& blobs) {
  KESA_ASSIGN_OR_RETURN(const SearchRequest request, parse_request(body, kDefaultPageSize));
  if (!request.aggregations) return std::vector<NamedAggResult>();
  // Merging reads only the partials; the aggregators are built on an empty snapshot (a filter
  // aggregation compiles its query but never runs it here).
  KESA_ASSIGN_OR_RETURN(
      std::shared_ptr<const SearchSnapshot> empty,
      make_search_snapshot({}, std::make_shared<const AnalyzerRegistry>(), Mapping(), 0));
  KESA_ASSIGN_OR_RETURN(AggregationSet set,
                        AggregationSet::build(*request.aggregations, AggContext{*empty}));
  std::vector<std::unique_ptr<AggPartial>> all;
  for (const std::string& blob : blobs) {
    KESA_ASSIGN_OR_RETURN(std::vector<std::unique_ptr<AggPartial>> partials,
                          set.decode(std::make_shared<const std::string>(blob)));
    for (auto& partial : partials) all.push_back(std::move(partial));
  }
  return set.merge(std::move(all));
}

}  // namespace kesa
