/*
 * Runs an index's lifecycle and its plain writes and reads. create makes the file, takes the
 * exclusive lock and commits the mapping before returning an engine that already writes; open
 * reads the header and the last committed metadata without locking, and writer() takes the lock on
 * the first write. Each write goes through the write template, which rolls back on failure. Each
 * read goes through snapshot(), which reuses the loaded snapshot while the file's header still
 * names the same commit.
 */
#include "kesa/index/index_engine.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kesa/core/json.h"
#include "kesa/index/metadata.h"
#include "kesa/index/snapshot_loader.h"
#include "kesa/index/unique_ids.h"
#include "kesa/search/searcher.h"
#include "kesa/storage/file_system.h"
#include "kesa/storage/single_file.h"

namespace kesa {

namespace {

// The registry of the analysis settings, or the built-in analyzers when there are none.
Result<std::shared_ptr<const AnalyzerRegistry>> registry_for(
    const std::optional<AnalysisSettings>& analysis) {
  if (!analysis) return std::make_shared<const AnalyzerRegistry>();
  // A build failure is returned as it is: create passes it on, while open catches it and falls
  // back to the built-in analyzers.
  KESA_ASSIGN_OR_RETURN(AnalyzerRegistry registry, build_registry(*analysis));
  return std::make_shared<const AnalyzerRegistry>(std::move(registry));
}

}  // namespace

// lock_ and writer_ start empty, so a new engine is read-only until create fills them or writer()
// takes them.
IndexEngine::IndexEngine(FileSystem& fs, std::string path, Mapping mapping,
                         std::shared_ptr<const AnalyzerRegistry> analyzers,
                         std::optional<AnalysisSettings> analysis, uint64_t memory_budget,
                         std::unique_ptr<File> reader)
    : fs_(fs),
      path_(std::move(path)),
      mapping_(std::move(mapping)),
      analyzers_(std::move(analyzers)),
      analysis_(std::move(analysis)),
      memory_budget_(memory_budget),
      reader_(std::move(reader)) {}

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
    // A definition without "settings", or without "analysis" under it, leaves the analysis
    // settings unset.
    if (const Value* analysis_value = settings ? settings->find("analysis") : nullptr) {
      Result<AnalysisSettings> parsed = AnalysisSettings::from_json(*analysis_value);
      if (!parsed.ok()) {
        return Error::invalid_definition("invalid analysis settings: " +
                                         parsed.error().message());
      }
      analysis = std::move(parsed).value();
    }
    // The mapping parser is given the whole definition, "settings" member included.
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
  // Runs before the mapping is copied into the writer options and moved into the engine, so both
  // see the _id field.
  mapping.ensure_id_field();
  // Analyzers are checked before the file exists, so a bad definition leaves nothing behind.
  KESA_ASSIGN_OR_RETURN(auto analyzers, registry_for(analysis));
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<SingleFile> file, SingleFile::create(fs, path));
  // A new index is written at once, so its creator is its writer from the start.
  auto fail = [&](Error error) -> Error {
    file.reset();
    (void)fs.remove_file(path);
    return error;
  };
  Result<std::unique_ptr<FileLock>> lock = fs.lock_exclusive(path);
  if (!lock.ok()) return fail(std::move(lock).error());
  // A handle separate from the writer's file; the engine keeps it for header reads and snapshots.
  Result<std::unique_ptr<File>> reader = fs.open_read_only(path);
  if (!reader.ok()) return fail(std::move(reader).error());

  // Copies, because the mapping, analyzers and analysis settings are moved into the engine below.
  IndexWriterOptions options;
  options.mapping = mapping;
  options.analyzers = analyzers;
  options.analysis = analysis;
  options.memory_budget = memory_budget;
  auto writer = std::make_unique<IndexWriter>(std::move(file), std::move(options));
  // The mapping is committed at once, so an index dropped before its first write reopens with
  // the mapping it was created with.
  if (auto committed = writer->commit(); !committed.ok()) {
    // The writer owns the file, so destroying it closes the file before the removal; the lock held
    // in `lock` is released when this function returns.
    writer.reset();
    (void)fs.remove_file(path);
    return std::move(committed).error();
  }
  // Built with new because the constructor is private. write_version_ starts at 0 although the
  // first commit has happened, since that commit did not go through write().
  std::unique_ptr<IndexEngine> engine(new IndexEngine(fs, path, std::move(mapping),
                                                      std::move(analyzers), std::move(analysis),
                                                      memory_budget, std::move(reader).value()));
  engine->lock_ = std::move(lock).value();
  engine->writer_ = std::move(writer);
  return engine;
}

