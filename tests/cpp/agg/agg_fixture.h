// Runs aggregation requests over real segments the way a search does: documents are cut into
// segments (contiguous runs, as flushes make them), each segment's matching top-level documents
// are fed to its collector one by one, in batches or as ranges of consecutive documents, and the
// partials are merged in segment order. Also the column readings a reference computation needs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/agg/aggregator.h"
#include "kesa/agg/parser.h"
#include "kesa/core/date.h"
#include "kesa/core/json.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/segment/builder.h"
#include "kesa/segment/reader.h"

namespace kesa::agg_testing {

enum class Feed { kOneByOne, kBatches, kRanges };
inline constexpr Feed kFeeds[] = {Feed::kOneByOne, Feed::kBatches, Feed::kRanges};

inline const char* feed_name(Feed feed) {
  switch (feed) {
    case Feed::kOneByOne:
      return "one by one";
    case Feed::kBatches:
      return "batches";
    case Feed::kRanges:
      return "ranges";
  }
  return "";
}

using Matches = std::function<bool(size_t doc)>;  // by top-level document, in insertion order
inline bool all_docs(size_t) { return true; }

class AggIndex {
 public:
  // The documents in `segments` contiguous runs of pseudo-random lengths (seeded), every run
  // non-empty while there are documents enough.
  AggIndex(std::string_view mapping_json, const std::vector<Value>& docs, size_t segments,
           uint64_t seed = 1) {
    snapshot_.mapping = std::move(parse_mapping(*parse_json(mapping_json))).value();
    snapshot_.mapping.ensure_id_field();
    snapshot_.analyzers = std::make_shared<const AnalyzerRegistry>();
    std::vector<size_t> cuts = {0, docs.size()};
    std::mt19937_64 random(seed);
    while (cuts.size() < segments + 1 && cuts.size() < docs.size() + 1) {
      const size_t cut = 1 + random() % std::max<size_t>(1, docs.size() - 1);
      if (std::find(cuts.begin(), cuts.end(), cut) == cuts.end()) cuts.push_back(cut);
    }
    std::sort(cuts.begin(), cuts.end());
    uint64_t counter = 0;
    for (size_t s = 0; s + 1 < cuts.size(); ++s) {
      if (cuts[s] == cuts[s + 1]) continue;  // no documents, no segment
      SegmentBuilder builder(snapshot_.segments.size() + 1, snapshot_.mapping,
                             *snapshot_.analyzers);
      std::vector<std::pair<size_t, uint32_t>> placed;
      for (size_t i = cuts[s]; i < cuts[s + 1]; ++i) {
        placed.emplace_back(i, builder.doc_count());
        EXPECT_TRUE(builder.add_document(docs[i], counter).ok()) << to_json(docs[i]);
      }
      auto reader = SegmentReader::open(std::move(builder.finish()).value());
      EXPECT_TRUE(reader.ok());
      snapshot_.doc_count += (*reader)->doc_count();
      snapshot_.segments.push_back(std::move(reader).value());
      local_docs_.push_back(std::move(placed));
    }
  }

  size_t segment_count() const { return snapshot_.segments.size(); }
  // The document number of a top-level document within its segment.
  uint32_t local_doc(size_t global) const {
    for (const auto& segment : local_docs_) {
      for (const auto& [index, local] : segment) {
        if (index == global) return local;
      }
    }
    ADD_FAILURE() << "no document " << global;
    return 0;
  }
  const SearchSnapshot& snapshot() const { return snapshot_; }

