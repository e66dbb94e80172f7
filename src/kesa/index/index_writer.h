// IndexWriter: turns documents into segments. Documents go to the current segment builder; when
// their JSON sources reach the memory budget, or at every commit, the builder is encoded into a
// segment and written into free blocks of the index file. A commit stores the index metadata
// (mapping JSON with the analysis settings, and the deletion sets), switches the file's root and
// lets the merge policy rewrite a few small segments as one. Merges run synchronously.
// Everything done since the last commit (documents buffered or written, deletion marks, the
// generated-id counter) can be undone with rollback(), so a call that fails leaves no trace.
// Owned by one IndexEngine, which holds the file's writer lock for it; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kesa/analysis/registry.h"
#include "kesa/analysis/settings.h"
#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/index/merge_policy.h"
#include "kesa/index/segment_merger.h"
#include "kesa/mapping/mapping.h"
#include "kesa/scoring/live_docs.h"
#include "kesa/segment/builder.h"
#include "kesa/storage/storage.h"

namespace kesa {

inline constexpr uint64_t kDefaultMemoryBudget = 64u << 20;

// The first generated _id: wall-clock milliseconds since 1970 times 1000 (0 before 1970).
uint64_t auto_id_seed();

// The mapping as the index metadata stores it, with "settings" -> "analysis" when there is one.
Value persisted_mapping(const Mapping& mapping, const std::optional<AnalysisSettings>& analysis);

struct IndexWriterOptions {
  Mapping mapping;
  std::shared_ptr<const AnalyzerRegistry> analyzers;
  std::optional<AnalysisSettings> analysis;  // persisted with the mapping
  uint64_t next_segment_id = 1;
  uint64_t memory_budget = kDefaultMemoryBudget;
  DeletionSet deletions;
  MergePolicy merge_policy;
};

// Where an added document went: its segment (the builder's, or one flushed since) and number,
// and how many documents it occupies there (itself and its nested children).
struct DocPosition {
  uint64_t segment_id = 0;
  uint32_t doc = 0;
  uint32_t documents = 1;
};

class IndexWriter {
 public:
  IndexWriter(std::unique_ptr<Storage> storage, IndexWriterOptions options);

  // Indexes one document without committing and says where it went; flushes when the budget is
  // reached. On error the document is not added (a flush that failed is undone by rollback).
  Result<DocPosition> add_document(const Value& document);
  // Writes the buffered documents as one segment (nothing when there are none).
  Result<void> flush();
  // Flush, store the metadata, commit the file, then run the merge policy once. When the file's
  // directory would not hold the deletion sets, the committed segments with the largest sets are
  // first rewritten without their deleted documents (see commit_storage). A failed policy
  // merge is not the commit's failure: the commit is durable by then, the merge is undone, and
  // the next commit tries again. On error nothing is committed; call rollback().
  Result<void> commit();
  // Returns the writer to its last commit: buffered documents, segments written since and
  // deletion marks made since are dropped (their blocks free again) and the generated-id counter
  // is set back, so the next call starts as if the failed one had not run.
  void rollback();

  // Marks a document deleted until the next commit makes it durable; rollback() unmarks it.
  void mark_deleted(uint64_t segment_id, uint32_t doc);

  // Rewrites the committed segments `ids` (distinct) as one segment holding their live documents,
  // removes them and commits the file with their deletion entries dropped. When no document
  // survives, the inputs are removed and nothing is written. On failure the writer is rolled
  // back to its last commit and the committed segments are untouched.
  Result<void> merge(std::span<const uint64_t> ids);
  // Merges the oldest segments, up to max_merge_at_once at a time, until at most `max_segments`
  // (0 counts as 1) remain.
  Result<void> force_merge(uint64_t max_segments);
  // One descriptor per committed segment, in directory order, as the policy sees them. Document
  // counts are known for the segments this writer wrote or was told about (note_doc_count); the
  // others show 0 documents, so their deletions do not weigh in the policy's choice.
  std::vector<SegmentDescriptor> segment_descriptors() const;
  const MergePolicy& merge_policy() const { return merge_policy_; }
  // Records a committed segment's document count (segment ids are never reused, so the count of
  // an id never changes).
  void note_doc_count(uint64_t segment_id, uint32_t doc_count) {
    doc_counts_[segment_id] = doc_count;
  }

  uint32_t buffered_doc_count() const { return builder_->doc_count(); }
  // The id of the segment the buffered documents will be written as.
  uint64_t buffered_segment_id() const { return builder_->segment_id(); }
  uint64_t buffered_bytes() const { return buffered_bytes_; }
  // The id the next builder or merge takes; each call hands out a new one.
  uint64_t take_segment_id() { return next_segment_id_++; }

  Storage& storage() { return *storage_; }
  const Storage& storage() const { return *storage_; }
  const Mapping& mapping() const { return mapping_; }
  const std::shared_ptr<const AnalyzerRegistry>& analyzers() const { return analyzers_; }
  const std::optional<AnalysisSettings>& analysis() const { return analysis_; }
  // The marks of the last commit and those made since.
  const DeletionSet& deletions() const { return deletions_; }

  // The persisted mapping: the mapping's JSON form plus "settings": {"analysis": ...}.
  std::string mapping_json() const;
  Value mapping_value() const;

 private:
  std::unique_ptr<SegmentBuilder> new_builder();
  // Stores the mapping and `deletions` as the metadata and commits the storage; on success the
  // writer's deletion sets become `deletions`. A directory that would not fit its one block is
  // made smaller first: the committed segment whose deletion set takes the most bytes is
  // rewritten with its live documents only (and its set dropped), one segment at a time, until
  // the directory fits or no committed segment has deletions left, when the commit fails with
  // the overflow error. Nothing is committed on error; the caller rolls back.
  Result<void> commit_storage(DeletionSet deletions);
  // What rollback() returns to: taken at construction and after every commit.
  void checkpoint();

  std::unique_ptr<Storage> storage_;
  Mapping mapping_;
  std::shared_ptr<const AnalyzerRegistry> analyzers_;
  std::optional<AnalysisSettings> analysis_;
  uint64_t next_segment_id_;
  uint64_t memory_budget_;
  uint64_t buffered_bytes_ = 0;
  uint64_t next_auto_id_;
  DeletionSet deletions_;
  std::unique_ptr<SegmentBuilder> builder_;
  MergePolicy merge_policy_;
  std::unordered_map<uint64_t, uint32_t> doc_counts_;
  // Since the last commit: the marks made (to unmark them) and the generated-id counter before.
  std::vector<std::pair<uint64_t, uint32_t>> new_marks_;
  uint64_t committed_auto_id_ = 0;
};

}  // namespace kesa
