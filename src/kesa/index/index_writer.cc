#include "kesa/index/index_writer.h"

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
      deletions_(std::move(options.deletions)) {
  builder_ = new_builder();
}

std::unique_ptr<SegmentBuilder> IndexWriter::new_builder() {
  return std::make_unique<SegmentBuilder>(take_segment_id(), mapping_, *analyzers_);
}

Result<void> IndexWriter::add_document(const Value& document) {
  // A segment addresses a bounded number of documents; start a new one before crossing it.
  const uint64_t documents = builder_->documents_in(document);
  if (builder_->doc_count() > 0 && builder_->doc_count() + documents > max_segment_docs()) {
    KESA_TRY(flush());
  }
  KESA_ASSIGN_OR_RETURN(uint64_t cost, builder_->add_document(document, next_auto_id_));
  buffered_bytes_ += cost;
  if (buffered_bytes_ >= memory_budget_) KESA_TRY(flush());
  return {};
}

Result<void> IndexWriter::flush() {
  if (builder_->doc_count() == 0) return {};
  std::unique_ptr<SegmentBuilder> full = std::exchange(builder_, new_builder());
  buffered_bytes_ = 0;
  const uint64_t segment_id = full->segment_id();
  KESA_ASSIGN_OR_RETURN(Bytes bytes, full->finish());
  return storage_->write_segment(segment_id, bytes);
}

std::string IndexWriter::mapping_json() const {
  Value persisted = mapping_.to_value();
  if (analysis_) {
    Object settings;
    settings.insert_or_assign("analysis", analysis_->to_json());
    persisted.as_object().insert_or_assign("settings", Value(std::move(settings)));
  }
  return to_json(persisted);
}

Result<void> IndexWriter::commit() {
  KESA_TRY(flush());
  storage_->set_metadata(encode_index_metadata(mapping_json(), deletions_));
  // Merging after a commit is the merge policy's job; it selects nothing until merging exists.
  return storage_->commit();
}

}  // namespace kesa