  // The results of `aggs_json` over the matching documents, or the error of parsing or
  // building it.
  Result<Value> try_run(std::string_view aggs_json, const Matches& matches = all_docs,
                        Feed feed = Feed::kBatches) const {
    KESA_ASSIGN_OR_RETURN(Value request, parse_json(aggs_json));
    KESA_ASSIGN_OR_RETURN(std::vector<NamedAggregation> parsed, parse_aggregations(request));
    KESA_ASSIGN_OR_RETURN(AggregationSet set,
                          AggregationSet::build(parsed, AggContext{snapshot_}));
    std::vector<std::unique_ptr<AggPartial>> partials;
    for (size_t s = 0; s < snapshot_.segments.size(); ++s) {
      KESA_ASSIGN_OR_RETURN(std::unique_ptr<SegmentAggCollector> collector,
                            set.for_segment(*snapshot_.segments[s]));
      std::vector<uint32_t> docs;
      for (const auto& [global, local] : local_docs_[s]) {
        if (matches(global)) docs.push_back(local);
      }
      feed_docs(*collector, docs, feed);
      KESA_ASSIGN_OR_RETURN(std::unique_ptr<AggPartial> partial, collector->harvest());
      partials.push_back(std::move(partial));
    }
    return to_json(set.merge(std::move(partials)));
  }

  Value run(std::string_view aggs_json, const Matches& matches = all_docs,
            Feed feed = Feed::kBatches) const {
    Result<Value> result = try_run(aggs_json, matches, feed);
    EXPECT_TRUE(result.ok()) << aggs_json << ": "
                             << (result.ok() ? "" : result.error().display());
    return result.ok() ? std::move(result).value() : Value();
  }

  // The same request fed all three ways must give the same results; returns them.
  Value run_all_feeds(std::string_view aggs_json, const Matches& matches = all_docs) const {
    const Value first = run(aggs_json, matches, Feed::kOneByOne);
    for (Feed feed : {Feed::kBatches, Feed::kRanges}) {
      EXPECT_EQ(to_json(run(aggs_json, matches, feed)), to_json(first))
          << aggs_json << " fed in " << feed_name(feed);
    }
    return first;
  }

 private:
  static void feed_docs(SegmentAggCollector& collector, const std::vector<uint32_t>& docs,
                        Feed feed) {
    switch (feed) {
      case Feed::kOneByOne:
        for (uint32_t doc : docs) collector.collect(doc);
        return;
      case Feed::kBatches:  // odd sizes, so batches straddle runs
        for (size_t at = 0; at < docs.size(); at += 157) {
          collector.collect_batch(docs.data() + at, std::min<size_t>(157, docs.size() - at));
        }
        return;
      case Feed::kRanges:
        for (size_t at = 0; at < docs.size();) {
          size_t end = at + 1;
          while (end < docs.size() && docs[end] == docs[end - 1] + 1) ++end;
          collector.collect_range(docs[at], docs[end - 1] + 1);
          at = end;
        }
        return;
    }
  }

