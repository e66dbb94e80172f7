/*
 * Turns a JSON search body into a SearchRequest. Non-finite numbers are refused before anything
 * else is read. "_source" and "fields" are taken from any object. An object with no request key is
 * parsed whole as a query, and otherwise each known key is parsed into its member. Most members
 * are lenient: a value of the wrong type falls back to its default or is ignored, and only a few
 * shapes are errors.
 */
#include "kesa/search/request.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "kesa/agg/parser.h"
#include "kesa/query/parser.h"
#include "kesa/scoring/sort.h"

namespace kesa {
namespace {

// These keys both mark an object as a request body and form, together with the shaping keys, the
// set that check_request_keys accepts.
constexpr std::array<std::string_view, 14> kRequestKeys = {
    "query",   "knn",       "aggs",        "aggregations", "size",
    "from",    "sort",      "search_after", "collapse",    "track_total_hits",
    "rescore", "min_score", "post_filter", "highlight"};

// Read from any object, body or not.
constexpr std::array<std::string_view, 2> kShapingKeys = {"_source", "fields"};

// Declared here because parse_highlight calls it before its definition below.
std::optional<uint64_t> unsigned_of(const Value* value);

// A body key that nothing reads is most likely a misspelling ("sizee"), which would otherwise
// be ignored without a word.
Result<void> check_request_keys(const Object& body) {
  // The first key in neither list fails the whole request, so later keys are never looked at.
  for (const Member& member : body) {
    const auto known = [&](std::string_view key) { return key == member.key; };
    if (std::any_of(kRequestKeys.begin(), kRequestKeys.end(), known) ||
        std::any_of(kShapingKeys.begin(), kShapingKeys.end(), known)) {
      continue;
    }
    return Error::invalid_query("unknown request key '" + member.key + "'");
  }
  return {};
}

// Only a non-object value is an error. "fields" may be an object (its keys), or an array of names
// and objects (their keys); any other shape leaves the field list empty.
Result<std::optional<HighlightRequest>> parse_highlight(const Value& value) {
  if (!value.is_object()) return Error::invalid_query("highlight must be an object");
  HighlightRequest highlight;
  const Value* fields = value.find("fields");
  if (fields != nullptr && fields->is_object()) {
    for (const Member& member : fields->as_object()) highlight.fields.push_back(member.key);
  } else if (fields != nullptr && fields->is_array()) {
    for (const Value& field : fields->as_array()) {
      if (field.is_string()) highlight.fields.push_back(field.as_string());
      if (field.is_object()) {
        for (const Member& member : field.as_object()) highlight.fields.push_back(member.key);
      }
    }
  }
  // From an array, only the first tag is used, and only when it is a string; any other shape keeps
  // the default tag.
  const auto first_tag = [](const Value* tags, std::string& tag) {
    if (tags != nullptr && tags->is_array() && !tags->as_array().empty() &&
        tags->as_array().front().is_string()) {
      tag = tags->as_array().front().as_string();
    } else if (tags != nullptr && tags->is_string()) {
      tag = tags->as_string();
    }
  };
  first_tag(value.find("pre_tags"), highlight.pre_tag);
  first_tag(value.find("post_tags"), highlight.post_tag);
  // A missing, negative or fractional value falls back to the default, since unsigned_of accepts
  // only unsigned numbers.
  highlight.fragment_size = unsigned_of(value.find("fragment_size")).value_or(100);
  highlight.number_of_fragments = unsigned_of(value.find("number_of_fragments")).value_or(5);
  const Value* encoder = value.find("encoder");
  highlight.html_encoder =
      encoder != nullptr && encoder->is_string() && encoder->as_string() == "html";
  return std::optional<HighlightRequest>(std::move(highlight));
}

// An object such as {"match": {...}} has no request key, so it is not a body and is parsed as a
// bare query instead.
bool is_request_body(const Value& body) {
  if (!body.is_object()) return false;
  for (std::string_view key : kRequestKeys) {
    if (body.as_object().contains(key)) return true;
  }
  return false;
}

std::optional<uint64_t> unsigned_of(const Value* value) {
  if (value == nullptr || !value->is_unsigned()) return std::nullopt;
  return value->as_unsigned();
}

// A query value with one level of {"query": ...} wrapping removed.
Result<std::shared_ptr<const Query>> parse_nested_query(const Value& value) {
  const Value* inner = value.find("query");
  KESA_ASSIGN_OR_RETURN(Query query, parse_query(inner != nullptr ? *inner : value));
  return std::shared_ptr<const Query>(std::make_shared<Query>(std::move(query)));
}

// true gives exact and false gives off. An unsigned N gives at most N, and any other number, such
// as -1 or 2.5, gives at most 0. A non-number such as a string gives exact.
TrackTotalHits parse_track_total_hits(const Value& value) {
  if (value.is_bool()) return value.as_bool() ? TrackTotalHits::exact() : TrackTotalHits::off();
  if (value.is_unsigned()) return TrackTotalHits::at_most(value.as_unsigned());
  if (value.is_number()) return TrackTotalHits::at_most(0);
  return TrackTotalHits::exact();
}

Result<std::optional<KnnRequest>> parse_knn(const Value& value) {
  // A knn value that is not an object means no knn search and no error; a missing field or
  // query_vector is an error.
  if (!value.is_object()) return std::optional<KnnRequest>();
  KnnRequest knn;
  const Value* field = value.find("field");
  if (field == nullptr || !field->is_string()) return Error::invalid_query("knn requires 'field'");
  knn.field = field->as_string();
  const Value* vector = value.find("query_vector");
  if (vector == nullptr || !vector->is_array()) {
    return Error::invalid_query("knn requires 'query_vector'");
  }
  knn.query_vector.reserve(vector->as_array().size());
  for (const Value& element : vector->as_array()) {
    // Elements that are not numbers are dropped, so the vector can end up shorter than the JSON
    // array.
    if (element.is_number()) knn.query_vector.push_back(static_cast<float>(element.to_double()));
  }
  knn.k = unsigned_of(value.find("k")).value_or(10);
  // num_candidates defaults to twice k, for example k = 10 gives 20. The doubling saturates at
  // UINT64_MAX instead of wrapping when k is above half of it.
  const uint64_t doubled = knn.k > UINT64_MAX / 2 ? UINT64_MAX : knn.k * 2;
  knn.num_candidates = unsigned_of(value.find("num_candidates")).value_or(doubled);
  return std::optional<KnnRequest>(std::move(knn));
}

float float_or(const Value* value, float fallback) {
  return value != nullptr && value->is_number() ? static_cast<float>(value->to_double())
                                                : fallback;
}

RescoreMode parse_score_mode(const Value* value) {
  if (value == nullptr || !value->is_string()) return RescoreMode::kTotal;
  const std::string& mode = value->as_string();
  if (mode == "avg") return RescoreMode::kAvg;
  if (mode == "max") return RescoreMode::kMax;
  if (mode == "min") return RescoreMode::kMin;
  if (mode == "multiply") return RescoreMode::kMultiply;
  return RescoreMode::kTotal;
}

Result<std::optional<RescoreRequest>> parse_rescore(const Value& value) {
  // No rescore results when the value is not an object or has no rescore_query; neither case is an
  // error.
  if (!value.is_object()) return std::optional<RescoreRequest>();
  const Value* options = value.find("query");
  // With a "query" member, rescore_query is looked for only inside it, never at the top level. The
  // weights and score_mode are read only from that member.
  const Value* query_value =
      options != nullptr ? options->find("rescore_query") : value.find("rescore_query");
  if (query_value == nullptr) return std::optional<RescoreRequest>();
  RescoreRequest rescore;
  KESA_ASSIGN_OR_RETURN(rescore.query, parse_nested_query(*query_value));
  rescore.window_size = unsigned_of(value.find("window_size")).value_or(10);
  if (options != nullptr) {
    rescore.query_weight = float_or(options->find("query_weight"), 1.0f);
    rescore.rescore_query_weight = float_or(options->find("rescore_query_weight"), 1.0f);
    rescore.score_mode = parse_score_mode(options->find("score_mode"));
  }
  return std::optional<RescoreRequest>(std::move(rescore));
}

// A NaN or infinity has no JSON form; in a request it is refused rather than read as null (a
// range bound read as null is no bound, and would match everything).
Result<void> refuse_non_finite(const Value& request) {
  // The place is the path of the first non-finite number, and an empty path means the request
  // value itself.
  const std::optional<std::string> place = find_non_finite(request);
  if (!place) return {};
  return Error::invalid_query("non-finite number (NaN or infinity) at " +
                              (place->empty() ? std::string("the top level") : *place));
}

}  // namespace

Result<std::shared_ptr<const Query>> parse_query_clause(const Value& query) {
  // A lone query clause gets the same non-finite check as a full body, since it bypasses
  // parse_request.
  KESA_TRY(refuse_non_finite(query));
  return parse_nested_query(query);
}

Result<SearchRequest> parse_request(const Value& body, uint64_t default_size) {
  KESA_TRY(refuse_non_finite(body));
  SearchRequest request;
  request.size = default_size;
  request.source_filter = SourceFilter::from_request(body.find("_source"));
  request.fields = requested_fields(body.find("fields"));
  // The source filter and fields above are read before this test, so they apply to bare queries as
  // well as to bodies.
  if (!is_request_body(body)) {
    KESA_ASSIGN_OR_RETURN(Query query, parse_query(body));
    request.query = std::make_shared<const Query>(std::move(query));
    return request;
  }

  // Unknown keys are checked only for a request body, never for a bare query.
  KESA_TRY(check_request_keys(body.as_object()));
  if (const Value* query = body.find("query")) {
    KESA_ASSIGN_OR_RETURN(request.query, parse_nested_query(*query));
  }
  if (const Value* min_score = body.find("min_score")) {
    // A min_score that is not a number fails the request, while a wrong-typed size or from only
    // falls back to its default.
    if (!min_score->is_number()) return Error::invalid_query("min_score must be a number");
    request.min_score = static_cast<float>(min_score->to_double());
  }
  if (const Value* post_filter = body.find("post_filter")) {
    KESA_ASSIGN_OR_RETURN(request.post_filter, parse_nested_query(*post_filter));
  }
  if (const Value* highlight = body.find("highlight")) {
    KESA_ASSIGN_OR_RETURN(request.highlight, parse_highlight(*highlight));
  }
  if (const Value* knn = body.find("knn")) {
    KESA_ASSIGN_OR_RETURN(request.knn, parse_knn(*knn));
  }
  const Value* aggregations = body.find("aggs");
  // When both keys are present, "aggs" is used and "aggregations" is ignored.
  if (aggregations == nullptr) aggregations = body.find("aggregations");
  if (aggregations != nullptr) {
    KESA_ASSIGN_OR_RETURN(request.aggregations, parse_aggregations(*aggregations));
  }
  request.size = unsigned_of(body.find("size")).value_or(default_size);
  request.from = unsigned_of(body.find("from")).value_or(0);
  if (const Value* sort = body.find("sort")) request.sort = parse_sort(*sort);
  // A search_after that is not an array is ignored, as is a collapse without a string "field".
  if (const Value* after = body.find("search_after"); after != nullptr && after->is_array()) {
    request.search_after = parse_search_after(after->as_array());
  }
  if (const Value* collapse = body.find("collapse")) {
    const Value* field = collapse->find("field");
    if (field != nullptr && field->is_string()) request.collapse = field->as_string();
  }
  if (const Value* track = body.find("track_total_hits")) {
    request.track_total_hits = parse_track_total_hits(*track);
  }
  if (const Value* rescore = body.find("rescore")) {
    KESA_ASSIGN_OR_RETURN(request.rescore, parse_rescore(*rescore));
  }
  return request;
}

}  // namespace kesa
