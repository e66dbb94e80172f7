#include "kesa/spatial/shape_query.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "kesa/spatial/geos_context.h"

namespace kesa {

// A GEOS context with the query shape and its prepared form, made with that context.
struct PreparedShape {
  GeosContext geos;  // declared first: destroyed after the geometries it made
  GeosGeometry shape;
  GeosPrepared prepared;
};

class PreparedShapePool {
 public:
  explicit PreparedShapePool(const Geometry& shape) : shape_(shape) {}

  // A prepared shape for the caller's exclusive use; null when GEOS fails to make one.
  std::unique_ptr<PreparedShape> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<PreparedShape> out = std::move(idle_.back());
        idle_.pop_back();
        return out;
      }
    }
    return make(shape_);
  }
  void give_back(std::unique_ptr<PreparedShape> prepared) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(prepared));
  }

  static std::unique_ptr<PreparedShape> make(const Geometry& shape) {
    auto out = std::make_unique<PreparedShape>();
    if (!out->geos.ok()) return nullptr;
    out->shape = out->geos.make(shape);
    if (out->shape) out->prepared = out->geos.prepare(out->shape.get());
    return out->prepared ? std::move(out) : nullptr;
  }

 private:
  const Geometry shape_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PreparedShape>> idle_;
};

namespace {

// The outcome of one test: kUnknown when the stored geometry does not decode, the query shape
// is invalid, or GEOS fails; it never counts as a match, nor as disjoint.
enum class Verdict : uint8_t { kNo, kYes, kUnknown };

Verdict verdict(char geos_result) {
  return geos_result == 1 ? Verdict::kYes
                          : geos_result == 0 ? Verdict::kNo : Verdict::kUnknown;
}

bool same_box(const Box& a, const Box& b) {
  return a.min_x == b.min_x && a.min_y == b.min_y && a.max_x == b.max_x && a.max_y == b.max_y;
}

// One match_shapes call: the prepared query shape with its GEOS context (taken from the query's
// pool on the first exact test and given back at the end), and the decoding scratch reused by
// every candidate.
class ShapeMatcher {
 public:
  ShapeMatcher(const GeoShapeColumn& column, const ShapeQuery& query)
      : column_(column), query_(query) {}
  ~ShapeMatcher() {
    if (held_ && query_.prepared) query_.prepared->give_back(std::move(held_));
  }

  Result<void> run(std::vector<uint32_t>& out);

 private:
  // Candidate documents: the R-tree items whose boxes meet the query box, in document order.
  void find_candidates();
  Verdict test(uint32_t doc);
  Verdict intersects(const Box& box, uint32_t doc);
  // An exact test of the query shape against the box of a stored shape, standing in for it.
  template <typename Predicate>
  Verdict test_box(const Box& box, Predicate predicate);
  // Whether the first position of the stored shape of `doc` lies in the query shape (interior
  // or boundary); kUnknown when the shape has no first position to read.
  Verdict first_position_in_shape(uint32_t doc);
  // An exact test of the query shape against the stored shape of `doc`.
  template <typename Predicate>
  Verdict test_stored(uint32_t doc, Predicate predicate);
  bool prepare();
  // Decodes the stored shape of `doc` into scratch_, once per document; false when it does not
  // decode. Decoding costs far less than the GEOS form of the shape, which is made only for an
  // exact test.
  bool load(uint32_t doc) {
    if (loaded_ != doc) {
      loaded_ = doc;
      loaded_ok_ = decode_geometry(column_.geometry_bytes(doc), scratch_);
    }
    return loaded_ok_;
  }
  bool stored_is_rect(uint32_t doc) { return load(doc) && scratch_.type == GeometryType::kRect; }

