/*
 * Builds a segment from other segments' live documents by copying their stored sources, posting
 * lists, norms and columns, with every document renumbered through its input's doc_map.
 * copy_segments first checks the mapping and each input's field table, then runs the Copier steps
 * in a fixed order: sources, postings, columns. The sources step records per input whether any
 * document survives and how long its longest source is, and the postings step reads both. Each
 * step returns false to decline, which surfaces as nullopt, and returns an IndexCorrupted error
 * when an input's bytes do not decode. The postings step merges each field's term dictionaries in
 * byte order and re-encodes one term's lists at a time.
 */
#include "kesa/segment/segment_copier.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "kesa/segment/builder.h"
#include "kesa/segment/columnar.h"
#include "kesa/segment/doc_store.h"
#include "kesa/segment/inverted_index.h"
#include "kesa/segment/norms.h"
#include "kesa/segment/postings.h"
#include "kesa/segment/term_dict.h"

namespace kesa {

namespace {

// Every message starts with the segment id, which callers pass as the input's storage_id.
Error corrupted(uint64_t segment_id, const std::string& what) {
  return Error::index_corrupted("segment " + std::to_string(segment_id) + ": " + what);
}

// The column entry the builder had collected for the document, read back by the encoding.
ColumnValue column_entry(const Column& column, uint32_t doc) {
  // The getter matching the encoding reads the value back; each getter's nullopt, meaning the
  // document had no value, falls through to monostate.
  switch (column.encoding()) {
    case ColumnEncoding::kStrings:
      if (auto text = column.get_string(doc)) return std::string(*text);
      break;
    case ColumnEncoding::kPlainI64:
    case ColumnEncoding::kConstI64:
    case ColumnEncoding::kPackedI64:
      if (auto number = column.get_i64(doc)) return *number;
      break;
    case ColumnEncoding::kPlainF64:
    case ColumnEncoding::kConstF64:
      if (auto number = column.get_f64(doc)) return *number;
      break;
    case ColumnEncoding::kBooleans:
      if (auto flag = column.get_bool(doc)) return *flag;
      break;
    case ColumnEncoding::kNone:
      break;
  }
  // Reached for kNone and for a document without a value; the builder leaves such slots empty too.
  return std::monostate();
}

// Holds per-input state that copy_sources fills and copy_postings reads, so copy_sources must run
// first.
class Copier {
 public:
  // Both per-input vectors start at zero and false for every input.
  Copier(const Mapping& mapping, std::span<const CopySource> inputs, uint32_t doc_count)
      : mapping_(mapping), inputs_(inputs), doc_count_(doc_count),
        longest_source_(inputs.size(), 0), live_(inputs.size(), false) {}

  // Each step returns false when the copy declines.
  Result<bool> copy_sources(DocStoreBuilder& store);
  Result<bool> copy_columns(ColumnarWriter& columnar);
  Result<bool> copy_postings(InvertedIndexWriter& inverted);

 private:
  // Merges one field's term lists into `dict` and `postings`, term by term in byte order.
  Result<void> merge_terms(uint16_t field, bool positional,
                           std::span<const InvertedIndexReader::Section* const> sections,
                           TermDictWriter& dict, Bytes& postings);
  // Appends the renumbered lists of one term (one per input holding it, in input order);
  // writes nothing when every document of them was deleted.
  Result<uint32_t> copy_positional(std::span<const std::pair<size_t, std::span<const uint8_t>>>,
                                   Bytes& postings);
  // Used for non-positional fields; like copy_positional, it returns the number of documents
  // written, and zero means nothing was appended.
  Result<uint32_t> copy_block(std::span<const std::pair<size_t, std::span<const uint8_t>>>,
                              Bytes& postings);
  // Whether input k, without a section for `field`, may have held an unindexable term there.
  bool may_hide_long_term(size_t k, const FieldDef& def) const;

