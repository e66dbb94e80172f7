#include "kesa/index/index_engine.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kesa/core/json.h"
#include "kesa/index/metadata.h"
#include "kesa/index/snapshot_loader.h"
#include "kesa/search/searcher.h"
#include "kesa/storage/file_system.h"
#include "kesa/storage/single_file.h"

namespace kesa {

namespace {

// The registry of the analysis settings, or the built-in analyzers when there are none.
Result<std::shared_ptr<const AnalyzerRegistry>> registry_for(
    const std::optional<AnalysisSettings>& analysis) {
  if (!analysis) return std::make_shared<const AnalyzerRegistry>();
  KESA_ASSIGN_OR_RETURN(AnalyzerRegistry registry, build_registry(*analysis));
  return std::make_shared<const AnalyzerRegistry>(std::move(registry));
}

}  // namespace

IndexEngine::~IndexEngine() = default;

Result<std::unique_ptr<IndexEngine>> IndexEngine::create(const std::string& path,
                                                         const Value* definition,
                                                         uint64_t memory_budget) {
  return create(posix_file_system(), path, definition, memory_budget);
}

Result<std::unique_ptr<IndexEngine>> IndexEngine::create(FileSystem& fs, const std::string& path,
                                                         const Value* definition,
                                                         uint64_t memory_budget) {
  Mapping mapping = default_mapping();
  std::optional<AnalysisSettings> analysis;
  if (definition != nullptr) {
    // The analysis settings are read first, then the mapping from the whole value.
    const Value* settings = definition->find("settings");
    if (const Value* analysis_value = settings ? settings->find("analysis") : nullptr) {
      Result<AnalysisSettings> parsed = AnalysisSettings::from_json(*analysis_value);
      if (!parsed.ok()) {
        return Error::invalid_definition("invalid analysis settings: " +
                                         parsed.error().message());
      }
      analysis = std::move(parsed).value();
    }
    Result<Mapping> parsed = parse_mapping(*definition);
    if (!parsed.ok()) {
      return Error::invalid_definition("invalid mapping: " + parsed.error().display());
    }
    mapping = std::move(parsed).value();
  }
  return create(fs, path, std::move(mapping), std::move(analysis), memory_budget);
}

Result<std::unique_ptr<IndexEngine>> IndexEngine::create(const std::string& path, Mapping mapping,
                                                         std::optional<AnalysisSettings> analysis,
                                                         uint64_t memory_budget) {
  return create(posix_file_system(), path, std::move(mapping), std::move(analysis),
                memory_budget);
}

Result<std::unique_ptr<IndexEngine>> IndexEngine::create(FileSystem& fs, const std::string& path,
                                                         Mapping mapping,
                                                         std::optional<AnalysisSettings> analysis,
                                                         uint64_t memory_budget) {
  mapping.ensure_id_field();
  // Analyzers are checked before the file exists, so a bad definition leaves nothing behind.
  KESA_ASSIGN_OR_RETURN(auto analyzers, registry_for(analysis));
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<SingleFile> file, SingleFile::create(fs, path));

  IndexWriterOptions options;
  options.mapping = std::move(mapping);
  options.analyzers = std::move(analyzers);
  options.analysis = std::move(analysis);
  options.memory_budget = memory_budget;
  auto writer = std::make_unique<IndexWriter>(std::move(file), std::move(options));
  // The mapping is committed at once, so an index dropped before its first write reopens with
  // the mapping it was created with.
  if (auto committed = writer->commit(); !committed.ok()) {
    writer.reset();
    (void)fs.remove_file(path);
    return std::move(committed).error();
  }
  return std::unique_ptr<IndexEngine>(new IndexEngine(fs, path, std::move(writer)));
}

Result<std::unique_ptr<IndexEngine>> IndexEngine::open(const std::string& path,
                                                       uint64_t memory_budget) {
  return open(posix_file_system(), path, memory_budget);
}

