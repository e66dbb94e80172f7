// IndexEngine: the object behind one Python Index. It owns the index file, the mapping and the
// analysis settings, the IndexWriter with its deletion sets, and the current SearchSnapshot.
// Not thread-safe: its owner serialises calls (the binding takes exclusive use of the Index
// object). Dropping the engine closes the file without committing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kesa/analysis/settings.h"
#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/index/index_writer.h"
#include "kesa/mapping/mapping.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/segment/reader.h"

namespace kesa {

class FileSystem;

struct BulkResult {
  uint64_t count = 0;
  uint64_t took_millis = 0;
};

class IndexEngine {
 public:
  static constexpr uint64_t kDefaultMemoryBudget = kesa::kDefaultMemoryBudget;

  ~IndexEngine();
  IndexEngine(const IndexEngine&) = delete;
  IndexEngine& operator=(const IndexEngine&) = delete;

  // Creates a new index file at `path` (which must not exist) with a parsed mapping and the
  // optional analysis settings, and commits that metadata at once so the file reopens
  // with its mapping. Analyzer errors are reported before the file is created; a failed first
  // commit removes the file again.
  static Result<std::unique_ptr<IndexEngine>> create(const std::string& path, Mapping mapping,
                                                     std::optional<AnalysisSettings> analysis,
                                                     uint64_t memory_budget);
  static Result<std::unique_ptr<IndexEngine>> create(FileSystem& fs, const std::string& path,
                                                     Mapping mapping,
                                                     std::optional<AnalysisSettings> analysis,
                                                     uint64_t memory_budget);

  // Opens an existing index: mapping, analysis settings and deletion sets come from the file.
  static Result<std::unique_ptr<IndexEngine>> open(const std::string& path,
                                                   uint64_t memory_budget);
  static Result<std::unique_ptr<IndexEngine>> open(FileSystem& fs, const std::string& path,
                                                   uint64_t memory_budget);

  // Indexes one document and commits.
  Result<void> add(const Value& document);
  // Indexes the documents in order, stopping at the first that fails ("bulk item {}: {}"; the
  // earlier ones stay buffered), then commits once.
  Result<BulkResult> bulk(std::span<const Value> documents);

  // Merges segments until at most `max_segments` (0 counts as 1) remain; buffered documents stay
  // buffered. The next search sees the result, also when a later round failed after earlier
  // rounds were committed.
  Result<void> force_merge(uint64_t max_segments);

  // Marks `doc` of `segment` (a reader of the current snapshot) deleted together with its nested
  // child documents, in memory only: the next commit persists the marks.
  void mark_deleted(const SegmentReader& segment, uint32_t doc);
  // Replaces a stored document: marks `doc` of `segment` deleted as mark_deleted does, indexes
  // `document` and commits. When indexing or the commit fails, the marks are undone and the
  // replacement is withdrawn, so the old document stays live and the next commit does not bring
  // the replacement back beside it. Copies the deletion set once.
  Result<void> replace(const SegmentReader& segment, uint32_t doc, const Value& document);
  // The documents marked deleted and not yet merged away; searches skip them while collecting.
  const DeletionSet& deletions() const { return writer_->deletions(); }

  uint32_t buffered_doc_count() const { return writer_->buffered_doc_count(); }
  uint64_t write_version() const { return write_version_; }
  const Mapping& mapping() const { return writer_->mapping(); }
  IndexWriter& writer() { return *writer_; }
  const std::string& path() const { return path_; }

  // The snapshot of the last commit, rebuilt when a write committed since it was built.
  Result<std::shared_ptr<const SearchSnapshot>> snapshot();

 private:
  IndexEngine(FileSystem& fs, std::string path, std::unique_ptr<IndexWriter> writer)
      : fs_(fs), path_(std::move(path)), writer_(std::move(writer)) {}

  FileSystem& fs_;
  std::string path_;
  std::unique_ptr<IndexWriter> writer_;
  uint64_t write_version_ = 0;
  std::shared_ptr<const SearchSnapshot> snapshot_;
};

}  // namespace kesa
