#include "kesa/segment/reader.h"

namespace kesa {

Result<std::shared_ptr<SegmentReader>> SegmentReader::open(Bytes bytes) {
  KESA_ASSIGN_OR_RETURN(SegmentHeader header, decode_segment_header(bytes));
  return std::shared_ptr<SegmentReader>(new SegmentReader(std::move(bytes), std::move(header)));
}

std::optional<FieldInfo> SegmentReader::field_id(std::string_view name) const {
  for (const FieldRecord& field : header_.fields) {
    if (field.name == name) return FieldInfo{field.field_id, field.type, field.flags};
  }
  return std::nullopt;
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::component(
    ComponentType type) const {
  const ComponentEntry* entry = header_.find(type);
  if (entry == nullptr) return std::optional<std::span<const uint8_t>>();
  if (entry->offset > bytes_.size() || entry->length > bytes_.size() - entry->offset) {
    return Error::index_corrupted("component " + std::to_string(static_cast<int>(type)) +
                                  " lies outside the segment");
  }
  return std::optional<std::span<const uint8_t>>(
      std::span<const uint8_t>(bytes_).subspan(entry->offset, entry->length));
}

Result<const InvertedIndexReader*> SegmentReader::inverted_index() const {
  std::call_once(inverted_.once, [&] {
    auto bytes = component(ComponentType::kInvertedIndex);
    if (!bytes.ok()) {
      inverted_.value.emplace(std::move(bytes).error());
    } else if (!bytes->has_value()) {
      inverted_.value.emplace(InvertedIndexReader());
    } else {
      inverted_.value.emplace(InvertedIndexReader::open(**bytes));
    }
  });
  if (!inverted_.value->ok()) return inverted_.value->error();
  return &inverted_.value->value();
}

Result<std::vector<PrefixTerm>> SegmentReader::terms_with_prefix(uint16_t field_id,
                                                                 std::string_view prefix) const {
  std::vector<PrefixTerm> out;
  KESA_ASSIGN_OR_RETURN(const InvertedIndexReader* inverted, inverted_index());
  const InvertedIndexReader::Section* section = inverted->find_section(field_id);
  if (section == nullptr) return out;
  KESA_ASSIGN_OR_RETURN(uint32_t i, section->dict.lower_bound(prefix));
  for (; i < section->dict.term_count(); ++i) {
    KESA_ASSIGN_OR_RETURN(auto entry, section->dict.term_at(i));
    if (!entry || !entry->term.starts_with(prefix)) break;
    KESA_ASSIGN_OR_RETURN(uint32_t doc_freq, inverted->doc_freq(*section, *entry));
    out.push_back(PrefixTerm{entry->term, doc_freq});
  }
  return out;
}

std::optional<std::span<const uint8_t>> SegmentReader::norms_block(uint16_t field_id) const {
  auto inverted = inverted_index();
  if (!inverted.ok()) return std::nullopt;
  return (*inverted)->norms_block(field_id);
}

Result<std::optional<Column>> SegmentReader::column(uint16_t field_id) const {
  std::call_once(columnar_.once, [&] {
    auto bytes = component(ComponentType::kColumnar);
    if (!bytes.ok()) {
      columnar_.value.emplace(std::move(bytes).error());
    } else if (!bytes->has_value()) {
      columnar_.value.emplace(ColumnarReader());
    } else {
      columnar_.value.emplace(ColumnarReader::open(**bytes));
    }
  });
  if (!columnar_.value->ok()) return columnar_.value->error();
  return columnar_.value->value().column(field_id);
}

Result<std::optional<std::string>> SegmentReader::get_source(uint32_t doc) const {
  std::call_once(doc_store_.once, [&] {
    auto bytes = component(ComponentType::kDocStore);
    if (!bytes.ok()) {
      doc_store_.value.emplace(std::move(bytes).error());
    } else if (!bytes->has_value()) {
      doc_store_.value.emplace(Error::index_corrupted("segment must have a DocStore component"));
    } else {
      doc_store_.value.emplace(DocStoreReader::open(**bytes));
    }
  });
  if (!doc_store_.value->ok()) return doc_store_.value->error();
  return doc_store_.value->value()->get_source(doc);
}

}  // namespace kesa
