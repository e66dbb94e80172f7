// IndexEngine: the object behind one Python Index, and the one place where every operation of an
// index lives: create, open, add, bulk, get, update, delete, delete_by_query, search, count,
// force_merge and snapshot. It owns the index file, the mapping and the analysis settings, the
// IndexWriter with its deletion sets, and the current SearchSnapshot. Writes commit through the
// writer on the calling thread; searches run their segments on the worker pool while the calling
// thread waits. Not thread-safe: its owner serialises calls (the binding takes exclusive use of
// the Index object). Dropping the engine closes the file without committing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/analysis/settings.h"
#include "kesa/analysis/token.h"
#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/index/index_writer.h"
#include "kesa/mapping/mapping.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/search/request.h"
#include "kesa/search/search_result.h"
#include "kesa/segment/reader.h"
#include "kesa/storage/storage.h"

namespace kesa {

class FileSystem;

struct BulkResult {
  uint64_t count = 0;
  uint64_t took_millis = 0;
};

// What `kesa stats` shows: the committed segments with their documents and sizes, the file's
// blocks and the mapping. Built from the current snapshot and deletions.
struct SegmentStats {
  uint64_t segment_id = 0;
  uint64_t generation = 0;  // commit generation that wrote the segment
  uint32_t doc_count = 0;   // nested child documents included
  uint64_t deleted_count = 0;
  uint64_t byte_length = 0;
  uint32_t block_count = 0;
};

struct IndexStats {
  uint64_t generation = 0;
  std::vector<SegmentStats> segments;  // directory order
  BlockUsage blocks;
  uint32_t buffered_doc_count = 0;
  Value mapping;  // the persisted form, with "settings" -> "analysis" when there is one

  // {"generation", "segments": [{...}], "block_size", "total_blocks", "free_blocks",
  //  "buffered_doc_count", "mapping"}.
  Value to_value() const;
};

class IndexEngine {
 public:
  static constexpr uint64_t kDefaultMemoryBudget = kesa::kDefaultMemoryBudget;

  ~IndexEngine();
  IndexEngine(const IndexEngine&) = delete;
  IndexEngine& operator=(const IndexEngine&) = delete;

  // Creates a new index file at `path` from the definition given to Index.create, or with the
  // default mapping when `definition` is null. Its "settings" -> "analysis" value is parsed as
  // analysis settings (failure: "invalid analysis settings: {}" around the parser's message),
  // then the whole value as a mapping (failure: "invalid mapping: {}" around the error's display
  // text); both failures are InvalidDefinition errors, whose display text is that message.
  static Result<std::unique_ptr<IndexEngine>> create(const std::string& path,
                                                     const Value* definition,
                                                     uint64_t memory_budget);
  static Result<std::unique_ptr<IndexEngine>> create(FileSystem& fs, const std::string& path,
                                                     const Value* definition,
                                                     uint64_t memory_budget);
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

  // --- writing ---------------------------------------------------------------------------------

  // Indexes one document and commits.
  Result<void> add(const Value& document);
  // Indexes the documents in order, stopping at the first that fails ("bulk item {}: {}"; the
  // earlier ones stay buffered), then commits once.
  Result<BulkResult> bulk(std::span<const Value> documents);
  // Merges segments until at most `max_segments` (0 counts as 1) remain; buffered documents stay
  // buffered. The next search sees the result, also when a later round failed after earlier
  // rounds were committed.
  Result<void> force_merge(uint64_t max_segments);

  // --- documents by _id and by query (document_identity.cc) -------------------------------------
  // Each finds its documents with the ordinary search path on the current snapshot, skipping
  // deleted documents while it collects, so it always acts on live documents. When several live
  // documents share an _id, the best-ranked one is acted on. Deletions stay in memory until the
  // next commit (add, bulk or update); update commits itself.

  // The stored source of the live document with this _id; nullopt when there is none. A source
  // that cannot be read or parsed is IndexCorrupted.
  [[nodiscard]] Result<std::optional<Value>> get(const std::string& id);
  // Marks the live document with this _id deleted (with its nested children); false when there
  // is none. Costs one identity search.
  [[nodiscard]] Result<bool> delete_document(const std::string& id);
  // Shallow-merges `partial` (when it is a non-empty object) into the stored source of the live
  // document with this _id, sets the source's "_id" to `id`, then deletes the old document,
  // indexes the merged one and commits. False when there is no such document. On any error the
  // old document stays live.
  [[nodiscard]] Result<bool> update(const std::string& id, const Value& partial);
  // Marks every live document that matches the query clause deleted and returns how many
  // matched. Memory grows with the number of matches (four bytes each).
  [[nodiscard]] Result<uint64_t> delete_by_query(const Value& query);

  // --- reading ---------------------------------------------------------------------------------

  // Runs a search body (a request, or a bare query searched with `default_size` hits) on the
  // current snapshot with the current deletions. The snapshot may be older than some of the
  // deletions; a result keeps only its snapshot, so hits already returned stay readable after
  // their documents are deleted.
  [[nodiscard]] Result<SearchResult> search(const Value& body,
                                            uint64_t default_size = kDefaultPageSize);
  // The exact number of live documents matching a query clause (wrapped like a body's "query":
  // one level of {"query": ...} is removed).
  [[nodiscard]] Result<uint64_t> count(const Value& query);

  // --- inspection (index_stats.cc) --------------------------------------------------------------

  // Segments, blocks and mapping of the last commit. Builds the snapshot when it is stale.
  [[nodiscard]] Result<IndexStats> stats();
  // The tokens the analyzer `name` of this index (built-in or from its analysis settings) makes
  // of `text`. An unknown name is InvalidQuery "unknown analyzer: {}".
  [[nodiscard]] Result<TokenList> analyze(std::string_view name, std::string_view text) const;
  // The name of the analyzer a mapped field indexes with. InvalidQuery "unknown field: {}" when
  // the mapping does not name it, "field {} is not analyzed" when it is not a text field.
  [[nodiscard]] Result<std::string> field_analyzer(std::string_view field) const;

  // The snapshot of the last commit, rebuilt when a write committed since it was built.
  Result<std::shared_ptr<const SearchSnapshot>> snapshot();

  // The documents marked deleted and not yet merged away; searches skip them while collecting.
  const DeletionSet& deletions() const { return writer_->deletions(); }
  uint32_t buffered_doc_count() const { return writer_->buffered_doc_count(); }
  uint64_t write_version() const { return write_version_; }
  const Mapping& mapping() const { return writer_->mapping(); }
  IndexWriter& writer() { return *writer_; }
  const std::string& path() const { return path_; }

 private:
  IndexEngine(FileSystem& fs, std::string path, std::unique_ptr<IndexWriter> writer)
      : fs_(fs), path_(std::move(path)), writer_(std::move(writer)) {}

  // Marks `doc` of `segment` (a reader of the current snapshot) deleted together with its nested
  // child documents, in memory only: the next commit persists the marks.
  void mark_deleted(const SegmentReader& segment, uint32_t doc);
  // Replaces a stored document: marks `doc` of `segment` deleted as mark_deleted does, indexes
  // `document` and commits. When indexing or the commit fails, the marks are undone and the
  // replacement is withdrawn, so the old document stays live and the next commit does not bring
  // the replacement back beside it. Copies the deletion set once.
  Result<void> replace(const SegmentReader& segment, uint32_t doc, const Value& document);

  FileSystem& fs_;
  std::string path_;
  std::unique_ptr<IndexWriter> writer_;
  uint64_t write_version_ = 0;
  std::shared_ptr<const SearchSnapshot> snapshot_;
};

}  // namespace kesa
