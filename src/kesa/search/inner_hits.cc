#include "kesa/search/inner_hits.h"

#include <algorithm>
#include <utility>

#include "kesa/core/json.h"
#include "kesa/query/create_weight.h"
#include "kesa/scoring/hit.h"
#include "kesa/segment/nested_docs.h"
#include "kesa/segment/reader.h"

namespace kesa {

namespace {

class RequestCollector {
 public:
  RequestCollector(const SearchSnapshot& snapshot, std::vector<InnerHitsRequest>& out)
      : snapshot_(snapshot), out_(out) {}

  void visit(const Query& query) {
    if (const auto* bool_query = query.get_if<Query::Bool>()) {
      for (const auto* clauses : {&bool_query->must, &bool_query->should, &bool_query->must_not,
                                  &bool_query->filter}) {
        for (const Query& clause : *clauses) visit(clause);
      }
    } else if (const auto* boosted = query.get_if<Query::Boosted>()) {
      // A boost is written as a key of the query it scales: the query is still the user's.
      visit(*boosted->query);
    } else if (const auto* nested = query.get_if<Query::Nested>()) {
      if (!nested->inner_hits) {
        visit(*nested->query);
        return;
      }
      Result<std::unique_ptr<Weight>> weight = create_weight(*nested->query, snapshot_, false);
      if (!weight.ok() || !*weight) return;
      const InnerHitsSpec& spec = *nested->inner_hits;
      out_.push_back(InnerHitsRequest{spec.name.value_or(nested->path), nested->path, spec.size,
                                      spec.from, std::move(weight).value()});
    }
  }

 private:
  const SearchSnapshot& snapshot_;
  std::vector<InnerHitsRequest>& out_;
};

// One nested child document of a parent: the array it came from and the element it is.
struct ChildSlot {
  std::string_view field;
  uint64_t offset = 0;
  const Value* element = nullptr;
};

// The parent's children in document order, numbered as the segment builder numbered them: for
// every member of the source (keys in byte order) that the mapping names as a nested field and
// that holds an array, one child per object element of the array.
std::vector<ChildSlot> child_slots(const Mapping& mapping, const Value& source) {
  std::vector<ChildSlot> slots;
  if (!source.is_object()) return slots;
  for (const Member& member : source.as_object()) {
    const std::optional<size_t> field = mapping.lookup(member.key);
    if (!field || mapping.fields()[*field].type != FieldType::kNested ||
        !member.value.is_array()) {
      continue;
    }
    const Array& elements = member.value.as_array();
    for (size_t i = 0; i < elements.size(); ++i) {
      if (elements[i].is_object()) slots.push_back(ChildSlot{member.key, i, &elements[i]});
    }
  }
  return slots;
}

struct ChildMatch {
  uint32_t doc = 0;
  float score = 0;
};

// The children of `path` that the request's inner query matches, in document order. `first` is
// the document number of the parent's first child.
std::vector<ChildMatch> matching_children(const InnerHitsRequest& request,
                                          const SegmentReader& segment, uint32_t first,
                                          const std::vector<ChildSlot>& slots) {
  std::vector<ChildMatch> matches;
  Result<std::unique_ptr<ScorerSupplier>> supplier = request.weight->scorer(segment);
  if (!supplier.ok() || !*supplier) return matches;
  std::unique_ptr<Scorer> scorer = (*supplier)->get();
  if (!scorer) return matches;
  for (size_t k = 0; k < slots.size(); ++k) {
    if (slots[k].field != request.path) continue;
    const uint32_t child = first + static_cast<uint32_t>(k);
    if (scorer->doc() < child) scorer->advance(child);
    if (scorer->doc() == child) matches.push_back(ChildMatch{child, scorer->score()});
  }
  if (!scorer->status().ok()) matches.clear();
  return matches;
}

Value inner_hits_entry(const InnerHitsRequest& request, std::vector<ChildMatch> matches,
                       uint32_t first, const std::vector<ChildSlot>& slots) {
  const uint64_t total = matches.size();
  std::stable_sort(matches.begin(), matches.end(), [](const ChildMatch& a, const ChildMatch& b) {
    return score_less(b.score, a.score);
  });
  Array page;
  const uint64_t begin = std::min<uint64_t>(request.from, total);
  const uint64_t end = begin + std::min<uint64_t>(request.size, total - begin);
  for (uint64_t i = begin; i < end; ++i) {
    const ChildSlot& slot = slots[matches[i].doc - first];
    Object nested;
    nested.insert_or_assign("field", Value(std::string(slot.field)));
    nested.insert_or_assign("offset", Value(slot.offset));
    Object inner_hit;
    inner_hit.insert_or_assign("_nested", Value(std::move(nested)));
    inner_hit.insert_or_assign("_score", Value(static_cast<double>(matches[i].score)));
    inner_hit.insert_or_assign("_source", *slot.element);
    page.push_back(Value(std::move(inner_hit)));
  }
  Object total_object;
  total_object.insert_or_assign("relation", Value("eq"));
  total_object.insert_or_assign("value", Value(total));
  Object hits;
  hits.insert_or_assign("hits", Value(std::move(page)));
  hits.insert_or_assign("total", Value(std::move(total_object)));
  Object entry;
  entry.insert_or_assign("hits", Value(std::move(hits)));
  return Value(std::move(entry));
}

}  // namespace

std::vector<InnerHitsRequest> collect_inner_hits_requests(const Query& query,
                                                          const SearchSnapshot& snapshot) {
  std::vector<InnerHitsRequest> requests;
  RequestCollector(snapshot, requests).visit(query);
  return requests;
}

std::optional<Value> inner_hits_for(const SearchSnapshot& snapshot,
                                    const std::vector<InnerHitsRequest>& requests, const Hit& hit) {
  if (requests.empty()) return std::nullopt;
  const SegmentReader* segment = snapshot.segment(hit.segment_id);
  if (segment == nullptr || !segment->header().root_bitmap || !segment->is_root(hit.doc)) {
    return std::nullopt;
  }
  const uint32_t first = hit.doc + 1;
  const uint32_t end = nested_children_end(*segment, hit.doc);
  if (first >= end) return std::nullopt;

  Result<std::optional<std::string>> text = segment->get_source(hit.doc);
  if (!text.ok() || !*text) return std::nullopt;
  Result<Value> source = parse_json(**text);
  if (!source.ok()) return std::nullopt;
  std::vector<ChildSlot> slots = child_slots(snapshot.mapping, *source);
  // The source names the children the bitmap holds; a disagreement means damaged bytes, and
  // only the children both know of are looked at.
  slots.resize(std::min<size_t>(slots.size(), end - first));

  Object entries;
  for (const InnerHitsRequest& request : requests) {
    std::vector<ChildMatch> matches = matching_children(request, *segment, first, slots);
    if (matches.empty()) continue;
    entries.insert_or_assign(request.name,
                             inner_hits_entry(request, std::move(matches), first, slots));
  }
  if (entries.empty()) return std::nullopt;
  return Value(std::move(entries));
}

void attach_inner_hits(const SearchSnapshot& snapshot, const Query& query, std::vector<Hit>& hits) {
  const std::vector<InnerHitsRequest> requests = collect_inner_hits_requests(query, snapshot);
  if (requests.empty()) return;
  for (Hit& hit : hits) hit.inner_hits = inner_hits_for(snapshot, requests, hit);
}

}  // namespace kesa