  SearchSnapshot snapshot_;
  // Per segment: (insertion index, document number) of its top-level documents.
  std::vector<std::vector<std::pair<size_t, uint32_t>>> local_docs_;
};

// The member `name` of the results, or null.
inline const Value& member(const Value& object, std::string_view name) {
  static const Value kNull;
  const Value* found = object.find(name);
  return found != nullptr ? *found : kNull;
}

inline double number(const Value& value) { return value.to_double(); }

// Column readings of a document member as the segment builder stores them today.
// An integer field keeps signed 64-bit integers; other values (arrays among them) give none.
// The value a column keeps for a member: an array's first element, else the member itself.
inline const Value* column_member(const Value& doc, std::string_view field) {
  const Value* v = doc.find(field);
  if (v != nullptr && v->is_array()) return v->as_array().empty() ? nullptr : &v->as_array()[0];
  return v;
}
inline std::optional<int64_t> long_value(const Value& doc, std::string_view field) {
  const Value* v = column_member(doc, field);
  if (v == nullptr) return std::nullopt;
  if (v->is_signed()) return v->as_signed();
  if (v->is_unsigned() && v->as_unsigned() <= uint64_t{INT64_MAX}) {
    return static_cast<int64_t>(v->as_unsigned());
  }
  return std::nullopt;
}
inline std::optional<double> double_value(const Value& doc, std::string_view field) {
  const Value* v = column_member(doc, field);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_double();
}
// A date field keeps epoch milliseconds: integers as they are, ISO 8601 strings converted.
inline std::optional<int64_t> date_value(const Value& doc, std::string_view field) {
  const Value* v = column_member(doc, field);
  if (v != nullptr && v->is_string()) return parse_iso8601_millis(v->as_string());
  return long_value(doc, field);
}
// A keyword field keeps a string as it is and any other non-null scalar as its compact JSON;
// an array keeps its first element.
inline std::optional<std::string> keyword_value(const Value& doc, std::string_view field) {
  const Value* v = column_member(doc, field);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return v->is_string() ? v->as_string() : to_json(*v);
}

// A deterministic pseudo-random subset of the documents (about one in `one_in`).
inline Matches every_nth_hashed(uint64_t one_in, uint64_t salt = 0) {
  return [one_in, salt](size_t doc) {
    uint64_t x = (doc + 1) * 0x9E3779B97F4A7C15ull ^ salt;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return x % one_in == 0;
  };
}

// Documents with a field of every column kind, values of every awkward sort: fields missing, a
// keyword array and a number in a keyword field, an array in a long field, negative and huge
// integers, constant columns, dates before 1970 and as ISO 8601 text.
inline constexpr std::string_view kMixedMapping = R"({"properties": {
    "k": {"type": "keyword"}, "n": {"type": "long"}, "d": {"type": "double"},
    "c": {"type": "long"}, "cd": {"type": "double"}, "t": {"type": "date"},
    "e": {"type": "long"}, "b": {"type": "boolean"}}})";

inline std::vector<Value> mixed_documents(size_t count, uint64_t seed = 7) {
  std::mt19937_64 random(seed);
  const auto pick = [&](uint64_t n) { return random() % n; };
  std::vector<Value> docs;
  for (size_t i = 0; i < count; ++i) {
    Object doc;
    const uint64_t k = pick(100);
    if (k < 3) {
      doc.insert_or_assign("k", Array{"x", "y"});
    } else if (k < 5) {
      doc.insert_or_assign("k", 7);
    } else if (k < 90) {
      // Skewed: low numbers are frequent, so counts tie and differ.
      doc.insert_or_assign("k", "k" + std::to_string(pick(1 + pick(30))));
    }
    const uint64_t n = pick(100);
    if (n < 5) {
      doc.insert_or_assign("n", Array{1, 2});
    } else if (n < 15) {
      const int64_t huge = (int64_t{1} << 62) + static_cast<int64_t>(pick(1000));
      doc.insert_or_assign("n", n < 10 ? huge : -huge);
    } else if (n < 90) {
      doc.insert_or_assign("n", static_cast<int64_t>(pick(201)) - 100);
    }
    if (pick(10) != 0) doc.insert_or_assign("d", (static_cast<double>(pick(4001)) - 2000) * 0.25);
    if (pick(5) != 0) doc.insert_or_assign("c", 7);
    if (pick(4) != 0) doc.insert_or_assign("cd", 0.5);
    const uint64_t t = pick(10);
    // 1950 to 2030, in whole seconds.
    const int64_t millis = (static_cast<int64_t>(pick(2524608000)) - 631152000) * 1000;
    if (t < 6) {
      doc.insert_or_assign("t", millis);
    } else if (t < 9) {
      const int64_t days = millis >= 0 ? millis / kMillisPerDay
                                       : -((-millis + kMillisPerDay - 1) / kMillisPerDay);
      const CivilDate date = civil_from_days(days);
      char text[32];
      std::snprintf(text, sizeof(text), "%04lld-%02u-%02uT00:00:00Z",
                    static_cast<long long>(date.year), date.month, date.day);
      doc.insert_or_assign("t", std::string(text));
    }
    if (pick(3) != 0) doc.insert_or_assign("b", pick(2) == 0);
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace kesa::agg_testing