  const Mapping& mapping_;
  std::span<const CopySource> inputs_;
  // The expected output count: copy_sources declines on any other total, and the column and norm
  // vectors get this many slots, indexed by doc_map targets.
  uint32_t doc_count_;
  std::vector<size_t> longest_source_;  // per input, over its live documents
  std::vector<bool> live_;              // per input: whether any document is copied
  std::vector<DocFreq> doc_freqs_;      // scratch of copy_block
};

// Walks each input in input order and its documents in number order, so the appended sources line
// up with the increasing output numbers of doc_map.
Result<bool> Copier::copy_sources(DocStoreBuilder& store) {
  for (size_t k = 0; k < inputs_.size(); ++k) {
    const CopySource& input = inputs_[k];
    const SegmentReader& segment = *input.segment;
    for (uint32_t doc = 0; doc < input.doc_map.size(); ++doc) {
      if (input.doc_map[doc] == kDroppedDoc) continue;
      auto source = segment.get_source(doc);
      if (!source.ok()) return unreadable_source(input.storage_id, doc, source.error().message());
      // A live document without a source is an error, not a decline: it could not be re-indexed
      // either.
      if (!source->has_value()) return unreadable_source(input.storage_id, doc, "no stored source");
      const std::string& text = **source;
      // Sources are written as compact JSON objects; anything else is damage.
      if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
        return unreadable_source(input.storage_id, doc, "not a JSON object");
      }
      store.append_source(text);
      longest_source_[k] = std::max(longest_source_[k], text.size());
      live_[k] = true;
    }
  }
  // For example, with doc_count_ 10 and only 9 live documents appended, the copy declines rather
  // than writing a short store.
  return store.doc_count() == doc_count_;
}

// For each kept field, fills one value per output document from every input's column, then adds
// the column whole.
Result<bool> Copier::copy_columns(ColumnarWriter& columnar) {
  const auto& defs = mapping_.fields();
  std::vector<ColumnValue> values;
  for (size_t f = 0; f < defs.size(); ++f) {
    if (!keeps_column(defs[f])) continue;
    const bool is_id = defs[f].name == kIdField;
    // Resets every slot to monostate so values from the previous field do not carry over.
    values.assign(doc_count_, ColumnValue());
    for (const CopySource& input : inputs_) {
      KESA_ASSIGN_OR_RETURN(std::optional<Column> column,
                            input.segment->column(static_cast<uint16_t>(f)));
      // Without the input's column there is nothing to read the values from, so the copy declines.
      if (!column) return false;
      for (uint32_t doc = 0; doc < input.doc_map.size(); ++doc) {
        const uint32_t target = input.doc_map[doc];
        if (target == kDroppedDoc) continue;
        ColumnValue entry = column_entry(*column, doc);
        if (is_id && std::holds_alternative<std::monostate>(entry)) return false;
        // Only the constant encoding is refused; a plain double column keeps each stored value as
        // is.
        if (column->encoding() == ColumnEncoding::kConstF64 &&
            std::get_if<double>(&entry) != nullptr && std::get<double>(entry) == 0.0) {
          return false;
        }
        values[target] = std::move(entry);
      }
    }
    columnar.add_column(static_cast<uint16_t>(f), values);
  }
  return true;
}

// An input with no live documents cannot change any norm. A text field always may, and for other
// fields a source no longer than kMaxTermBytes is taken to hold no such term.
bool Copier::may_hide_long_term(size_t k, const FieldDef& def) const {
  if (!live_[k]) return false;
  if (def.type == FieldType::kText) return true;
  return longest_source_[k] > kMaxTermBytes;
}

// Opens each input's inverted index once, then handles fields by id. Fields that no input indexes,
// or whose terms all belong to deleted documents, are left out.
Result<bool> Copier::copy_postings(InvertedIndexWriter& inverted) {
  const auto& defs = mapping_.fields();
  std::vector<const InvertedIndexReader*> readers;
  for (const CopySource& input : inputs_) {
    KESA_ASSIGN_OR_RETURN(const InvertedIndexReader* reader, input.segment->inverted_index());
    readers.push_back(reader);
  }
  // Reused for every field, one slot per input, null where that input has no section for the
  // field.
  std::vector<const InvertedIndexReader::Section*> sections(inputs_.size());
  std::vector<uint8_t> norms;
  for (size_t f = 0; f < defs.size(); ++f) {
    const auto field = static_cast<uint16_t>(f);
    bool any = false;
    for (size_t k = 0; k < inputs_.size(); ++k) {
      sections[k] = readers[k]->find_section(field);
      any = any || sections[k] != nullptr;
    }
    if (!any) continue;
    TermDictWriter dict;
    Bytes postings;
    KESA_TRY(merge_terms(field, defs[f].type == FieldType::kText, sections, dict, postings));
    // Every term lost all its documents, so the field is written with neither terms nor norms.
    if (dict.term_count() == 0) continue;

    // Slots left at 0 belong to documents from inputs that had no section for the field.
    norms.assign(doc_count_, 0);
    for (size_t k = 0; k < inputs_.size(); ++k) {
      const InvertedIndexReader::Section* section = sections[k];
      if (section == nullptr || !section->norms) {
        // A section without norms declines. No section at all is accepted only when the input
        // cannot have hidden a long term.
        if (section != nullptr || may_hide_long_term(k, defs[f])) return false;
        continue;
      }
      auto block = parse_norms_block(*section->norms);
      if (!block.ok()) return corrupted(inputs_[k].storage_id, block.error().message());
      const std::span<const uint32_t> map = inputs_[k].doc_map;
      for (uint32_t doc = 0; doc < map.size(); ++doc) {
        // Each surviving document's norm moves to its output number.
        if (map[doc] != kDroppedDoc) norms[map[doc]] = block->norm(doc);
      }
    }
    const Bytes norms_block = encode_norms_block(field, norms);
    KESA_TRY(inverted.add_encoded_field(field, dict, postings,
                                        std::span<const uint8_t>(norms_block)));
  }
  return true;
}

// A k-way merge: each Head holds the index of its input's next term and the entry currently
// loaded.
Result<void> Copier::merge_terms(uint16_t field, bool positional,
                                 std::span<const InvertedIndexReader::Section* const> sections,
                                 TermDictWriter& dict, Bytes& postings) {
  struct Head {
    uint32_t next = 0;
    std::optional<TermEntry> entry;
  };
  std::vector<Head> heads(inputs_.size());
  // Loads input k's next term, or clears the entry when the input has no section or no terms left.
  const auto advance = [&](size_t k) -> Result<void> {
    Head& head = heads[k];
    head.entry.reset();
    if (sections[k] == nullptr || head.next >= sections[k]->dict.term_count()) return {};
    auto entry = sections[k]->dict.term_at(head.next++);
    if (!entry.ok()) return corrupted(inputs_[k].storage_id, entry.error().message());
    head.entry = *entry;
    return {};
  };
  for (size_t k = 0; k < inputs_.size(); ++k) KESA_TRY(advance(k));

  std::vector<std::pair<size_t, std::span<const uint8_t>>> lists;
  for (;;) {
    // The smallest term among the inputs' next terms, and every input holding it.
    std::optional<std::string_view> term;
    for (const Head& head : heads) {
      // string_view comparison orders chars as unsigned bytes, which gives the byte order of the
      // dictionaries.
      if (head.entry && (!term || head.entry->term < *term)) term = head.entry->term;
    }
    // Every head is exhausted, so the field is done.
    if (!term) return {};
    lists.clear();
    for (size_t k = 0; k < inputs_.size(); ++k) {
      // Inputs holding the term are collected in input order. Because doc_map numbers increase
      // input after input, the renumbered lists join in increasing order.
      if (!heads[k].entry || heads[k].entry->term != *term) continue;
      KESA_ASSIGN_OR_RETURN(const InvertedIndexReader* reader,
                            inputs_[k].segment->inverted_index());
      auto list = reader->posting_list(*sections[k], *heads[k].entry);
      if (!list.ok()) return corrupted(inputs_[k].storage_id, list.error().message());
      lists.emplace_back(k, *list);
    }
    // The offset where the term's list will begin; it is recorded only if something was written
    // there.
    const uint64_t offset = postings.size();
    KESA_ASSIGN_OR_RETURN(uint32_t copied, positional ? copy_positional(lists, postings)
                                                      : copy_block(lists, postings));
    // The term's view stays valid: it points into the input's bytes, not the head.
    if (copied > 0) {
      auto added = dict.add(*term, offset);
      // A rejected term is reported against the first input that holds it.
      if (!added.ok()) {
        return corrupted(inputs_[lists.front().first].storage_id,
                         "field " + std::to_string(field) + ": " + added.error().message());
      }
    }
    // Only the inputs that held the term move on; the others keep their current term for a later
    // round.
    for (const auto& [k, list] : lists) KESA_TRY(advance(k));
  }
}

// Renumbers one term's positional lists, skips deleted documents and appends the rest with their
// positions through one encoder.
Result<uint32_t> Copier::copy_positional(
    std::span<const std::pair<size_t, std::span<const uint8_t>>> lists, Bytes& postings) {
  PositionalListEncoder encoder(postings);
  uint32_t last = 0;
  for (const auto& [k, list] : lists) {
    const std::span<const uint32_t> map = inputs_[k].doc_map;
    auto opened = PositionalPostingCursor::open(list);
    if (!opened.ok()) return corrupted(inputs_[k].storage_id, opened.error().message());
    PositionalPostingCursor& cursor = *opened;
    for (uint32_t doc = cursor.next(); doc != NO_MORE_DOCS; doc = cursor.next()) {
      if (doc >= map.size()) {
        return corrupted(inputs_[k].storage_id, "posting of document " + std::to_string(doc) +
                                                    " beyond the document count");
      }
      const uint32_t target = map[doc];
      if (target == kDroppedDoc) continue;
      const std::span<const uint32_t> positions = cursor.positions();
      // Leaving the loop early lets the cursor's status below report the damage.
      if (positions.size() != cursor.freq()) break;  // corrupt positions: status() says so
      // Targets must strictly increase. For example, a target of 7 after 7 is corrupt, and the
      // first document is exempt because last starts at 0.
      if (encoder.doc_count() > 0 && target <= last) {
        return corrupted(inputs_[k].storage_id, "posting documents not increasing");
      }
      encoder.add(target, positions);
      last = target;
    }
    auto status = cursor.status();
    if (!status.ok()) return corrupted(inputs_[k].storage_id, status.error().message());
  }
  // Discarding leaves postings unchanged, so merge_terms adds no term for this offset.
  if (encoder.doc_count() == 0) {
    encoder.discard();
    return 0u;
  }
  encoder.finish();
  return encoder.doc_count();
}

// Gathers the (target, frequency) pairs of all inputs into doc_freqs_, reading up to
// kPostingBlockSize entries per batch, then encodes them in one call.
Result<uint32_t> Copier::copy_block(
    std::span<const std::pair<size_t, std::span<const uint8_t>>> lists, Bytes& postings) {
  doc_freqs_.clear();
  std::array<uint32_t, kPostingBlockSize> docs;
  std::array<uint32_t, kPostingBlockSize> freqs;
  for (const auto& [k, list] : lists) {
    const std::span<const uint32_t> map = inputs_[k].doc_map;
    auto opened = BlockPostingCursor::open(list);
    if (!opened.ok()) return corrupted(inputs_[k].storage_id, opened.error().message());
    BlockPostingCursor& cursor = *opened;
    // next_batch returns 0 at the end of the list or on damage, which status() then reports.
    for (size_t n; (n = cursor.next_batch(docs.data(), freqs.data(), docs.size())) > 0;) {
      for (size_t i = 0; i < n; ++i) {
        if (docs[i] >= map.size()) {
          return corrupted(inputs_[k].storage_id, "posting of document " +
                                                      std::to_string(docs[i]) +
                                                      " beyond the document count");
        }
        if (map[docs[i]] != kDroppedDoc) doc_freqs_.push_back(DocFreq{map[docs[i]], freqs[i]});
      }
    }
    auto status = cursor.status();
    if (!status.ok()) return corrupted(inputs_[k].storage_id, status.error().message());
  }
  // Every document was deleted: nothing is encoded and no term is added.
  if (doc_freqs_.empty()) return 0u;
  auto encoded = encode_block_postings(doc_freqs_, postings);
  if (!encoded.ok()) return corrupted(inputs_[lists.front().first].storage_id,
                                      encoded.error().message());
  return static_cast<uint32_t>(doc_freqs_.size());
}

}  // namespace

