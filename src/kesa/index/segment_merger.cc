#include "kesa/index/segment_merger.h"

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kesa/core/json.h"
#include "kesa/segment/builder.h"
#include "kesa/segment/reader.h"
#include "kesa/segment/segment_copier.h"

namespace kesa {

namespace {

constexpr std::string_view kIdField = "_id";

// The counter value a generated _id was written from. Generated ids are the counter in lowercase
// hexadecimal without prefix or padding, so only that exact form parses; re-adding a document
// with the counter at this value gives it the same id again.
std::optional<uint64_t> generated_id_value(std::string_view id) {
  if (id.empty() || id.size() > 16 || (id.size() > 1 && id[0] == '0')) return std::nullopt;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  uint64_t value = 0;
  std::from_chars(id.data(), id.data() + id.size(), value, 16);
  return value;
}

// The output side of a merge: the current builder, and the segments written so far (recorded
// in the doc map).
class MergeOutput {
 public:
  MergeOutput(const MergeInputs& in, MergeDocMap& map) : in_(in), map_(map) {}

  // Adds one top-level document. A new segment is started first when the current one cannot
  // address the document and its nested children.
  Result<void> add(const Value& document, uint64_t& id_counter) {
    if (builder_ && builder_->doc_count() > 0 &&
        builder_->doc_count() + builder_->documents_in(document) > max_segment_docs()) {
      KESA_TRY(finish());
    }
    if (!builder_) {
      builder_ =
          std::make_unique<SegmentBuilder>(in_.take_segment_id(), in_.mapping, in_.analyzers);
      builder_->skip_invalid_vectors();
    }
    auto added = builder_->add_document(document, id_counter);
    if (!added.ok()) return std::move(added).error();
    return {};
  }

  // Encodes and writes the current segment, if there is one.
  Result<void> finish() {
    if (!builder_) return {};
    std::unique_ptr<SegmentBuilder> full = std::move(builder_);
    const uint64_t segment_id = full->segment_id();
    const uint32_t doc_count = full->doc_count();
    KESA_ASSIGN_OR_RETURN(Bytes bytes, full->finish());
    KESA_TRY(in_.storage.write_segment(segment_id, bytes));
    map_.outputs.push_back(segment_id);
    map_.output_doc_counts.push_back(doc_count);
    return {};
  }

 private:
  const MergeInputs& in_;
  MergeDocMap& map_;
  std::unique_ptr<SegmentBuilder> builder_;
};

// Reads and opens one input segment.
Result<std::shared_ptr<SegmentReader>> open_input(const MergeInputs& in, uint64_t id) {
  KESA_ASSIGN_OR_RETURN(Bytes bytes, in.storage.read_segment(id));
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<SegmentReader> reader,
                        SegmentReader::open(std::move(bytes)));
  // The writer never exceeds this; a larger count is damage and would only drive a long loop.
  if (reader->doc_count() > max_segment_docs()) {
    return Error::index_corrupted("segment " + std::to_string(id) + " claims " +
                                  std::to_string(reader->doc_count()) + " documents");
  }
  return reader;
}

// The merge that copies the inputs' postings, columns and sources into one segment (see
// segment_copier.h). nullopt when the copy declines, before anything is written; `taken_id` then
// holds the segment id it took, if any, for the re-indexing merge to use first.
Result<std::optional<MergeDocMap>> copy_merge(const MergeInputs& in,
                                              std::span<const uint64_t> ids,
                                              std::optional<uint64_t>& taken_id) {
  MergeDocMap map;
  map.copied = true;
  std::vector<std::shared_ptr<SegmentReader>> readers;
  std::vector<std::vector<uint32_t>> doc_maps;
  uint64_t live = 0;
  for (uint64_t id : ids) {
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<SegmentReader> reader, open_input(in, id));
    const uint64_t deletion_key = reader->segment_id();
    map.inputs.push_back(deletion_key);
    std::vector<uint32_t> doc_map(reader->doc_count(), kDroppedDoc);
    for (uint32_t doc = 0; doc < reader->doc_count(); ++doc) {
      if (in.deletions.contains(deletion_key, doc)) continue;
      if (live >= max_segment_docs()) return std::optional<MergeDocMap>();
      doc_map[doc] = static_cast<uint32_t>(live++);
    }
    readers.push_back(std::move(reader));
    doc_maps.push_back(std::move(doc_map));
  }
  if (live == 0) return std::optional<MergeDocMap>(std::move(map));
  std::vector<CopySource> sources;
  for (size_t k = 0; k < readers.size(); ++k) {
    sources.push_back(CopySource{readers[k].get(), ids[k], doc_maps[k]});
  }
  const uint64_t segment_id = in.take_segment_id();
  taken_id = segment_id;
  KESA_ASSIGN_OR_RETURN(std::optional<Bytes> bytes,
                        copy_segments(segment_id, in.mapping, sources,
                                      static_cast<uint32_t>(live)));
  if (!bytes) return std::optional<MergeDocMap>();
  KESA_TRY(in.storage.write_segment(segment_id, *bytes));
  map.outputs.push_back(segment_id);
  map.output_doc_counts.push_back(static_cast<uint32_t>(live));
  return std::optional<MergeDocMap>(std::move(map));
}

