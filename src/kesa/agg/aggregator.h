// Running aggregations over the documents a search matches, in two levels: an Aggregator per
// requested aggregation, built once per search and shared read-only by the segment tasks, and a
// SegmentAggCollector per aggregator and segment, fed that segment's matching documents in
// increasing order by one task, then harvested into a partial. merge turns the partials of all
// segments, in segment order, into the final result.
//
// A search wires them as: AggregationSet::build before the segments are searched;
// for_segment in each segment task; collect / collect_batch / collect_range for every live
// matching document; harvest at the end of the segment; merge on the calling thread.
//
// Costs: collection reads a column value per document and does a few operations, without
// allocating (growable per-segment state aside); state is bounded by the segment (its
// documents and its dictionary), never by a request number such as a "size". Partials may refer
// to their segment's bytes, so merge them while the segment readers are alive (the snapshot
// keeps them for the whole search).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kesa/agg/definition.h"
#include "kesa/agg/result.h"
#include "kesa/core/result.h"
#include "kesa/segment/reader.h"

namespace kesa {

class SubAggregators;
struct SearchSnapshot;

// What aggregators take from the search when they are built: the snapshot, whose mapping,
// analyzers and statistics compile the queries of "filter" and "filters" aggregations.
struct AggContext {
  const SearchSnapshot& snapshot;
};

// The per-segment result of an aggregation, consumed by merge. Its content is the aggregation's
// own business.
class AggPartial {
 public:
  virtual ~AggPartial() = default;
};

// Collects one segment for one aggregation (or a set). Belongs to one thread.
class SegmentAggCollector {
 public:
  virtual ~SegmentAggCollector() = default;
  // Documents come in increasing order, whichever of the three calls hands them over.
  virtual void collect(uint32_t doc) = 0;
  virtual void collect_batch(const uint32_t* docs, size_t n) = 0;
  // Every document of [first, end) matches (match_all without deletions: the cheapest way in).
  virtual void collect_range(uint32_t first, uint32_t end) = 0;
  // Consumes the collector's state. Fails only for corrupt segment bytes met while collecting
  // (a filter's postings).
  virtual Result<std::unique_ptr<AggPartial>> harvest() = 0;
};

class Aggregator {
 public:
  virtual ~Aggregator() = default;
  // A field the segment does not have gives a collector that collects nothing. Errors only for
  // corrupt segment bytes (a column or posting list that cannot be read).
  virtual Result<std::unique_ptr<SegmentAggCollector>> for_segment(
      const SegmentReader& segment) const = 0;
  // One partial per segment, in segment order (a null entry stands for a segment not
  // collected). Never fails.
  virtual AggResult merge(std::vector<std::unique_ptr<AggPartial>> partials) const = 0;
};

// Builds the aggregator of one definition, with its sub-aggregations. Fails when a filter query
// cannot execute (a query kind not built yet).
[[nodiscard]] Result<std::unique_ptr<Aggregator>> build_aggregator(const AggregationDef& definition,
                                                                   const AggContext& context);

// The top-level aggregations of one request, run together: one collector per segment feeds them
// all, and merge gives the results by name.
class AggregationSet {
 public:
  [[nodiscard]] static Result<AggregationSet> build(
      const std::vector<NamedAggregation>& aggregations, const AggContext& context);
  AggregationSet(AggregationSet&&) noexcept;
  AggregationSet& operator=(AggregationSet&&) noexcept;
  ~AggregationSet();

  [[nodiscard]] Result<std::unique_ptr<SegmentAggCollector>> for_segment(
      const SegmentReader& segment) const;
  // Results in ascending name order.
  std::vector<NamedAggResult> merge(std::vector<std::unique_ptr<AggPartial>> partials) const;
  // The per-segment partials as one versioned blob, for merging in another process together
  // with the blobs of other indexes; not_supported_yet for kinds without a byte form.
  [[nodiscard]] Result<std::string> encode(
      const std::vector<std::unique_ptr<AggPartial>>& partials) const;
  // The partials of a blob from encode, one per segment. The blob is untrusted: anything
  // malformed is InvalidQuery "malformed aggregation partials: {}". The decoded partials keep
  // `bytes` alive.
  [[nodiscard]] Result<std::vector<std::unique_ptr<AggPartial>>> decode(
      std::shared_ptr<const std::string> bytes) const;

 private:
  explicit AggregationSet(std::unique_ptr<SubAggregators> aggregators);
  std::unique_ptr<SubAggregators> aggregators_;
};

}  // namespace kesa