Result<std::unique_ptr<IndexEngine>> IndexEngine::open(const std::string& path,
                                                       uint64_t memory_budget) {
  return open(posix_file_system(), path, memory_budget);
}

Result<std::unique_ptr<IndexEngine>> IndexEngine::open(FileSystem& fs, const std::string& path,
                                                       uint64_t memory_budget) {
  Result<std::unique_ptr<File>> opened = fs.open_read_only(path);
  // The file-system error is wrapped by in_file with "cannot open" and the path.
  if (!opened.ok()) return in_file(opened.error(), "cannot open", path);
  std::unique_ptr<File> reader = std::move(opened).value();
  // The first read tells a file that is no index at all from a damaged one, naming the file.
  KESA_TRY(read_header_of(*reader, path));
  // Besides the metadata, this tells whether the newest commit was damaged and an older one used,
  // with that commit's generation.
  KESA_ASSIGN_OR_RETURN(CommittedMetadata committed, read_committed_metadata(*reader, path));
  IndexMetadata& metadata = committed.metadata;
  const std::string in_metadata = "reading the metadata of " + path + ": ";

  Mapping mapping = default_mapping();
  std::optional<AnalysisSettings> analysis;
  // Without stored mapping JSON the default mapping and no analysis settings serve.
  if (metadata.mapping_json) {
    auto json = parse_json(*metadata.mapping_json);
    if (!json.ok()) {
      return Error::index_corrupted(in_metadata + "invalid mapping metadata: " +
                                    json.error().message());
    }
    // A mapping that does not parse is returned as the parser reported it, without the metadata
    // prefix.
    KESA_ASSIGN_OR_RETURN(mapping, parse_mapping(*json));
    // The analysis settings are read from the same stored JSON, under "settings" -> "analysis".
    if (const Value* settings = json->find("settings")) {
      if (const Value* stored = settings->find("analysis")) {
        // Stored settings that no longer parse are dropped; the built-in analyzers serve.
        if (auto parsed = AnalysisSettings::from_json(*stored); parsed.ok()) {
          analysis = std::move(parsed).value();
        }
      }
    }
  }
  // Applied also to a stored mapping, so every opened engine has the _id field.
  mapping.ensure_id_field();
  // Stored settings that no longer build fall back to the built-in analyzers.
  auto analyzers = registry_for(analysis);
  if (!analyzers.ok()) {
    analysis.reset();
    analyzers = std::make_shared<const AnalyzerRegistry>();
  }
  std::unique_ptr<IndexEngine> engine(new IndexEngine(fs, path, std::move(mapping),
                                                      std::move(analyzers).value(),
                                                      std::move(analysis), memory_budget,
                                                      std::move(reader)));
  // Left unset when the newest commit opened, so opened_fallback_generation reports only a
  // fallback.
  if (committed.fell_back) engine->fallback_generation_ = committed.generation;
  return engine;
}

Result<IndexWriter*> IndexEngine::writer() {
  if (writer_) return writer_.get();
  // The lock comes first: from then on no one else commits, so the state read next is the one
  // this engine goes on from.
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<FileLock> lock, fs_.lock_exclusive(path_));
  // The file is opened again for writing; reader_ stays the handle it was.
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<SingleFile> file, SingleFile::open(fs_, path_));
  // Only the deletions are taken from this commit's metadata; the mapping and analyzers stay the
  // ones the engine was opened with.
  KESA_ASSIGN_OR_RETURN(IndexMetadata metadata, decode_index_metadata(file->metadata()));
  // New segment ids continue after the largest in the directory: with segments 3, 7 and 5 the next
  // is 8, and an empty directory gives 1.
  uint64_t largest_id = 0;
  for (const SegmentEntry& entry : file->segments()) {
    largest_id = std::max(largest_id, entry.segment_id);
  }
  IndexWriterOptions options;
  options.mapping = mapping_;
  options.analyzers = analyzers_;
  options.analysis = analysis_;
  options.next_segment_id = largest_id + 1;
  options.memory_budget = memory_budget_;
  options.deletions = std::move(metadata.deletions);
  // lock_ and writer_ are set only after every step above succeeded; on an earlier failure the
  // local lock is released and the engine stays read-only.
  lock_ = std::move(lock);
  writer_ = std::make_unique<IndexWriter>(std::move(file), std::move(options));
  // The merge policy weighs deletions against document counts; the last snapshot knows them.
  if (loaded_.snapshot) {
    for (const auto& segment : loaded_.snapshot->segments) {
      writer_->note_doc_count(segment->segment_id(), segment->doc_count());
    }
  }
  return writer_.get();
}