// Re-adds the live top-level documents of one input segment.
Result<void> merge_segment(const MergeInputs& in, uint64_t id, MergeOutput& out,
                           MergeDocMap& map) {
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<SegmentReader> reader, open_input(in, id));
  const SegmentReader& segment = *reader;
  std::optional<Column> old_ids;
  if (auto field = segment.field_id(kIdField)) {
    KESA_ASSIGN_OR_RETURN(old_ids, segment.column(field->field_id));
  }
  // Deletions are keyed by the id in the segment's own header, as searches see it.
  const uint64_t deletion_key = segment.segment_id();
  map.inputs.push_back(deletion_key);

  for (uint32_t doc = 0; doc < segment.doc_count(); ++doc) {
    // Nested children are regenerated from their parent's source.
    if (in.deletions.contains(deletion_key, doc) || !segment.is_root(doc)) continue;
    // A merge rebuilds each live document from its stored source, so a source it cannot read
    // fails the merge (the inputs stay as they are) instead of silently dropping the document.
    auto source = segment.get_source(doc);
    if (!source.ok()) return unreadable_source(id, doc, source.error().message());
    if (!source->has_value()) return unreadable_source(id, doc, "no stored source");
    auto parsed = parse_json(**source);
    if (!parsed.ok()) return unreadable_source(id, doc, parsed.error().message());
    if (!parsed->is_object()) return unreadable_source(id, doc, "not a JSON object");
    const Value& document = *parsed;

    // The builder takes a string "_id" member itself; otherwise the id was generated, and the
    // counter is set so that the builder generates the same one (the writer's does not move).
    uint64_t counter = 0;
    uint64_t* id_counter = &counter;
    const Value* given = document.find(kIdField);
    if (given == nullptr || !given->is_string()) {
      std::optional<uint64_t> old_value;
      if (old_ids) {
        if (auto old_id = old_ids->get_string(doc)) old_value = generated_id_value(*old_id);
      }
      // An id that cannot be recovered (only a damaged segment lacks it) is generated afresh,
      // so the document stays findable.
      if (old_value) {
        counter = *old_value;
      } else {
        id_counter = &in.id_counter;
      }
    }
    KESA_TRY(out.add(document, *id_counter));
  }
  return {};
}

}  // namespace

Result<MergeDocMap> write_merged_segments(const MergeInputs& in, std::span<const uint64_t> ids) {
  std::optional<uint64_t> taken_id;
  if (in.method == MergeMethod::kCopy && mapping_allows_copy(in.mapping)) {
    KESA_ASSIGN_OR_RETURN(std::optional<MergeDocMap> copied, copy_merge(in, ids, taken_id));
    if (copied) return std::move(*copied);
  }
  // A segment id the declined copy took goes to the first segment written here.
  const MergeInputs reindex{in.storage, in.mapping, in.analyzers, in.deletions,
                            [&in, &taken_id] {
                              if (!taken_id) return in.take_segment_id();
                              return std::exchange(taken_id, std::nullopt).value();
                            },
                            in.id_counter, in.method};
  return reindex_segments(reindex, ids);
}

Result<MergeDocMap> reindex_segments(const MergeInputs& in, std::span<const uint64_t> ids) {
  MergeDocMap map;
  MergeOutput out(in, map);
  Result<void> merged;
  for (uint64_t id : ids) {
    merged = merge_segment(in, id, out, map);
    if (!merged.ok()) break;
  }
  if (merged.ok()) merged = out.finish();
  if (!merged.ok()) {
    // Written outputs are pending in the storage; withdraw them so no later commit adds them.
    in.storage.remove_segments(map.outputs);
    return std::move(merged).error();
  }
  return map;
}

}  // namespace kesa
