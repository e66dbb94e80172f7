// IndexWriter: turns documents into segments. Documents go to the current segment builder; when
// their JSON sources reach the memory budget, or at every commit, the builder is encoded into a
// segment and written into free blocks of the index file. A commit stores the index metadata
// (mapping JSON with the analysis settings, and the deletion sets), switches the file's root and
// lets the merge policy rewrite a few small segments as one. Merges run synchronously.
// Owned by one IndexEngine and used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

struct IndexWriterOptions {
  Mapping mapping;
  std::shared_ptr<const AnalyzerRegistry> analyzers;
  std::optional<AnalysisSettings> analysis;  // persisted with the mapping
  uint64_t next_segment_id = 1;
  uint64_t memory_budget = kDefaultMemoryBudget;
  DeletionSet deletions;
};

class IndexWriter {
 public:
  IndexWriter(std::unique_ptr<Storage> storage, IndexWriterOptions options);

  // Indexes one document without committing; flushes when the budget is reached. On error the
  // writer is unchanged.
  Result<void> add_document(const Value& document);
  // Writes the buffered documents as one segment (nothing when there are none). On failure the
  // buffered documents are dropped with the builder.
  Result<void> flush();
  // Flush, store the metadata, commit the file, then run the merge policy once. A failed policy
  // merge is not the commit's failure: the commit is durable by then, the previous segments stay
  // as they were, and the next commit tries again.
  Result<void> commit();

  // Rewrites the committed segments `ids` (distinct) as one segment holding their live documents,
  // removes them and commits the file; the metadata blob stays that of the last commit. When no
  // document survives, the inputs are removed and nothing is written. On failure the committed
  // segments are untouched; if only the file's commit failed, the merge stays pending in the
  // storage and is committed first by the next commit or merge, with deletions made meanwhile
  // carried over to the merged segment.
  Result<void> merge(std::span<const uint64_t> ids);
  // Merges the oldest segments, up to max_merge_at_once at a time, until at most `max_segments`
  // (0 counts as 1) remain.
  Result<void> force_merge(uint64_t max_segments);
  // One descriptor per committed segment, in directory order, as the policy sees them.
  std::vector<SegmentDescriptor> segment_descriptors() const;
  const MergePolicy& merge_policy() const { return merge_policy_; }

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
  DeletionSet& deletions() { return deletions_; }
  const DeletionSet& deletions() const { return deletions_; }

  // The persisted mapping: the mapping's JSON form plus "settings": {"analysis": ...}.
  std::string mapping_json() const;
  Value mapping_value() const;

 private:
  std::unique_ptr<SegmentBuilder> new_builder();
  // Commits a merge whose file commit failed earlier, before anything else is merged.
  Result<void> commit_pending_merge();
  // Marks in the merge's outputs the documents deleted in its inputs since it ran.
  void carry_deletions(const MergeDocMap& merge);
  // The inputs are gone once the merge is committed; their entries can never match again.
  void drop_deletions_of_inputs(const MergeDocMap& merge);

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
  std::optional<MergeDocMap> pending_merge_;
};

}  // namespace kesa
