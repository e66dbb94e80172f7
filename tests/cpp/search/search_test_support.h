// Helpers of the searcher tests: an index built from JSON documents through an engine, and
// searches run on it, checked for errors, with the "_id"s of their hits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine_support.h"
#include "kesa/core/json.h"
#include "kesa/index/index_engine.h"
#include "kesa/search/searcher.h"

namespace kesa::testing {

// An index holding `documents` (JSON texts), added by bulk calls of `chunk` documents, each of
// which commits a segment. A memory budget of 0 makes every document its own segment.
inline std::unique_ptr<IndexEngine> make_index_with(FaultFileSystem& fs, std::string_view mapping,
                                                    const std::vector<std::string>& documents,
                                                    uint64_t memory_budget,
                                                    size_t chunk = SIZE_MAX) {
  std::unique_ptr<IndexEngine> engine = create_engine(fs, "/search.kesa", mapping, memory_budget);
  for (size_t start = 0; start < documents.size(); start += chunk) {
    std::vector<Value> values;
    for (size_t i = start; i < documents.size() && i - start < chunk; ++i) {
      values.push_back(json(documents[i]));
    }
    auto added = engine->bulk(values);
    EXPECT_TRUE(added.ok()) << added.error().display();
  }
  return engine;
}

inline SearchResult run(IndexEngine& engine, std::string_view body, uint64_t default_size = 10) {
  auto result = engine.search(json(body), default_size);
  EXPECT_TRUE(result.ok()) << body << ": " << result.error().display();
  return result.ok() ? std::move(result).value() : SearchResult();
}

inline SearchResult run_with(IndexEngine& engine, std::string_view body,
                             const SearchOptions& options) {
  auto request = parse_request(json(body), 10);
  EXPECT_TRUE(request.ok()) << body;
  auto snapshot = engine.snapshot();
  EXPECT_TRUE(snapshot.ok());
  auto result = search(*snapshot, *request, options);
  EXPECT_TRUE(result.ok()) << body << ": " << result.error().display();
  return result.ok() ? std::move(result).value() : SearchResult();
}

// The "_id" of a hit's stored document.
inline std::string id_of(const SearchResult& result, const Hit& hit) {
  const SegmentReader* segment = result.snapshot->segment(hit.segment_id);
  EXPECT_NE(segment, nullptr);
  auto source = segment->get_source(hit.doc);
  EXPECT_TRUE(source.ok() && source->has_value());
  return json(**source).find("_id")->as_string();
}

inline std::vector<std::string> ids(const SearchResult& result) {
  std::vector<std::string> out;
  for (const Hit& hit : result.hits) out.push_back(id_of(result, hit));
  return out;
}

}  // namespace kesa::testing
