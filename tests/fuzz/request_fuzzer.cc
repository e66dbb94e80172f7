// Runs arbitrary request JSON against a small fixed index: the request parser with its query,
// aggregation and script grammars, weight compilation, the search itself, every hit read back
// and every hit's score explanation. Findings are crashes, sanitizer reports and hangs; a request
// the engine cannot take must come back as an error value.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/core/json.h"
#include "kesa/index/index_engine.h"
#include "hit_reading.h"
#include "storage/fault_file_system.h"

namespace {

std::string document(int i) {
  const std::string n = std::to_string(i);
  return R"({"_id": "d)" + n + R"(", "t": "alpha beta gamma delta )" + std::to_string(i % 7) +
         (i % 3 == 0 ? " beta alpha" : " epsilon") + R"(", "k": "k)" + std::to_string(i % 4) +
         R"(", "n": )" + n + R"(, "f": )" + std::to_string(i * 0.25) + R"(, "d": "2024-01-)" +
         std::to_string(10 + i % 18) + R"(", "b": )" + (i % 2 ? "true" : "false") +
         R"(, "items": [{"name": "x", "q": )" + std::to_string(i % 5) + R"(}, {"name": "y)" +
         std::to_string(i % 2) + R"(", "q": 2}], "p": [)" + std::to_string(i % 40) + ", " +
         std::to_string(i % 23) + R"(], "v": [)" + std::to_string(i % 7) + ", 1, 0.5, " +
         std::to_string(i % 5) + "]}";
}

// Three segments (one of them with a deletion and an update) so that every per-segment path and
// the merging across segments run.
std::unique_ptr<kesa::IndexEngine> build_index(kesa::testing::FaultFileSystem& fs) {
  const char* mapping_json = R"({"properties": {"t": {"type": "text"}, "k": {"type": "keyword"},
      "n": {"type": "long"}, "f": {"type": "double"}, "d": {"type": "date"},
      "b": {"type": "boolean"}, "items": {"type": "nested"}, "items.name": {"type": "keyword"},
      "items.q": {"type": "long"}, "p": {"type": "geo_point"},
      "v": {"type": "dense_vector", "dims": 4}}})";
  auto engine = kesa::IndexEngine::create(
      fs, "/request.kesa", std::move(kesa::parse_mapping(*kesa::parse_json(mapping_json))).value(),
      std::nullopt, kesa::kDefaultMemoryBudget);
  if (!engine.ok()) std::abort();
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<kesa::Value> documents;
    for (int i = 0; i < 16; ++i) documents.push_back(*kesa::parse_json(document(batch * 16 + i)));
    if (!(*engine)->bulk(documents).ok()) std::abort();
  }
  if (!(*engine)->delete_document("d5").ok()) std::abort();
  if (!(*engine)->add(*kesa::parse_json(document(7))).ok()) std::abort();
  return std::move(*engine);
}

kesa::IndexEngine& fixed_index() {
  static kesa::testing::FaultFileSystem fs;
  static std::unique_ptr<kesa::IndexEngine> engine = build_index(fs);
  return *engine;
}

// Every hit read back, then explained as a caller reading "_explanation" would see it.
void read_and_explain(const kesa::SearchResult& result) {
  kesa::fuzzing::read_every_hit(result);
  for (const kesa::Hit& hit : result.hits) {
    if (result.has_explanation(hit)) (void)result.explanation(hit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kesa::IndexEngine& engine = fixed_index();
  auto request = kesa::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request.ok()) return 0;
  auto result = engine.search(*request, 10);
  if (result.ok()) read_and_explain(*result);
  // The same value as a bare query, the way count and delete_by_query take it.
  (void)engine.count(*request);
  return 0;
}
