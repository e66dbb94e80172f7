#include "kesa/index/index_writer.h"

#include <algorithm>
#include <chrono>

#include "kesa/core/json.h"
#include "kesa/index/metadata.h"

namespace kesa {

uint64_t auto_id_seed() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return millis < 0 ? 0 : static_cast<uint64_t>(millis) * 1000;
}

IndexWriter::IndexWriter(std::unique_ptr<Storage> storage, IndexWriterOptions options)
    : storage_(std::move(storage)),
      mapping_(std::move(options.mapping)),
      analyzers_(std::move(options.analyzers)),
      analysis_(std::move(options.analysis)),
      next_segment_id_(options.next_segment_id),
      memory_budget_(options.memory_budget),
      next_auto_id_(auto_id_seed()),
      deletions_(std::move(options.deletions)),
      merge_policy_(options.merge_policy) {
  builder_ = new_builder();
  checkpoint();
}

void IndexWriter::checkpoint() {
  new_marks_.clear();
  committed_auto_id_ = next_auto_id_;
}

void IndexWriter::rollback() {
  for (auto mark = new_marks_.rbegin(); mark != new_marks_.rend(); ++mark) {
    deletions_.remove(mark->first, mark->second);
  }
  storage_->rollback();
  // The buffered documents go with their builder; its segment id is not handed out again, so a
  // segment written under it and dropped here can never be mistaken for a later one.
  builder_ = new_builder();
  buffered_bytes_ = 0;
  next_auto_id_ = committed_auto_id_;
  checkpoint();
}

void IndexWriter::mark_deleted(uint64_t segment_id, uint32_t doc) {
  if (deletions_.insert(segment_id, doc)) new_marks_.emplace_back(segment_id, doc);
}

std::unique_ptr<SegmentBuilder> IndexWriter::new_builder() {
  return std::make_unique<SegmentBuilder>(take_segment_id(), mapping_, *analyzers_);
}

Result<DocPosition> IndexWriter::add_document(const Value& document) {
  // A segment addresses a bounded number of documents; start a new one before crossing it.
  const uint64_t documents = builder_->documents_in(document);
  if (builder_->doc_count() > 0 && builder_->doc_count() + documents > max_segment_docs()) {
    KESA_TRY(flush());
  }
  const DocPosition position{builder_->segment_id(), builder_->doc_count(), 1};
  KESA_ASSIGN_OR_RETURN(uint64_t cost, builder_->add_document(document, next_auto_id_));
  const DocPosition added{position.segment_id, position.doc,
                          builder_->doc_count() - position.doc};
  buffered_bytes_ += cost;
  if (buffered_bytes_ >= memory_budget_) KESA_TRY(flush());
  return added;
}

Result<void> IndexWriter::flush() {
  if (builder_->doc_count() == 0) return {};
  std::unique_ptr<SegmentBuilder> full = std::exchange(builder_, new_builder());
  buffered_bytes_ = 0;
  const uint64_t segment_id = full->segment_id();
  const uint32_t doc_count = full->doc_count();
  KESA_ASSIGN_OR_RETURN(Bytes bytes, full->finish());
  KESA_TRY(storage_->write_segment(segment_id, bytes));
  note_doc_count(segment_id, doc_count);
  return {};
}

std::string IndexWriter::mapping_json() const { return to_json(mapping_value()); }

Value IndexWriter::mapping_value() const { return persisted_mapping(mapping_, analysis_); }

Value persisted_mapping(const Mapping& mapping, const std::optional<AnalysisSettings>& analysis) {
  Value persisted = mapping.to_value();
  if (analysis) {
    Object settings;
    settings.insert_or_assign("analysis", analysis->to_json());
    persisted.as_object().insert_or_assign("settings", Value(std::move(settings)));
  }
  return persisted;
}

Result<void> IndexWriter::commit() {
  KESA_TRY(flush());
  KESA_TRY(commit_storage(deletions_));
  checkpoint();
  // The documents are durable at this point; reporting a failed housekeeping merge as the
  // commit's failure would make callers retry and index them twice. The merge rolls itself back,
  // and the policy picks again at the next commit.
  if (auto ids = merge_policy_.select_merge(segment_descriptors())) (void)merge(*ids);
  return {};
}

