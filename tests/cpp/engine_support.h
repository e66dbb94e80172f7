// Helpers shared by the C++ tests that run a whole IndexEngine on the fault-injecting file
// system: creating an index from a mapping written as JSON, and reopening it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kesa/analysis/settings.h"
#include "kesa/index/index_engine.h"
#include "storage/fault_file_system.h"
#include "test_support.h"

namespace kesa::testing {

// A new index at `path` with the mapping given as JSON text; null when create fails.
inline std::unique_ptr<IndexEngine> create_engine(
    FaultFileSystem& fs, const std::string& path, std::string_view mapping_json,
    uint64_t memory_budget = kDefaultMemoryBudget,
    std::optional<AnalysisSettings> analysis = std::nullopt) {
  auto engine = IndexEngine::create(fs, path, mapping_of(mapping_json), std::move(analysis),
                                    memory_budget);
  EXPECT_TRUE(engine.ok()) << engine.error().display();
  return engine.ok() ? std::move(engine).value() : nullptr;
}

// The index at `path` opened again with the default budget; null when open fails.
inline std::unique_ptr<IndexEngine> reopen_engine(FaultFileSystem& fs, const std::string& path) {
  auto engine = IndexEngine::open(fs, path, kDefaultMemoryBudget);
  EXPECT_TRUE(engine.ok()) << engine.error().display();
  return engine.ok() ? std::move(engine).value() : nullptr;
}

// The engine's writer, taking the writer lock as the first write would; the test fails when the
// lock cannot be taken.
inline IndexWriter& writer_of(IndexEngine& engine) {
  Result<IndexWriter*> writer = engine.writer();
  if (!writer.ok()) {
    ADD_FAILURE() << writer.error().display();
    std::abort();
  }
  return **writer;
}

}  // namespace kesa::testing
