// Opens arbitrary whole index files (header, both roots, directories, segments) as a program
// would, then searches, aggregates, reads hits, verifies and writes to them. Inputs are sparse
// (see sparse_file.h). Before opening, the checksums are repaired as a hostile file would carry
// them: every segment named by a root's directory is sealed, then the roots' directory
// checksums are recomputed, so mutations reach the directory, metadata and segment decoders.
// Findings are crashes and sanitizer reports; every failure must be an error value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kesa/core/json.h"
#include "kesa/index/index_engine.h"
#include "kesa/index/index_verifier.h"
#include "kesa/storage/directory.h"
#include "kesa/storage/file_header.h"
#include "hit_reading.h"
#include "segment_seal.h"
#include "sparse_file.h"
#include "storage/fault_file_system.h"

namespace {

void repair_checksums(kesa::Bytes& file) {
  if (file.size() < kesa::kHeaderSize) return;
  auto header = kesa::decode_header(file);
  if (!header.ok()) return;
  const uint64_t blocks = (file.size() - kesa::kHeaderSize) / kesa::kBlockSize;
  auto block_of = [&](uint64_t block) {
    return std::span<uint8_t>(file.data() + kesa::block_offset(block), kesa::kBlockSize);
  };
  for (const kesa::RootPointer& root : header->roots) {
    if (!root.present || root.block >= blocks) continue;
    auto directory = kesa::parse_directory(block_of(root.block));
    if (!directory.ok()) continue;
    for (const kesa::SegmentEntry& entry : directory->entries) {
      if (entry.start_block >= blocks) continue;
      const uint64_t start = kesa::block_offset(entry.start_block);
      const uint64_t length = std::min<uint64_t>(entry.byte_length, file.size() - start);
      kesa::testing::seal_segment(std::span<uint8_t>(file.data() + start, length));
    }
  }
  kesa::FileHeader repaired = *header;
  for (kesa::RootPointer& root : repaired.roots) {
    if (root.present && root.block < blocks) root.checksum = kesa::block_checksum(block_of(root.block));
  }
  const auto encoded = kesa::encode_header(repaired);
  std::copy(encoded.begin(), encoded.end(), file.begin());
}

const std::vector<kesa::Value>& requests() {
  static const std::vector<kesa::Value> parsed = [] {
    std::vector<kesa::Value> out;
    for (const char* text : {
             R"({"query": {"match_all": {}}, "size": 20, "track_total_hits": true})",
             R"({"query": {"match": {"t": "alpha beta"}}, "size": 5})",
             R"({"query": {"bool": {"must": [{"match_phrase": {"t": "alpha beta"}}],
                 "filter": [{"range": {"n": {"gte": 3}}}]}}, "size": 5})",
             R"({"query": {"term": {"k": "k1"}}, "sort": [{"n": "desc"}], "size": 5})",
             R"({"size": 0, "aggs": {"k": {"terms": {"field": "k"},
                 "aggs": {"s": {"stats": {"field": "n"}}}},
                 "h": {"histogram": {"field": "n", "interval": 5}},
                 "c": {"cardinality": {"field": "k"}}}})",
             R"({"query": {"nested": {"path": "items", "query": {"term": {"items.name": "x"}}}}})",
             R"({"query": {"geo_distance": {"distance": "500km", "p": [10, 10]}}})",
             R"({"knn": {"field": "v", "query_vector": [0.5, 0.5, 0.5, 0.5], "k": 3,
                 "num_candidates": 10}})",
             R"({"query": {"prefix": {"t": "al"}}, "highlight": {"fields": {"t": {}}}})",
         }) {
      out.push_back(*kesa::parse_json(text));
    }
    return out;
  }();
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kesa::Bytes file = kesa::fuzzing::expand_sparse_file(std::span<const uint8_t>(data, size));
  repair_checksums(file);
  const std::string path = "/fuzz.kesa";
  kesa::testing::FaultFileSystem fs;
  fs.set_contents(path, std::move(file));
  (void)kesa::verify_index_file(fs, path);
  auto engine = kesa::IndexEngine::open(fs, path, kesa::kDefaultMemoryBudget);
  if (!engine.ok()) return 0;
  for (const kesa::Value& request : requests()) {
    auto result = (*engine)->search(request, 10);
    if (result.ok()) kesa::fuzzing::read_every_hit(*result);
  }
  (void)(*engine)->get("d1");
  // Writing goes through the allocator and the directory the file described.
  static const kesa::Value document =
      *kesa::parse_json(R"({"_id": "d1", "t": "alpha gamma", "k": "k1", "n": 4})");
  if ((*engine)->add(document).ok()) {
    (void)(*engine)->delete_by_query(*kesa::parse_json(R"({"term": {"k": "k2"}})"));
    (void)(*engine)->force_merge(1);
    (void)(*engine)->count(*kesa::parse_json(R"({"match_all": {}})"));
  }
  return 0;
}
