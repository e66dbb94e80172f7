// Builds small in-memory segments for the collector and sort tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/core/json.h"
#include "kesa/segment/builder.h"
#include "kesa/segment/reader.h"

namespace kesa::testing {

// Parses the mapping, adds its id field, builds one segment with the given id from each document
// in order, and opens a reader over the built bytes. A document that fails to build or a reader
// that fails to open is recorded as a test failure, and the function goes on.
inline std::shared_ptr<SegmentReader> build_segment(uint64_t segment_id,
                                                    std::string_view mapping_json,
                                                    const std::vector<std::string>& documents) {
  Mapping mapping = std::move(parse_mapping(*parse_json(mapping_json))).value();
  mapping.ensure_id_field();
  AnalyzerRegistry analyzers;
  SegmentBuilder builder(segment_id, mapping, analyzers);
  uint64_t counter = 0;
  for (const std::string& document : documents) {
    // A rejected document is reported with its own JSON text, and the remaining documents are
    // still added.
    EXPECT_TRUE(builder.add_document(*parse_json(document), counter).ok()) << document;
  }
  auto reader = SegmentReader::open(std::move(builder.finish()).value());
  EXPECT_TRUE(reader.ok());
  return std::move(reader).value();
}

}  // namespace kesa::testing