std::vector<SegmentDescriptor> IndexWriter::segment_descriptors() const {
  std::unordered_map<uint64_t, uint64_t> deleted;
  for (const DeletionSet::SegmentMarks& marks : deletions_.marks()) {
    deleted[marks.segment_id] = marks.count;
  }
  std::vector<SegmentDescriptor> descriptors;
  for (const SegmentEntry& entry : storage_->segments()) {
    SegmentDescriptor descriptor{entry.segment_id, entry.byte_length, 0, 0};
    if (auto known = doc_counts_.find(entry.segment_id); known != doc_counts_.end()) {
      descriptor.doc_count = known->second;
      if (auto marks = deleted.find(entry.segment_id); marks != deleted.end()) {
        descriptor.deleted_count =
            static_cast<uint32_t>(std::min<uint64_t>(marks->second, known->second));
      }
    }
    descriptors.push_back(descriptor);
  }
  return descriptors;
}

Result<void> IndexWriter::merge(std::span<const uint64_t> ids) {
  std::vector<uint64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    // The same segment twice would copy its documents twice.
    return Error::invalid_query("merge of a segment with itself");
  }
  MergeInputs inputs{*storage_, mapping_, *analyzers_, deletions_,
                     [this] { return take_segment_id(); }, next_auto_id_};
  Result<MergeDocMap> merged = write_merged_segments(inputs, ids);
  if (!merged.ok()) {
    rollback();
    return std::move(merged).error();
  }
  storage_->remove_segments(ids);
  for (size_t i = 0; i < merged->outputs.size(); ++i) {
    note_doc_count(merged->outputs[i], merged->output_doc_counts[i]);
  }
  // The inputs' deletion entries can never match again once the merge is committed.
  DeletionSet remaining = deletions_;
  for (uint64_t input : merged->inputs) remaining.erase_segment(input);
  if (auto committed = commit_storage(std::move(remaining)); !committed.ok()) {
    rollback();
    return committed;
  }
  checkpoint();
  return {};
}

Result<void> IndexWriter::commit_storage(DeletionSet deletions) {
  storage_->set_metadata(encode_index_metadata(mapping_json(), deletions));
  KESA_ASSIGN_OR_RETURN(bool fits, storage_->pending_commit_fits());
  while (!fits) {
    // Only committed segments can be read back and rewritten; the largest set frees the most.
    std::optional<DeletionSet::SegmentMarks> largest;
    for (const DeletionSet::SegmentMarks& marks : deletions.marks()) {
      const auto& committed = storage_->segments();
      const bool is_committed = std::any_of(committed.begin(), committed.end(), [&](const auto& e) {
        return e.segment_id == marks.segment_id;
      });
      if (is_committed && (!largest || marks.serialized_bytes > largest->serialized_bytes)) {
        largest = marks;
      }
    }
    if (!largest) break;  // nothing left to shrink: commit() reports the overflow
    const uint64_t segment = largest->segment_id;
    MergeInputs inputs{*storage_, mapping_, *analyzers_, deletions,
                       [this] { return take_segment_id(); }, next_auto_id_};
    KESA_ASSIGN_OR_RETURN(MergeDocMap rewritten,
                          write_merged_segments(inputs, std::span<const uint64_t>(&segment, 1)));
    for (size_t i = 0; i < rewritten.outputs.size(); ++i) {
      note_doc_count(rewritten.outputs[i], rewritten.output_doc_counts[i]);
    }
    storage_->remove_segments(std::span<const uint64_t>(&segment, 1));
    deletions.erase_segment(segment);
    storage_->set_metadata(encode_index_metadata(mapping_json(), deletions));
    KESA_ASSIGN_OR_RETURN(fits, storage_->pending_commit_fits());
  }
  KESA_TRY(storage_->commit());
  deletions_ = std::move(deletions);
  return {};
}

Result<void> IndexWriter::force_merge(uint64_t max_segments) {
  max_segments = std::max<uint64_t>(max_segments, 1);
  while (storage_->segments().size() > max_segments) {
    const std::vector<SegmentEntry>& segments = storage_->segments();
    const size_t take = std::min<size_t>(segments.size(), merge_policy_.max_merge_at_once);
    if (take < 2) break;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < take; ++i) ids.push_back(segments[i].segment_id);
    const size_t before = segments.size();
    KESA_TRY(merge(ids));
    // A merge too large for one segment writes several; stop once a round no longer shrinks
    // the directory instead of rewriting the same documents forever.
    if (storage_->segments().size() >= before) break;
  }
  return {};
}

}  // namespace kesa
