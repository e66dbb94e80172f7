/*
 * Builds aggregators from their definitions, recursively through their sub-aggregations, and
 * connects them to segments and back. SubAggregators keeps parallel lists of names and
 * BucketedAggregators; per segment it yields SubCollectors whose harvested PartialList uses the
 * same index i, and merge, encode and decode all walk that list by i. The top-level paths
 * (SingleAggregator from build_aggregator, and AggregationSet) pass a segment's documents to their
 * collectors in bucket 0 through TopLevelCollector, and wrap the harvested list in a ListPartial.
 * AggregationSet also turns the per-segment partials into one versioned blob and reads them back.
 */
#include "kesa/agg/aggregator.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "kesa/agg/bucket.h"
#include "kesa/agg/collector.h"
#include "kesa/agg/geo.h"
#include "kesa/agg/metric.h"
#include "kesa/agg/partial_codec.h"

namespace kesa {

// Gives each of the n documents the same enclosing bucket and forwards them to collect. n must not
// exceed kAggRun, the size of the stack array; collect_range and TopLevelCollector only pass runs
// of at most kAggRun documents.
void BucketedCollector::collect_in(uint32_t bucket, const uint32_t* docs, size_t n) {
  uint32_t buckets[kAggRun];
  std::fill(buckets, buckets + n, bucket);
  collect(docs, buckets, n);
}

// Splits [first, end) into runs of consecutive document numbers, each at most kAggRun long. An
// empty or reversed range collects nothing, because the loop requires first < end.
void BucketedCollector::collect_range(uint32_t bucket, uint32_t first, uint32_t end) {
  uint32_t docs[kAggRun];
  while (first < end) {
    const size_t n = std::min<size_t>(kAggRun, end - first);
    std::iota(docs, docs + n, first);
    collect_in(bucket, docs, n);
    first += static_cast<uint32_t>(n);
  }
}

// One partial per collector, in collector order, so entry i belongs to aggregator i.
PartialList SubCollectors::harvest() {
  PartialList partials;
  partials.reserve(collectors_.size());
  for (auto& collector : collectors_) partials.push_back(collector->harvest());
  return partials;
}

// Builds the definitions in list order. The first failure returns its error and drops the
// aggregators built so far. names_ and aggregators_ grow together, so they always have equal
// length.
Result<SubAggregators> SubAggregators::build(const std::vector<NamedAggregation>& list,
                                             const AggContext& context) {
  SubAggregators built;
  built.names_.reserve(list.size());
  built.aggregators_.reserve(list.size());
  for (const NamedAggregation& named : list) {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<BucketedAggregator> aggregator,
                          make_bucketed_aggregator(named.definition, context));
    built.names_.push_back(named.name);
    built.aggregators_.push_back(std::move(aggregator));
  }
  return built;
}

// `single` is handed unchanged to each aggregator's collector. The first failing collector fails
// the whole set.
Result<SubCollectors> SubAggregators::collectors(const SegmentReader& segment, bool single) const {
  std::vector<std::unique_ptr<BucketedCollector>> collectors;
  collectors.reserve(aggregators_.size());
  for (const auto& aggregator : aggregators_) {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<BucketedCollector> collector,
                          aggregator->collector(segment, single));
    collectors.push_back(std::move(collector));
  }
  return SubCollectors(std::move(collectors));
}

// For aggregator i, takes the i-th partial of every part together with that part's bucket number,
// so each aggregator merges only its own slice across the parts. `own` is fully overwritten for
// each i, so one buffer serves all aggregators. Results come out in aggregator order.
std::vector<NamedAggResult> SubAggregators::merge(std::span<const SubBucket> parts) const {
  std::vector<NamedAggResult> results;
  results.reserve(aggregators_.size());
  std::vector<PartialBucket> own(parts.size());
  for (size_t i = 0; i < aggregators_.size(); ++i) {
    for (size_t p = 0; p < parts.size(); ++p) {
      own[p] = PartialBucket{(*parts[p].partials)[i].get(), parts[p].bucket};
    }
    results.push_back(NamedAggResult{names_[i], aggregators_[i]->merge(own)});
  }
  return results;
}

