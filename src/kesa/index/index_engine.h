// IndexEngine: the object behind one Python Index, and the one place where every operation of an
// index lives: create, open, add, bulk, get, update, delete, delete_by_query, search, count,
// force_merge and snapshot. It holds the mapping and the analysis settings, a read-only handle on
// the index file and the current SearchSnapshot; once it writes, also the file's writer lock and
// the IndexWriter with its deletion sets.
// One writer at a time: the first write takes an exclusive lock on the file (create takes it at
// once) and keeps it until the engine is dropped; another engine's write, in this process or
// another, then fails with "index is locked by another writer: {path}" before changing anything.
// Readers are never blocked: searches run on a snapshot of one commit, rebuilt when the file
// names a newer one. Every write commits before it returns, and a write that fails is rolled back
// whole. Writes run on the calling thread; searches run their segments on the worker pool while
// the calling thread waits. Not thread-safe: its owner serialises calls (the binding takes
// exclusive use of the Index object). Dropping the engine closes the file and releases the lock.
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
#include "kesa/index/index_verifier.h"
#include "kesa/index/index_writer.h"
#include "kesa/index/snapshot_loader.h"
#include "kesa/mapping/mapping.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/search/request.h"
#include "kesa/search/search_result.h"
#include "kesa/segment/reader.h"
#include "kesa/storage/file_header.h"
#include "kesa/storage/file_system.h"
#include "kesa/storage/storage.h"

namespace kesa {

struct BulkResult {
  uint64_t count = 0;
  uint64_t took_millis = 0;
};

// The documents of one bulk, handed over one at a time, so that a caller converting them from
// another form never holds the whole batch converted at once. next() gives the next document,
// valid until the following call, or nullptr after the last; an error from it fails the bulk
// as it is.
class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  virtual Result<const Value*> next() = 0;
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

  // Opens an existing index for reading: mapping and analysis settings come from the file's
  // last commit. Writes nothing and takes no lock; the first write does.
  static Result<std::unique_ptr<IndexEngine>> open(const std::string& path,
                                                   uint64_t memory_budget);
  static Result<std::unique_ptr<IndexEngine>> open(FileSystem& fs, const std::string& path,
                                                   uint64_t memory_budget);

  // --- writing ---------------------------------------------------------------------------------
  // Each write takes the writer lock first (see above), commits before it returns, and on any
  // error leaves the index exactly as before the call: nothing of it is committed then or later.

  // Indexes one document and commits. A document with a string "_id" replaces the live document
  // with that _id, in the same commit.
  Result<void> add(const Value& document);
  // Indexes the documents in order and commits once: all of them, or none when one fails
  // ("bulk item {}: {}"). Each replaces the live document with its _id, and a later document of
  // the list replaces an earlier one with the same _id.
  Result<BulkResult> bulk(std::span<const Value> documents);
  Result<BulkResult> bulk(DocumentSource& documents);
  // Merges segments until at most `max_segments` (0 counts as 1) remain. The next search sees
  // the result, also when a later round failed after earlier rounds were committed.
  Result<void> force_merge(uint64_t max_segments);

  // --- documents by _id and by query (document_identity.cc) -------------------------------------
  // Each finds its documents with the ordinary search path on the current snapshot, which skips
  // deleted documents, so it always acts on live documents. When several live documents share an
  // _id (a file written before ids were unique), the best-ranked one is acted on.

  // The stored source of the live document with this _id; nullopt when there is none. A source
  // that cannot be read or parsed is IndexCorrupted.
  [[nodiscard]] Result<std::optional<Value>> get(const std::string& id);
  // Deletes the live document with this _id (with its nested children) and commits; false when
  // there is none. Costs one identity search.
  [[nodiscard]] Result<bool> delete_document(const std::string& id);
  // Shallow-merges `partial` (when it is a non-empty object) into the stored source of the live
  // document with this _id, sets the source's "_id" to `id`, then deletes the old document,
  // indexes the merged one and commits. False when there is no such document.
  [[nodiscard]] Result<bool> update(const std::string& id, const Value& partial);
  // Deletes every live document that matches the query clause, commits, and returns how many.
  // Memory grows with the number of matches (four bytes each).
  [[nodiscard]] Result<uint64_t> delete_by_query(const Value& query);

  // --- reading ---------------------------------------------------------------------------------

  // Runs a search body (a request, or a bare query searched with `default_size` hits) on the
  // snapshot of the file's last commit. A result keeps its snapshot, so hits already returned
  // stay readable after later writes.
  [[nodiscard]] Result<SearchResult> search(const Value& body,
                                            uint64_t default_size = kDefaultPageSize);
  // The exact number of live documents matching a query clause (wrapped like a body's "query":
  // one level of {"query": ...} is removed).
  [[nodiscard]] Result<uint64_t> count(const Value& query);