  const GeoShapeColumn& column_;
  const ShapeQuery& query_;
  std::vector<uint32_t> candidates_;
  std::vector<uint64_t> stack_;
  Geometry scratch_;
  uint32_t loaded_ = UINT32_MAX;  // no document has this number
  bool loaded_ok_ = false;
  std::unique_ptr<PreparedShape> held_;
  bool prepare_failed_ = false;
};

Result<void> ShapeMatcher::run(std::vector<uint32_t>& out) {
  out.clear();
  const bool disjoint = query_.relation == SpatialRelation::kDisjoint;
  if (query_.box.empty()) {
    // An empty query shape intersects nothing: every document with a box is disjoint from it.
    if (disjoint) {
      for (uint32_t d = 0; d < column_.size(); ++d) {
        if (!column_.boxes[d].empty()) out.push_back(d);
      }
    }
    return {};
  }
  find_candidates();
  if (!disjoint) {
    for (const uint32_t doc : candidates_) {
      if (test(doc) == Verdict::kYes) out.push_back(doc);
    }
  } else {
    // Documents whose boxes miss the query box are disjoint without a test.
    size_t next = 0;
    for (uint32_t d = 0; d < column_.size(); ++d) {
      const Box& box = column_.boxes[d];
      if (next < candidates_.size() && candidates_[next] == d) {
        ++next;
        if (intersects(box, d) != Verdict::kNo) continue;
      }
      if (!box.empty()) out.push_back(d);
    }
  }
  if (prepare_failed_) return Error::io("GEOS could not prepare the query shape");
  return {};
}

void ShapeMatcher::find_candidates() {
  candidates_.clear();
  column_.tree.search(query_.box, candidates_, stack_);
  // Item numbers follow document order.
  std::sort(candidates_.begin(), candidates_.end());
  candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
  for (uint32_t& item : candidates_) item = column_.item_docs[item];
}

bool ShapeMatcher::prepare() {
  if (held_) return true;
  if (prepare_failed_ || query_.invalid_reason) return false;
  held_ = query_.prepared ? query_.prepared->take() : PreparedShapePool::make(query_.shape);
  prepare_failed_ = !held_;
  return !prepare_failed_;
}

template <typename Predicate>
Verdict ShapeMatcher::test_box(const Box& box, Predicate predicate) {
  if (!prepare()) return Verdict::kUnknown;
  const GeosGeometry stand_in = held_->geos.make_box(box);
  if (!stand_in) return Verdict::kUnknown;
  return verdict(predicate(held_->geos.handle(), held_->prepared.get(), stand_in.get()));
}

Verdict ShapeMatcher::first_position_in_shape(uint32_t doc) {
  // A collection keeps its positions in its members; it goes to the exact test.
  if (!load(doc) || scratch_.coords.empty()) return Verdict::kUnknown;
  const Coord first = scratch_.coords[0];
  if (query_.rectangular) {
    const Box& q = query_.box;
    return q.min_x <= first.x && first.x <= q.max_x && q.min_y <= first.y && first.y <= q.max_y
               ? Verdict::kYes
               : Verdict::kNo;
  }
  return test_box(Box{first.x, first.y, first.x, first.y}, GEOSPreparedIntersects_r);
}

template <typename Predicate>
Verdict ShapeMatcher::test_stored(uint32_t doc, Predicate predicate) {
  if (!prepare() || !load(doc)) return Verdict::kUnknown;
  const GeosGeometry stored = held_->geos.make(scratch_);
  if (!stored) return Verdict::kUnknown;
  return verdict(predicate(held_->geos.handle(), held_->prepared.get(), stored.get()));
}

Verdict ShapeMatcher::intersects(const Box& box, uint32_t doc) {
  if (box.empty()) return Verdict::kNo;
  // A shape inside a rectangular query shape's box is inside the shape; a shape with a point in
  // the query shape meets it.
  if (query_.rectangular && query_.box.contains(box)) return Verdict::kYes;
  if (first_position_in_shape(doc) == Verdict::kYes) return Verdict::kYes;
  return test_stored(doc, GEOSPreparedIntersects_r);
}

// Box tests first; each shortcut holds for any non-empty shape inside its box. Q is the query
// shape, S the stored one, B the stored box.
Verdict ShapeMatcher::test(uint32_t doc) {
  const Box& box = column_.boxes[doc];
  if (box.empty()) return Verdict::kNo;
  const Box& query_box = query_.box;
  switch (query_.relation) {
    case SpatialRelation::kIntersects:
      return intersects(box, doc);
    case SpatialRelation::kWithin:
      // Q contains S: B inside Q's interior settles it, a point of S outside Q settles the
      // opposite; S reaching Q's boundary needs the exact test.
      if (!query_box.contains(box)) return Verdict::kNo;
      if (query_.rectangular) {
        if (query_box.contains_strictly(box)) return Verdict::kYes;
      } else {
        if (first_position_in_shape(doc) == Verdict::kNo) return Verdict::kNo;
        if (test_box(box, GEOSPreparedContainsProperly_r) == Verdict::kYes) return Verdict::kYes;
      }
      return test_stored(doc, GEOSPreparedContains_r);
    case SpatialRelation::kCoveredBy:
      if (!query_box.contains(box)) return Verdict::kNo;
      if (query_.rectangular) return Verdict::kYes;
      if (first_position_in_shape(doc) == Verdict::kNo) return Verdict::kNo;
      if (test_box(box, GEOSPreparedCovers_r) == Verdict::kYes) return Verdict::kYes;
      return test_stored(doc, GEOSPreparedCovers_r);
    case SpatialRelation::kContains:
      // S contains Q: a stored rectangle whose interior holds Q's box settles it.
      if (!box.contains(query_box)) return Verdict::kNo;
      if (stored_is_rect(doc) && box.contains_strictly(query_box)) return Verdict::kYes;
      return test_stored(doc, GEOSPreparedWithin_r);
    case SpatialRelation::kCovers:
      if (!box.contains(query_box)) return Verdict::kNo;
      if (stored_is_rect(doc)) return Verdict::kYes;
      return test_stored(doc, GEOSPreparedCoveredBy_r);
    case SpatialRelation::kContainsProperly:
      if (!box.contains(query_box)) return Verdict::kNo;
      if (stored_is_rect(doc) && box.contains_strictly(query_box)) return Verdict::kYes;
      return test_stored(doc, [this](GEOSContextHandle_t handle, const GEOSPreparedGeometry*,
                                     const GEOSGeometry* stored) {
        return GEOSRelatePattern_r(handle, stored, held_->shape.get(), "T**FF*FF*");
      });
    case SpatialRelation::kEquals:
      // Equal shapes have equal boxes.
      if (!same_box(box, query_box)) return Verdict::kNo;
      return test_stored(doc, [this](GEOSContextHandle_t handle, const GEOSPreparedGeometry*,
                                     const GEOSGeometry* stored) {
        return GEOSEquals_r(handle, stored, held_->shape.get());
      });
    case SpatialRelation::kTouches:
      return test_stored(doc, GEOSPreparedTouches_r);
    case SpatialRelation::kCrosses:
      return test_stored(doc, GEOSPreparedCrosses_r);
    case SpatialRelation::kOverlaps:
      return test_stored(doc, GEOSPreparedOverlaps_r);
    case SpatialRelation::kDisjoint:
      break;
  }
  return Verdict::kUnknown;
}

}  // namespace

ShapeQuery prepare_shape_query(const Value& shape, SpatialRelation relation) {
  std::optional<Geometry> parsed = parse_geojson(shape);
  return prepare_shape_query(parsed ? std::move(*parsed) : Geometry(), relation);
}

ShapeQuery prepare_shape_query(Geometry shape, SpatialRelation relation) {
  ShapeQuery query;
  query.relation = relation;
  query.shape = std::move(shape);
  query.box = bounding_box(query.shape);
  if (query.box.empty()) return query;
  query.rectangular = is_rectangle(query.shape);
  query.prepared = std::make_shared<PreparedShapePool>(query.shape);
  // The shape made for the validity check is the pool's first prepared shape.
  std::unique_ptr<PreparedShape> first = PreparedShapePool::make(query.shape);
  if (!first) {
    query.invalid_reason = "GEOS rejects the shape";
    return query;
  }
  query.invalid_reason = first->geos.invalid_reason(first->shape.get());
  query.prepared->give_back(std::move(first));
  return query;
}

Result<void> match_shapes(const GeoShapeColumn& column, const ShapeQuery& query,
                          std::vector<uint32_t>& out) {
  ShapeMatcher matcher(column, query);
  return matcher.run(out);
}

}  // namespace kesa
