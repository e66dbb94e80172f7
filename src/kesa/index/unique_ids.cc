#include "kesa/index/unique_ids.h"

#include <optional>
#include <utility>

#include "kesa/mapping/mapping.h"
#include "kesa/segment/inverted_index.h"
#include "kesa/segment/postings.h"
#include "kesa/segment/term_dict.h"

namespace kesa {

void mark_deleted_with_children(IndexWriter& writer, const SegmentReader& segment, uint32_t doc) {
  if (doc >= segment.doc_count()) return;
  const uint64_t segment_id = segment.segment_id();
  writer.mark_deleted(segment_id, doc);
  if (!segment.is_root(doc)) return;
  for (uint32_t child = doc + 1; child < segment.doc_count() && !segment.is_root(child); ++child) {
    writer.mark_deleted(segment_id, child);
  }
}

Result<void> IdReplacer::delete_committed(const std::string& id) {
  if (!snapshot_) {
    KESA_ASSIGN_OR_RETURN(snapshot_, snapshot_source_());
  }
  for (const std::shared_ptr<SegmentReader>& segment : snapshot_->segments) {
    const std::optional<FieldInfo> field = segment->field_id(kIdField);
    if (!field) continue;
    KESA_ASSIGN_OR_RETURN(const InvertedIndexReader* inverted, segment->inverted_index());
    KESA_ASSIGN_OR_RETURN(std::optional<DocPostingCursor> cursor,
                          inverted->doc_postings(field->field_id, id));
    if (!cursor) continue;
    for (uint32_t doc = cursor->next(); doc != NO_MORE_DOCS; doc = cursor->next()) {
      if (writer_.deletions().contains(segment->segment_id(), doc)) continue;
      mark_deleted_with_children(writer_, *segment, doc);
    }
    KESA_TRY(cursor->status());
  }
  return {};
}

Result<void> IdReplacer::add(const Value& document) {
  const Value* given = document.is_object() ? document.find(kIdField) : nullptr;
  if (given == nullptr || !given->is_string()) {
    KESA_TRY(writer_.add_document(document));
    return {};
  }
  const std::string& id = given->as_string();
  // An id is found through its term, and a term beyond the dictionary's limit is not indexed: the
  // document could never be read, replaced or deleted by its id, and adding it again would make a
  // second copy.
  if (id.size() > kMaxTermBytes) {
    return Error::invalid_query("_id of " + std::to_string(id.size()) +
                                " bytes exceeds the limit of " + std::to_string(kMaxTermBytes) +
                                " bytes");
  }
  auto earlier = added_.find(id);
  if (earlier == added_.end()) KESA_TRY(delete_committed(id));
  KESA_ASSIGN_OR_RETURN(DocPosition position, writer_.add_document(document));
  // Marked only once the new document is in, so a document that fails leaves the old one live.
  if (earlier != added_.end()) {
    for (uint32_t i = 0; i < earlier->second.documents; ++i) {
      writer_.mark_deleted(earlier->second.segment_id, earlier->second.doc + i);
    }
    earlier->second = position;
  } else {
    added_.emplace(id, position);
  }
  return {};
}

}  // namespace kesa