Result<std::unique_ptr<IndexEngine>> IndexEngine::open(FileSystem& fs, const std::string& path,
                                                       uint64_t memory_budget) {
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<SingleFile> file, SingleFile::open(fs, path));
  // The file's own errors name it; so do the errors of the metadata it holds.
  const std::string in_metadata = "reading the metadata of " + path + ": ";
  Result<IndexMetadata> decoded = decode_index_metadata(file->metadata());
  if (!decoded.ok()) return Error(decoded.error().kind(), in_metadata + decoded.error().message());
  IndexMetadata metadata = std::move(decoded).value();

  Mapping mapping = default_mapping();
  std::optional<AnalysisSettings> analysis;
  if (metadata.mapping_json) {
    auto json = parse_json(*metadata.mapping_json);
    if (!json.ok()) {
      return Error::index_corrupted(in_metadata + "invalid mapping metadata: " +
                                    json.error().message());
    }
    KESA_ASSIGN_OR_RETURN(mapping, parse_mapping(*json));
    if (const Value* settings = json->find("settings")) {
      if (const Value* stored = settings->find("analysis")) {
        // Stored settings that no longer parse are dropped; the built-in analyzers serve.
        if (auto parsed = AnalysisSettings::from_json(*stored); parsed.ok()) {
          analysis = std::move(parsed).value();
        }
      }
    }
  }
  mapping.ensure_id_field();
  // Stored settings that no longer build fall back to the built-in analyzers.
  auto analyzers = registry_for(analysis);
  if (!analyzers.ok()) {
    analysis.reset();
    analyzers = std::make_shared<const AnalyzerRegistry>();
  }

  uint64_t largest_id = 0;
  for (const SegmentEntry& entry : file->segments()) largest_id = std::max(largest_id, entry.segment_id);

  IndexWriterOptions options;
  options.mapping = std::move(mapping);
  options.analyzers = std::move(analyzers).value();
  options.analysis = std::move(analysis);
  options.next_segment_id = largest_id + 1;
  options.memory_budget = memory_budget;
  options.deletions = std::move(metadata.deletions);
  auto writer = std::make_unique<IndexWriter>(std::move(file), std::move(options));
  return std::unique_ptr<IndexEngine>(new IndexEngine(fs, path, std::move(writer)));
}

Result<void> IndexEngine::add(const Value& document) {
  KESA_TRY(writer_->add_document(document));
  KESA_TRY(writer_->commit());
  ++write_version_;
  return {};
}

Result<BulkResult> IndexEngine::bulk(std::span<const Value> documents) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < documents.size(); ++i) {
    if (auto added = writer_->add_document(documents[i]); !added.ok()) {
      return Error::invalid_query("bulk item " + std::to_string(i) + ": " +
                                  added.error().display());
    }
  }
  KESA_TRY(writer_->commit());
  ++write_version_;
  const auto took = std::chrono::steady_clock::now() - start;
  return BulkResult{documents.size(), static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count())};
}

Result<void> IndexEngine::force_merge(uint64_t max_segments) {
  const uint64_t generation = writer_->storage().generation();
  Result<void> merged = writer_->force_merge(max_segments);
  if (merged.ok() || writer_->storage().generation() != generation) ++write_version_;
  return merged;
}

Result<SearchResult> IndexEngine::search(const Value& body, uint64_t default_size) {
  KESA_ASSIGN_OR_RETURN(const SearchRequest request, parse_request(body, default_size));
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<const SearchSnapshot> current, snapshot());
  SearchOptions options;
  options.live_docs = live_docs_of(deletions());
  return kesa::search(std::move(current), request, options);
}

Result<uint64_t> IndexEngine::count(const Value& query) {
  KESA_ASSIGN_OR_RETURN(const std::shared_ptr<const Query> clause, parse_query_clause(query));
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<const SearchSnapshot> current, snapshot());
  return kesa::count(*current, *clause, live_docs_of(deletions()));
}

Result<std::shared_ptr<const SearchSnapshot>> IndexEngine::snapshot() {
  if (!snapshot_ || snapshot_->version != write_version_) {
    KESA_ASSIGN_OR_RETURN(snapshot_, build_snapshot(fs_, path_, snapshot_.get(),
                                                    writer_->analyzers(), writer_->mapping(),
                                                    write_version_));
  }
  return snapshot_;
}

}  // namespace kesa