Result<void> IndexEngine::add(const Value& document) {
  return write<void>([&](IndexWriter& writer) -> Result<void> {
    // The replacer is given a callback that produces the current snapshot rather than a snapshot
    // itself.
    IdReplacer ids(writer, [this] { return snapshot(); });
    KESA_TRY(ids.add(document));
    return writer.commit();
  });
}

Result<BulkResult> IndexEngine::bulk(std::span<const Value> documents) {
  class SpanSource final : public DocumentSource {
   public:
    explicit SpanSource(std::span<const Value> documents) : documents_(documents) {}
    Result<const Value*> next() override {
      // nullptr once every element was handed out, which ends the bulk loop.
      if (next_ == documents_.size()) return static_cast<const Value*>(nullptr);
      return &documents_[next_++];
    }

   private:
    std::span<const Value> documents_;
    size_t next_ = 0;
  };
  SpanSource source(documents);
  return bulk(source);
}

Result<BulkResult> IndexEngine::bulk(DocumentSource& documents) {
  // The time measured covers taking the lock, indexing every document and the commit.
  const auto start = std::chrono::steady_clock::now();
  uint64_t count = 0;
  KESA_TRY(write<void>([&](IndexWriter& writer) -> Result<void> {
    IdReplacer ids(writer, [this] { return snapshot(); });
    while (true) {
      KESA_ASSIGN_OR_RETURN(const Value* document, documents.next());
      if (document == nullptr) break;
      if (auto added = ids.add(*document); !added.ok()) {
        // Items count from 0, so a failure of the third document names item 2; whatever the
        // error's kind, it becomes InvalidQuery with the original display text. An error from
        // next() itself is returned unwrapped.
        return Error::invalid_query("bulk item " + std::to_string(count) + ": " +
                                    added.error().display());
      }
      ++count;
    }
    return writer.commit();
  }));
  // Reached only when the bulk committed; a failed bulk returns before this, with no timing.
  const auto took = std::chrono::steady_clock::now() - start;
  return BulkResult{count, static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count())};
}

Result<void> IndexEngine::force_merge(uint64_t max_segments) {
  return write<void>(
      [&](IndexWriter& writer) -> Result<void> { return writer.force_merge(max_segments); });
}

Result<SearchResult> IndexEngine::search(const Value& body, uint64_t default_size) {
  // The body is parsed before any snapshot is loaded, so a malformed request never reads the file.
  KESA_ASSIGN_OR_RETURN(const SearchRequest request, parse_request(body, default_size));
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<const SearchSnapshot> current, snapshot());
  SearchOptions options;
  // The live documents come from the deletions of the same snapshot that is searched, so hits and
  // deletions belong to one commit.
  options.live_docs = live_docs_of(current->deletions);
  return kesa::search(std::move(current), request, options);
}

Result<uint64_t> IndexEngine::count(const Value& query) {
  // As in search, the clause is parsed before the snapshot is taken.
  KESA_ASSIGN_OR_RETURN(const std::shared_ptr<const Query> clause, parse_query_clause(query));
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<const SearchSnapshot> current, snapshot());
  return kesa::count(*current, *clause, live_docs_of(current->deletions));
}

Result<std::shared_ptr<const SearchSnapshot>> IndexEngine::snapshot() {
  // The writer shows its own last commit. A reader reads the header to see whether the file
  // names another commit than the snapshot shows; a header that cannot be read now is left to
  // the loader, which reads again.
  std::optional<FileHeader> header;
  // With the writer lock held, no one else commits, so the writer's own header is the one to
  // compare.
  if (writer_) header = writer_->storage().header();
  if (loaded_.snapshot) {
    if (header) {
      // The same commit as before: the loaded snapshot is reused without rebuilding.
      if (*header == loaded_.header) return loaded_.snapshot;
    } else if (Result<FileHeader> current = read_header(*reader_);
               current.ok() && *current == loaded_.header) {
      return loaded_.snapshot;
    }
  }
  // The builder is given the previous load and the write version, and the header only when the
  // writer supplied one.
  KESA_ASSIGN_OR_RETURN(LoadedSnapshot loaded, build_snapshot(*reader_, header, &loaded_,
                                                              analyzers_, mapping_,
                                                              write_version_));
  // Replaced only after a successful build; a failed build keeps the previous snapshot for the
  // next call.
  loaded_ = std::move(loaded);
  return loaded_.snapshot;
}

}  // namespace kesa