// Default for kinds without a byte form; kinds that can cross indexes override both encode and
// decode.
Result<void> BucketedAggregator::encode(const AggPartial&, Bytes&) const {
  return Error::not_supported_yet("merging this aggregation type across indexes");
}

Result<std::unique_ptr<AggPartial>> BucketedAggregator::decode(ByteReader&,
                                                               const PartialBytes&) const {
  return Error::not_supported_yet("merging this aggregation type across indexes");
}

// Partials are appended back to back in aggregator order, with no count or separators. decode
// reads them in the same order, and each aggregator's decoder must consume exactly its own bytes.
Result<void> SubAggregators::encode(const PartialList& partials, Bytes& out) const {
  if (partials.size() != aggregators_.size()) {
    return Error::invalid_query("aggregation partials do not match the request");
  }
  for (size_t i = 0; i < aggregators_.size(); ++i) {
    // Every collector harvests a partial; merges read each one.
    if (!partials[i]) return Error::invalid_query("aggregation partials are incomplete");
    Result<void> done = aggregators_[i]->encode(*partials[i], out);
    if (!done.ok()) {
      // Keeps the error kind and prefixes the message with the aggregation's name, so nested
      // failures point to the aggregation that failed.
      return Error(done.error().kind(), "aggregation '" + names_[i] + "': " + done.error().message());
    }
  }
  return {};
}

// `bytes` is passed on so that decoded partials (such as keyword dictionaries) can keep the blob
// alive while pointing into it.
Result<PartialList> SubAggregators::decode(ByteReader& in, const PartialBytes& bytes) const {
  PartialList partials;
  partials.reserve(aggregators_.size());
  for (size_t i = 0; i < aggregators_.size(); ++i) {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<AggPartial> partial, aggregators_[i]->decode(in, bytes));
    partials.push_back(std::move(partial));
  }
  return partials;
}

Result<std::shared_ptr<const Column>> field_column(const SegmentReader& segment,
                                                   std::string_view field) {
  const std::optional<FieldInfo> info = segment.field_id(field);
  // A field the segment lacks is not an error: the collectors get a null column and then collect
  // nothing.
  if (!info) return std::shared_ptr<const Column>();
  return segment.shared_column(info->field_id);
}

Result<std::unique_ptr<BucketedAggregator>> make_bucketed_aggregator(
    const AggregationDef& definition, const AggContext& context) {
  return std::visit(
      [&](const auto& kind) -> Result<std::unique_ptr<BucketedAggregator>> {
        using Kind = std::decay_t<decltype(kind)>;
        // Metric kinds are built from the kind alone and any definition.sub is ignored. Every
        // other kind is treated as a bucket kind.
        if constexpr (std::is_same_v<Kind, MetricAgg> || std::is_same_v<Kind, CardinalityAgg> ||
                      std::is_same_v<Kind, PercentilesAgg> || std::is_same_v<Kind, TopHitsAgg> ||
                      std::is_same_v<Kind, GeoBoundsAgg> || std::is_same_v<Kind, GeoCentroidAgg>) {
          // Metrics hold no sub-aggregations: the parser validated them and they are dropped.
          return make_metric_aggregator(kind);
        } else {
          // Sub-aggregations are built first, and the bucket aggregator takes ownership of them. A
          // failure anywhere in the nested definitions fails the whole build.
          KESA_ASSIGN_OR_RETURN(SubAggregators sub, SubAggregators::build(definition.sub, context));
          return make_bucket_aggregator(kind, std::move(sub), context);
        }
      },
      definition.kind);
}

namespace {

// Feeds a segment's matching documents to a list of collectors, all in bucket 0. Single
// documents are gathered into runs first, so each collector sees runs.
class TopLevelCollector final : public SegmentAggCollector {
 public:
  explicit TopLevelCollector(SubCollectors collectors) : collectors_(std::move(collectors)) {}