Error unreadable_source(uint64_t segment_id, uint32_t doc, const std::string& why) {
  return Error::index_corrupted("segment " + std::to_string(segment_id) + ", document " +
                                std::to_string(doc) + ": stored source unreadable: " + why);
}

// Returns false at the first field of a type whose structures are rebuilt from sources instead of
// copied.
bool mapping_allows_copy(const Mapping& mapping) {
  for (const FieldDef& def : mapping.fields()) {
    switch (def.type) {
      case FieldType::kNested:
      case FieldType::kGeoPoint:
      case FieldType::kGeoShape:
      case FieldType::kDenseVector:
        return false;
      default:
        break;
    }
  }
  return true;
}

Result<std::optional<Bytes>> copy_segments(uint64_t segment_id, const Mapping& mapping,
                                           std::span<const CopySource> inputs,
                                           uint32_t doc_count) {
  if (!mapping_allows_copy(mapping)) return std::optional<Bytes>();
  // Each input's field table must equal the one this mapping produces, compared as a whole.
  const std::vector<FieldRecord> records = segment_field_records(mapping);
  for (const CopySource& input : inputs) {
    // A root bitmap means the input holds nested child documents, which are not copied.
    if (input.segment->header().fields != records || input.segment->header().root_bitmap) {
      return std::optional<Bytes>();
    }
  }
  Copier copier(mapping, inputs, doc_count);
  SegmentComponents parts;
  // Sources first: the postings step needs the length of the longest one per input.
  DocStoreBuilder store;
  KESA_ASSIGN_OR_RETURN(bool copied, copier.copy_sources(store));
  if (!copied) return std::optional<Bytes>();
  InvertedIndexWriter inverted;
  KESA_ASSIGN_OR_RETURN(copied, copier.copy_postings(inverted));
  if (!copied) return std::optional<Bytes>();
  ColumnarWriter columnar;
  KESA_ASSIGN_OR_RETURN(copied, copier.copy_columns(columnar));
  if (!copied) return std::optional<Bytes>();

  // Empty inverted and columnar components are left out of the segment, while the document store
  // is always written.
  if (inverted.section_count() > 0) parts.inverted = inverted.finish();
  if (columnar.column_count() > 0) parts.columnar = columnar.finish();
  parts.doc_store = store.finish();
  return std::optional<Bytes>(
      assemble_segment(segment_id, doc_count, records, std::nullopt, parts));
}

}  // namespace kesa
