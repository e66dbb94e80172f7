#include "kesa/index/index_engine.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kesa/core/json.h"
#include "kesa/index/metadata.h"
#include "kesa/index/snapshot_loader.h"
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
  KESA_ASSIGN_OR_RETURN(IndexMetadata metadata, decode_index_metadata(file->metadata()));

  Mapping mapping = default_mapping();
  std::optional<AnalysisSettings> analysis;
  if (metadata.mapping_json) {
    auto json = parse_json(*metadata.mapping_json);
    if (!json.ok()) {
      return Error::index_corrupted("invalid mapping metadata: " + json.error().message());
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

void IndexEngine::mark_deleted(const SegmentReader& segment, uint32_t doc) {
  if (doc >= segment.doc_count()) return;
  DeletionSet& deletions = writer_->deletions();
  const uint64_t segment_id = segment.segment_id();
  deletions.insert(segment_id, doc);
  // A parent's nested children follow it up to the next top-level document. A merge regenerates
  // children from live parents only, so they go with their parent here too.
  if (!segment.is_root(doc)) return;
  for (uint32_t child = doc + 1; child < segment.doc_count() && !segment.is_root(child); ++child) {
    deletions.insert(segment_id, child);
  }
}

Result<void> IndexEngine::replace(const SegmentReader& segment, uint32_t doc,
                                  const Value& document) {
  // Documents left buffered by an earlier failed call go out first, so that the segment holding
  // the replacement holds nothing else and can be withdrawn on its own.
  KESA_TRY(writer_->flush());
  const uint64_t replacement_segment = writer_->buffered_segment_id();
  // A failed commit may already have carried marks into a pending merge's output; restoring the
  // whole set undoes those too.
  DeletionSet before = writer_->deletions();
  mark_deleted(segment, doc);
  Result<void> written = writer_->add_document(document);
  if (written.ok()) written = writer_->commit();
  if (!written.ok()) {
    // Losing the old document because its replacement could not be written is worse than a
    // stale one: take the marks back. A commit that failed after the replacement was written
    // leaves it pending; the next commit would then bring it back next to the old document.
    writer_->deletions() = std::move(before);
    writer_->storage().remove_segments(std::span<const uint64_t>(&replacement_segment, 1));
    return written;
  }
  ++write_version_;
  return {};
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