  // --- searching several indexes as one (sharded_search.cc) -------------------------------------

  // The statistics the body's queries score with (N, the norms' document count and length sum
  // of every field, the document frequency of every term), read from the current snapshot by
  // building the query's weights, without searching.
  [[nodiscard]] Result<ScoringStatistics> scoring_statistics(
      const Value& body, uint64_t default_size = kDefaultPageSize);
  // search() scoring with `statistics` wherever they have an entry and with the local values
  // elsewhere, so that indexes searched with the same summed statistics give comparable scores.
  // With `aggregation_partials` the aggregations come back encoded, unmerged.
  [[nodiscard]] Result<SearchResult> search(const Value& body,
                                            const ScoringStatistics& statistics,
                                            uint64_t default_size, bool aggregation_partials);
  // The final aggregations of the body from the encoded partials of several searches, merged as
  // one search merges its segments. Blobs are untrusted: a malformed one is InvalidQuery.
  [[nodiscard]] static Result<std::vector<NamedAggResult>> merge_aggregation_partials(
      const Value& body, const std::vector<std::string>& blobs);

  // --- inspection (index_stats.cc) --------------------------------------------------------------

  // Segments, blocks and mapping of the last commit. Builds the snapshot when it is stale.
  [[nodiscard]] Result<IndexStats> stats();
  // Reads the whole file and reports every problem it finds (see index_verifier.h); never an
  // error for what it finds.
  VerifyReport verify() const { return verify_index_file(fs_, path_); }
  // The tokens the analyzer `name` of this index (built-in or from its analysis settings) makes
  // of `text`. An unknown name is InvalidQuery "unknown analyzer: {}".
  [[nodiscard]] Result<TokenList> analyze(std::string_view name, std::string_view text) const;
  // The name of the analyzer a mapped field indexes with. InvalidQuery "unknown field: {}" when
  // the mapping does not name it, "field {} is not analyzed" when it is not a text field.
  [[nodiscard]] Result<std::string> field_analyzer(std::string_view field) const;

  // The snapshot of the file's last commit: this engine's own while it holds the writer lock,
  // else whatever commit the file names now. Rebuilt only when that commit changed.
  Result<std::shared_ptr<const SearchSnapshot>> snapshot();

  // The writer, taking the writer lock first when this engine does not hold it yet (and then
  // starting from the file's last commit).
  Result<IndexWriter*> writer();
  // Whether this engine holds the writer lock.
  bool holds_writer_lock() const { return writer_ != nullptr; }

  uint32_t buffered_doc_count() const { return writer_ ? writer_->buffered_doc_count() : 0; }
  // Incremented by every write that committed something.
  uint64_t write_version() const { return write_version_; }
  const Mapping& mapping() const { return mapping_; }
  const std::string& path() const { return path_; }
  // Set when open found the newest commit damaged and opened the one before it: that commit's
  // generation. The newest commit is then lost, which the caller should tell its user.
  std::optional<uint64_t> opened_fallback_generation() const { return fallback_generation_; }

 private:
  IndexEngine(FileSystem& fs, std::string path, Mapping mapping,
              std::shared_ptr<const AnalyzerRegistry> analyzers,
              std::optional<AnalysisSettings> analysis, uint64_t memory_budget,
              std::unique_ptr<File> reader);

  // Runs one write: takes the writer lock, runs `body`, and rolls the writer back to its last
  // commit when `body` fails. write_version moves when something was committed (a force_merge
  // may commit rounds before a later one fails).
  template <typename T, typename Body>
  Result<T> write(Body&& body);

  FileSystem& fs_;
  std::string path_;
  Mapping mapping_;
  std::shared_ptr<const AnalyzerRegistry> analyzers_;
  std::optional<AnalysisSettings> analysis_;
  uint64_t memory_budget_;
  // Read-only handle for the header and the snapshots; reads never take the lock.
  std::unique_ptr<File> reader_;
  // Held from the first write on; the writer is destroyed (and the file closed) before it.
  std::unique_ptr<FileLock> lock_;
  std::unique_ptr<IndexWriter> writer_;
  uint64_t write_version_ = 0;
  // The current snapshot with the header and directory entries of its commit.
  LoadedSnapshot loaded_;
  std::optional<uint64_t> fallback_generation_;
};

template <typename T, typename Body>
Result<T> IndexEngine::write(Body&& body) {
  KESA_ASSIGN_OR_RETURN(IndexWriter * writer, this->writer());
  const uint64_t generation = writer->storage().generation();
  Result<T> result = body(*writer);
  if (!result.ok()) writer->rollback();
  if (writer->storage().generation() != generation) ++write_version_;
  return result;
}

}  // namespace kesa
