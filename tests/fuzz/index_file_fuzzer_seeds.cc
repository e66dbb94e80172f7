// Writes real index files, in index_file_fuzzer's sparse form, as its starting corpus: several
// commits with deletions, an update and a merge over text, keyword, numeric, nested, geo_point
// and dense_vector fields, and over flat fields alone, so both roots, free extents and deletion sets are present.
#include <cstdio>
#include <string>
#include <vector>

#include "kesa/core/json.h"
#include "kesa/index/index_engine.h"
#include "sparse_file.h"
#include "storage/fault_file_system.h"

namespace {

std::string document(int i) {
  return R"({"_id": "d)" + std::to_string(i) + R"(", "t": "alpha beta gamma )" +
         std::to_string(i % 13) + R"(", "k": "k)" + std::to_string(i % 3) + R"(", "n": )" +
         std::to_string(i) + R"(, "items": [{"name": "x"}, {"name": "y)" + std::to_string(i % 2) +
         R"("}], "p": [)" + std::to_string(i % 40) + ", " + std::to_string(i % 23) +
         R"(], "v": [)" + std::to_string(i % 7) + ", 1, 0.5, " + std::to_string(i % 5) + "]}";
}

bool write_seed(const std::string& path, const kesa::Bytes& file) {
  const kesa::Bytes sparse = kesa::fuzzing::compact_sparse_file(file);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::fwrite(sparse.data(), 1, sparse.size(), out);
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  // Merges under the first mapping re-index the sources; under the second, without nested, geo
  // or vector fields, they copy postings, columns and sources.
  const char* mappings[] = {
      R"({"properties": {"t": {"type": "text"}, "k": {"type": "keyword"},
          "n": {"type": "long"}, "items": {"type": "nested"}, "items.name": {"type": "keyword"},
          "p": {"type": "geo_point"}, "v": {"type": "dense_vector", "dims": 4}}})",
      R"({"dynamic": false, "properties": {"t": {"type": "text", "copy_to": "all",
          "fields": {"raw": {"type": "keyword"}}}, "all": {"type": "text"},
          "k": {"type": "keyword"}, "n": {"type": "long"}}})",
  };
  struct Seed {
    const char* name;
    const char* mapping_json;
    int commits;
  };
  const Seed seeds[] = {{"seed-1", mappings[0], 1}, {"seed-3", mappings[0], 3},
                        {"seed-6", mappings[0], 6}, {"seed-flat-6", mappings[1], 6}};
  for (const auto& [name, mapping_json, commits] : seeds) {
    kesa::testing::FaultFileSystem fs;
    const std::string path = "/seed.kesa";
    auto engine = kesa::IndexEngine::create(
        fs, path, std::move(kesa::parse_mapping(*kesa::parse_json(mapping_json))).value(),
        std::nullopt, kesa::kDefaultMemoryBudget);
    if (!engine.ok()) return 1;
    for (int c = 0; c < commits; ++c) {
      std::vector<kesa::Value> documents;
      for (int i = 0; i < 12; ++i) documents.push_back(*kesa::parse_json(document(c * 12 + i)));
      if (!(*engine)->bulk(documents).ok()) return 1;
      if (c % 2 == 1) (void)(*engine)->delete_document("d" + std::to_string(c * 12 + 1));
      if (c == 4) (void)(*engine)->force_merge(1);
    }
    engine->reset();
    if (!write_seed(std::string(argv[1]) + "/" + name, *fs.contents(path))) {
      return 1;
    }
  }
  return 0;
}
