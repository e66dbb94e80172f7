// Runs a query given as JSON over every segment of a snapshot through its scorers, for tests
// that compare scores: the result maps a document's position in the whole snapshot (segments in
// order) to its score.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string_view>

#include "kesa/core/json.h"
#include "kesa/query/create_weight.h"
#include "kesa/query/parser.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/segment/reader.h"

namespace kesa::testing {

using Scores = std::map<uint32_t, float>;

inline Scores all_scores(const SearchSnapshot& snapshot, std::string_view query_json,
                         bool filter_mode = false) {
  auto query = parse_query(*parse_json(query_json));
  EXPECT_TRUE(query.ok()) << query_json;
  if (!query.ok()) return {};
  auto weight = create_weight(*query, snapshot, filter_mode);
  EXPECT_TRUE(weight.ok()) << query_json << ": " << (weight.ok() ? "" : weight.error().display());
  if (!weight.ok()) return {};
  Scores out;
  uint32_t base = 0;
  for (const auto& segment : snapshot.segments) {
    auto supplier = (*weight)->scorer(*segment);
    EXPECT_TRUE(supplier.ok()) << query_json;
    if (supplier.ok() && *supplier) {
      auto scorer = (*supplier)->get();
      for (uint32_t d = scorer->doc(); d != NO_MORE_DOCS; d = scorer->next()) {
        out[base + d] = scorer->score();
      }
      EXPECT_TRUE(scorer->status().ok()) << query_json;
    }
    base += segment->doc_count();
  }
  return out;
}

}  // namespace kesa::testing