  // Single documents are buffered and sent as one bucket-0 run each time kAggRun of them are
  // pending.
  void collect(uint32_t doc) override {
    pending_[pending_size_] = doc;
    if (++pending_size_ == kAggRun) flush();
  }
  void collect_batch(const uint32_t* docs, size_t n) override {
    // Pending single documents are flushed before the batch, so the collectors still see documents
    // in increasing order across mixed calls.
    flush();
    for (size_t at = 0; at < n; at += kAggRun) {
      // The batch is cut into kAggRun-sized pieces to fit collect_in's stack array.
      collectors_.collect_in(0, docs + at, std::min(kAggRun, n - at));
    }
  }
  void collect_range(uint32_t first, uint32_t end) override {
    flush();
    if (first < end) collectors_.collect_range(0, first, end);
  }
  Result<std::unique_ptr<AggPartial>> harvest() override {
    // Flushes buffered documents so they are counted. The status check then turns corrupt bytes
    // met during collection into an error instead of a partial.
    flush();
    KESA_TRY(collectors_.status());
    auto partial = std::make_unique<ListPartial>();
    partial->parts = collectors_.harvest();
    return std::unique_ptr<AggPartial>(std::move(partial));
  }

 private:
  void flush() {
    if (pending_size_ > 0) collectors_.collect_in(0, pending_, pending_size_);
    pending_size_ = 0;
  }

  SubCollectors collectors_;
  uint32_t pending_[kAggRun];
  size_t pending_size_ = 0;
};

Result<std::unique_ptr<SegmentAggCollector>> top_level_collector(const SubAggregators& aggregators,
                                                                 const SegmentReader& segment) {
  // The top level asks for single collectors, which get the window and by-ordinal fast paths.
  KESA_ASSIGN_OR_RETURN(SubCollectors collectors, aggregators.collectors(segment, true));
  return std::unique_ptr<SegmentAggCollector>(
      std::make_unique<TopLevelCollector>(std::move(collectors)));
}

// The bucket-0 parts of the partials of the segments that were collected.
std::vector<SubBucket> top_level_parts(const std::vector<std::unique_ptr<AggPartial>>& partials) {
  std::vector<SubBucket> parts;
  parts.reserve(partials.size());
  for (const auto& partial : partials) {
    // Null entries (segments not collected) are skipped, so there may be fewer parts than
    // segments. Non-null partials are taken to be ListPartials, as TopLevelCollector and decode
    // produce.
    if (partial) parts.push_back(SubBucket{&static_cast<const ListPartial&>(*partial).parts, 0});
  }
  return parts;
}

class SingleAggregator final : public Aggregator {
 public:
  explicit SingleAggregator(SubAggregators aggregators) : aggregators_(std::move(aggregators)) {}
  Result<std::unique_ptr<SegmentAggCollector>> for_segment(
      const SegmentReader& segment) const override {
    return top_level_collector(aggregators_, segment);
  }
  AggResult merge(std::vector<std::unique_ptr<AggPartial>> partials) const override {
    // Built from exactly one definition, so merge yields exactly one result and front() is that
    // result.
    return std::move(aggregators_.merge(top_level_parts(partials)).front().result);
  }

 private:
  SubAggregators aggregators_;
};

}  // namespace

Result<std::unique_ptr<Aggregator>> build_aggregator(const AggregationDef& definition,
                                                     const AggContext& context) {
  std::vector<NamedAggregation> one;
  // The single aggregation gets an empty name, which merge drops.
  one.push_back(NamedAggregation{"", definition});
  KESA_ASSIGN_OR_RETURN(SubAggregators aggregators, SubAggregators::build(one, context));
  return std::unique_ptr<Aggregator>(std::make_unique<SingleAggregator>(std::move(aggregators)));
}

