// Helpers shared by the C++ tests: JSON and mappings written in a test, and segments and search
// snapshots built in memory. Failures inside a helper fail the calling test (EXPECT) and give an
// empty value, so a test reports its broken input instead of crashing on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesa/analysis/registry.h"
#include "kesa/core/json.h"
#include "kesa/mapping/mapping.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/segment/builder.h"
#include "kesa/segment/reader.h"
#include "segment_seal.h"

namespace kesa::testing {

// After a test changed bytes of a segment on purpose, stores the checksums that match them again
// (see seal_segment), so that opening the segment gets past the checksums.
inline void reseal_segment(Bytes& segment) { ASSERT_TRUE(seal_segment(segment)); }

// Parses JSON text written in a test; null when it does not parse.
inline Value json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : Value();
}

// A mapping given as JSON text ("_id" not added); the empty mapping when it does not parse.
inline Mapping mapping_of(std::string_view text) {
  auto mapping = parse_mapping(json(text));
  EXPECT_TRUE(mapping.ok()) << text;
  return mapping.ok() ? std::move(mapping).value() : Mapping();
}

// One segment built in memory from documents and opened for reading. Generated ids continue
// from `id_counter`.
inline std::shared_ptr<SegmentReader> build_segment(uint64_t segment_id, const Mapping& mapping,
                                                    const AnalyzerRegistry& analyzers,
                                                    const std::vector<Value>& documents,
                                                    uint64_t& id_counter) {
  SegmentBuilder builder(segment_id, mapping, analyzers);
  for (const Value& document : documents) {
    EXPECT_TRUE(builder.add_document(document, id_counter).ok()) << to_json(document);
  }
  auto reader = SegmentReader::open(std::move(builder.finish()).value());
  EXPECT_TRUE(reader.ok());
  return reader.ok() ? std::move(reader).value() : nullptr;
}

inline std::vector<Value> parse_documents(const std::vector<std::string>& texts) {
  std::vector<Value> documents;
  documents.reserve(texts.size());
  for (const std::string& text : texts) documents.push_back(json(text));
  return documents;
}

// The same from documents and a mapping written as JSON text ("_id" added), with the built-in
// analyzers.
inline std::shared_ptr<SegmentReader> build_segment(uint64_t segment_id,
                                                    std::string_view mapping_json,
                                                    const std::vector<std::string>& documents) {
  Mapping mapping = mapping_of(mapping_json);
  mapping.ensure_id_field();
  uint64_t id_counter = 0;
  return build_segment(segment_id, mapping, AnalyzerRegistry(), parse_documents(documents),
                       id_counter);
}

// A snapshot over segments built in memory, one per group of documents (segment ids 1, 2, ...),
// with the mapping ("_id" added), the built-in analyzers and the statistics the engine computes
// for a snapshot.
inline SearchSnapshot snapshot_of(std::string_view mapping_json,
                                  const std::vector<std::vector<std::string>>& groups) {
  Mapping mapping = mapping_of(mapping_json);
  mapping.ensure_id_field();
  auto analyzers = std::make_shared<const AnalyzerRegistry>();
  std::vector<std::shared_ptr<SegmentReader>> segments;
  uint64_t segment_id = 1, id_counter = 0;
  for (const auto& group : groups) {
    segments.push_back(
        build_segment(segment_id++, mapping, *analyzers, parse_documents(group), id_counter));
  }
  auto snapshot = make_search_snapshot(std::move(segments), std::move(analyzers), mapping, 0);
  EXPECT_TRUE(snapshot.ok());
  return snapshot.ok() ? **snapshot : SearchSnapshot();
}

}  // namespace kesa::testing
