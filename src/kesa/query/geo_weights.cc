#include "kesa/query/geo_weights.h"

#include <algorithm>
#include <vector>

#include "kesa/query/term_level_weights.h"
#include "kesa/segment/reader.h"
#include "kesa/spatial/points.h"
#include "kesa/spatial/shape_query.h"

namespace kesa {

namespace {

// The shared part of the three weights: the matches of a segment come as one ascending list,
// which a top-level search takes whole through collect_all and a compound query walks with a
// scorer.
class GeoWeight : public Weight {
 public:
  explicit GeoWeight(std::string field) : field_(std::move(field)) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    std::vector<uint32_t> docs;
    KESA_TRY(matches(segment, docs));
    if (docs.empty()) return std::unique_ptr<ScorerSupplier>();
    const uint64_t cost = docs.size();
    return std::unique_ptr<ScorerSupplier>(
        new ReadyScorerSupplier(std::make_unique<DocListScorer>(std::move(docs)), cost));
  }

  Result<std::optional<uint64_t>> collect_all(const SegmentReader& segment,
                                              SegmentCollector& collector,
                                              uint32_t /*segment_ordinal*/) const override {
    std::vector<uint32_t> docs;
    KESA_TRY(matches(segment, docs));
    constexpr size_t kRun = 128;
    float ones[kRun];
    std::fill(ones, ones + kRun, 1.0f);
    for (size_t at = 0; at < docs.size(); at += kRun) {
      collector.collect_batch(docs.data() + at, ones, std::min(kRun, docs.size() - at));
    }
    return std::optional<uint64_t>(docs.size());
  }

 protected:
  // The field's id in the segment, or nullopt when the segment does not have the field.
  std::optional<uint16_t> field_id(const SegmentReader& segment) const {
    const std::optional<FieldInfo> info = segment.field_id(field_);
    if (!info) return std::nullopt;
    return info->field_id;
  }

  // The segment's matching documents in increasing order, written to `out` (empty on entry).
  // An error only for corrupt segment bytes (or GEOS failing to allocate).
  virtual Result<void> matches(const SegmentReader& segment, std::vector<uint32_t>& out) const = 0;

 private:
  std::string field_;
};

// The decoded points of the field, or null when the segment has none for it.
Result<std::shared_ptr<const GeoPointColumn>> points_of(const SegmentReader& segment,
                                                        std::optional<uint16_t> field) {
  if (!field) return std::shared_ptr<const GeoPointColumn>();
  return segment.geo_points(*field);
}

class GeoDistanceWeight final : public GeoWeight {
 public:
  GeoDistanceWeight(std::string field, GeoPoint centre, double distance_km)
      : GeoWeight(std::move(field)), centre_(centre), distance_km_(distance_km) {}

 protected:
  Result<void> matches(const SegmentReader& segment, std::vector<uint32_t>& out) const override {
    KESA_ASSIGN_OR_RETURN(const auto points, points_of(segment, field_id(segment)));
    if (points) match_distance(*points, centre_, distance_km_, out);
    return {};
  }

 private:
  GeoPoint centre_;
  double distance_km_;
};

class GeoBoundingBoxWeight final : public GeoWeight {
 public:
  GeoBoundingBoxWeight(std::string field, GeoPoint top_left, GeoPoint bottom_right)
      : GeoWeight(std::move(field)), top_left_(top_left), bottom_right_(bottom_right) {}

 protected:
  Result<void> matches(const SegmentReader& segment, std::vector<uint32_t>& out) const override {
    KESA_ASSIGN_OR_RETURN(const auto points, points_of(segment, field_id(segment)));
    if (points) match_bounding_box(*points, top_left_, bottom_right_, out);
    return {};
  }

 private:
  GeoPoint top_left_;
  GeoPoint bottom_right_;
};

class GeoShapeWeight final : public GeoWeight {
 public:
  GeoShapeWeight(std::string field, ShapeQuery query)
      : GeoWeight(std::move(field)), query_(std::move(query)) {}

 protected:
  Result<void> matches(const SegmentReader& segment, std::vector<uint32_t>& out) const override {
    const std::optional<uint16_t> field = field_id(segment);
    if (!field) return {};
    KESA_ASSIGN_OR_RETURN(const auto shapes, segment.geo_shapes(*field));
    if (!shapes) return {};
    return match_shapes(*shapes, query_, out);
  }

 private:
  ShapeQuery query_;
};

}  // namespace

std::unique_ptr<Weight> make_geo_distance_weight(std::string field, GeoPoint centre,
                                                 double distance_km) {
  return std::make_unique<GeoDistanceWeight>(std::move(field), centre, distance_km);
}

std::unique_ptr<Weight> make_geo_bounding_box_weight(std::string field, GeoPoint top_left,
                                                     GeoPoint bottom_right) {
  return std::make_unique<GeoBoundingBoxWeight>(std::move(field), top_left, bottom_right);
}

std::unique_ptr<Weight> make_geo_shape_weight(std::string field, const Value& shape,
                                              SpatialRelation relation) {
  return std::make_unique<GeoShapeWeight>(std::move(field), prepare_shape_query(shape, relation));
}

}  // namespace kesa