AggregationSet::AggregationSet(std::unique_ptr<SubAggregators> aggregators)
    : aggregators_(std::move(aggregators)) {}
AggregationSet::AggregationSet(AggregationSet&&) noexcept = default;
AggregationSet& AggregationSet::operator=(AggregationSet&&) noexcept = default;
AggregationSet::~AggregationSet() = default;

Result<AggregationSet> AggregationSet::build(const std::vector<NamedAggregation>& aggregations,
                                             const AggContext& context) {
  KESA_ASSIGN_OR_RETURN(SubAggregators aggregators, SubAggregators::build(aggregations, context));
  return AggregationSet(std::make_unique<SubAggregators>(std::move(aggregators)));
}

Result<std::unique_ptr<SegmentAggCollector>> AggregationSet::for_segment(
    const SegmentReader& segment) const {
  return top_level_collector(*aggregators_, segment);
}

namespace {

constexpr char kPartialsMagic[4] = {'K', 'A', 'G', 'P'};
constexpr uint8_t kPartialsVersion = 1;

}  // namespace

Result<std::string> AggregationSet::encode(
    const std::vector<std::unique_ptr<AggPartial>>& partials) const {
  // Blob layout: four magic bytes, a version byte, a varint segment count, then per segment a
  // presence byte (1 collected, 0 null) followed, if present, by the aggregators' bytes. Example:
  // two segments with only the first collected gives magic, 1, 2, 1, <bytes>, 0.
  Bytes out(kPartialsMagic, kPartialsMagic + 4);
  out.push_back(kPartialsVersion);
  append_varint(out, partials.size());
  for (const auto& partial : partials) {
    out.push_back(partial ? 1 : 0);
    if (partial) {
      KESA_TRY(aggregators_->encode(static_cast<const ListPartial&>(*partial).parts, out));
    }
  }
  return std::string(out.begin(), out.end());
}

Result<std::vector<std::unique_ptr<AggPartial>>> AggregationSet::decode(
    std::shared_ptr<const std::string> bytes) const {
  // Errors already of kind InvalidQuery pass through unchanged; any other kind, such as a read
  // past the end, is reported through malformed_partial with its message.
  const auto failed = [](const Error& error) {
    return error.kind() == ErrorKind::kInvalidQuery ? error : malformed_partial(error.message());
  };
  ByteReader in(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  const Result<std::span<const uint8_t>> magic = in.bytes(4);
  if (!magic.ok() || std::memcmp(magic->data(), kPartialsMagic, 4) != 0) {
    return malformed_partial("not an aggregation partials blob");
  }
  const Result<uint8_t> version = in.u8();
  if (!version.ok() || *version != kPartialsVersion) {
    return malformed_partial("unknown version");
  }
  Result<uint64_t> segments = read_count(in, 1);
  if (!segments.ok()) return failed(segments.error());
  std::vector<std::unique_ptr<AggPartial>> partials;
  partials.reserve(*segments);
  for (uint64_t s = 0; s < *segments; ++s) {
    Result<uint8_t> present = in.u8();
    if (!present.ok()) return failed(present.error());
    // Only 0 and 1 are accepted, the two values encode writes.
    if (*present > 1) return malformed_partial("invalid presence byte");
    if (*present == 0) {
      // An absent segment decodes back to a null entry, keeping segment positions aligned.
      partials.emplace_back();
      continue;
    }
    Result<PartialList> parts = aggregators_->decode(in, bytes);
    if (!parts.ok()) return failed(parts.error());
    auto list = std::make_unique<ListPartial>();
    list->parts = std::move(*parts);
    partials.push_back(std::move(list));
  }
  // Bytes left after the last segment make the blob malformed rather than being ignored.
  if (!in.at_end()) return malformed_partial("trailing bytes");
  return partials;
}

std::vector<NamedAggResult> AggregationSet::merge(
    std::vector<std::unique_ptr<AggPartial>> partials) const {
  return aggregators_->merge(top_level_parts(partials));
}

}  // namespace kesa
