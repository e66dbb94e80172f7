/*
 * Writes and reads the inverted index component: a u16 section count, then one section per field
 * in strictly increasing field_id order. Each section holds a length-prefixed term dictionary, a
 * length-prefixed postings area with every term's list back to back in term order, a has_norms
 * byte and an optional length-prefixed norms block. InvertedIndexWriter accumulates sections in
 * sections_, and finish prepends the count. InvertedIndexReader::open checks that layout once and
 * keeps spans into the component. Lookups binary-search the sections, take a term's offset from
 * the dictionary and cut its list up to the next term's offset. Caches for skip indexes, frequency
 * copies and uniform norms are filled lazily from const methods.
 */
#include "kesa/segment/inverted_index.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "kesa/core/byte_reader.h"
#include "kesa/segment/norms.h"

namespace kesa {

namespace {

// The section's norm bytes by document, for the bounds of derived list data. A norms block that
// does not parse leaves every length at 0, which only loosens bounds; scoring reports the
// corruption itself.
std::span<const uint8_t> norm_bytes(const InvertedIndexReader::Section& section) {
  // Fields without norms get an empty span, which is treated like a norms block that did not
  // parse.
  if (!section.norms) return {};
  auto block = parse_norms_block(*section.norms);
  return block.ok() ? block->norms : std::span<const uint8_t>();
}

// field_id, dict_length, postings_length, has_norms.
constexpr uint64_t kMinSectionBytes = 2 + 4 + 4 + 1;
// Section lengths are stored as u32, so no dictionary, postings area or norms block may exceed
// this.
constexpr uint64_t kMaxSectionLength = 0xFFFFFFFFu;

Error corrupted(const std::string& what) {
  return Error::index_corrupted("inverted index: " + what);
}

// Prefixes the reader's generic message with where it happened.
Error in_section(uint16_t field_id, const Error& error) {
  // Errors of other kinds pass through untouched; only corruption messages gain the field context.
  if (error.kind() != ErrorKind::kIndexCorrupted) return error;
  return corrupted("section of field " + std::to_string(field_id) + ": " + error.message());
}

}  // namespace

Result<void> InvertedIndexWriter::check_field_order(uint16_t field_id) const {
  // Strictly increasing, so a repeated field_id is refused too. The reader's find_section binary
  // search depends on this order.
  if (last_field_id_ && field_id <= *last_field_id_) {
    return Error::invalid_query("field sections must be added in increasing field_id order: " +
                                std::to_string(field_id) + " after " +
                                std::to_string(*last_field_id_));
  }
  return {};
}

Result<void> InvertedIndexWriter::add_field(uint16_t field_id, bool positional,
                                            std::span<const TermPostings> terms,
                                            std::optional<std::span<const uint8_t>> norms) {
  KESA_TRY(check_field_order(field_id));
  std::vector<uint32_t> order;
  order.reserve(terms.size());
  // Terms longer than kMaxTermBytes, and terms without postings in the chosen encoding, are
  // dropped silently. If none remain, the field gets no section and last_field_id_ is left
  // unchanged.
  for (uint32_t i = 0; i < terms.size(); ++i) {
    const TermPostings& t = terms[i];
    const bool has_postings = positional ? !t.positional_docs.empty() : !t.docs.empty();
    if (t.term.size() <= kMaxTermBytes && has_postings) order.push_back(i);
  }
  if (order.empty()) return {};
  // The sort is over indices, so the caller's terms are neither moved nor copied. The dictionary
  // needs its terms in this order, and the postings are laid out in the same order.
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return terms[a].term < terms[b].term; });

  Bytes postings;
  TermDictWriter dict;
  for (uint32_t i : order) {
    const TermPostings& t = terms[i];
    // TermDictWriter::add also refuses duplicates, which sort next to each other.
    KESA_TRY(dict.add(t.term, postings.size()));
    Result<void> encoded = positional ? encode_positional_postings(t.positional_docs, postings)
                                      : encode_block_postings(t.docs, postings);
    // Encoder failures come from the caller's postings, so they are reported as invalid input
    // rather than as corruption.
    if (!encoded.ok()) {
      return Error::invalid_query("term '" + std::string(t.term) + "' of field " +
                                  std::to_string(field_id) + ": " + encoded.error().message());
    }
  }
  return add_encoded_field(field_id, dict, postings, norms);
}

Result<void> InvertedIndexWriter::add_encoded_field(
    uint16_t field_id, const TermDictWriter& dict, std::span<const uint8_t> postings,
    std::optional<std::span<const uint8_t>> norms) {
  // Checked again because callers can reach this method directly with an already-encoded
  // dictionary.
  KESA_TRY(check_field_order(field_id));
  if (dict.term_count() == 0) return {};
  // The count is written as a u16 in finish, so a 65536th section could not be recorded.
  if (section_count_ == 0xFFFF) {
    return Error::invalid_query("more than 65535 field sections");
  }
  KESA_ASSIGN_OR_RETURN(Bytes dict_bytes, dict.finish());
  if (postings.size() > kMaxSectionLength) {
    return Error::invalid_query("postings of field " + std::to_string(field_id) +
                                " exceed the 4 GiB a section can hold");
  }
  if (norms && norms->size() > kMaxSectionLength) {
    return Error::invalid_query("norms of field " + std::to_string(field_id) +
                                " exceed the 4 GiB a section can hold");
  }

  // The write order here is the order open reads back: field_id, dictionary length and bytes,
  // postings length and bytes, the has_norms byte, then the norms length and bytes.
  append_le<uint16_t>(sections_, field_id);
  append_le<uint32_t>(sections_, static_cast<uint32_t>(dict_bytes.size()));
  sections_.insert(sections_.end(), dict_bytes.begin(), dict_bytes.end());
  append_le<uint32_t>(sections_, static_cast<uint32_t>(postings.size()));
  sections_.insert(sections_.end(), postings.begin(), postings.end());
  sections_.push_back(norms ? 1 : 0);
  if (norms) {
    append_le<uint32_t>(sections_, static_cast<uint32_t>(norms->size()));
    sections_.insert(sections_.end(), norms->begin(), norms->end());
  }
  ++section_count_;
  last_field_id_ = field_id;
  return {};
}

// Const and non-destructive, so calling it again returns the same bytes.
Bytes InvertedIndexWriter::finish() const {
  Bytes out;
  out.reserve(2 + sections_.size());
  append_le<uint16_t>(out, section_count_);
  out.insert(out.end(), sections_.begin(), sections_.end());
  return out;
}

Result<InvertedIndexReader> InvertedIndexReader::open(std::span<const uint8_t> component) {
  InvertedIndexReader reader;
  // An empty component opens as a reader with no sections. The caches below are then never
  // created, which is why the lazy paths check them for null.
  if (component.empty()) return reader;
  ByteReader in(component);
  KESA_ASSIGN_OR_RETURN(uint16_t count, in.u16());
  // Every section needs at least 11 bytes. Checking the count against the remaining bytes before
  // reserve stops a forged count from forcing a large allocation; for example, 1000 sections need
  // at least 11000 bytes.
  if (uint64_t{count} * kMinSectionBytes > in.remaining()) {
    return corrupted("section_count " + std::to_string(count) + " exceeds the component bytes");
  }
  reader.sections_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Section section;
    auto field_id = in.u16();
    if (!field_id.ok()) return corrupted("section " + std::to_string(i) + " truncated");
    section.field_id = *field_id;
    // The strict order is enforced on read as well, because find_section's binary search gives
    // wrong answers on unsorted or duplicate ids.
    if (!reader.sections_.empty() && section.field_id <= reader.sections_.back().field_id) {
      return corrupted("field sections out of order: " + std::to_string(section.field_id) +
                       " after " + std::to_string(reader.sections_.back().field_id));
    }
    // A missing length and a length that runs past the end get the same message, naming the block
    // that failed.
    auto read_block = [&](const char* what) -> Result<std::span<const uint8_t>> {
      auto length = in.u32();
      if (length.ok()) {
        auto bytes = in.bytes(*length);
        if (bytes.ok()) return *bytes;
      }
      return corrupted("section of field " + std::to_string(section.field_id) + ": " + what +
                       " runs past the end of the component");
    };
    KESA_ASSIGN_OR_RETURN(auto dict_bytes, read_block("term dictionary"));
    auto dict = TermDictReader::open(dict_bytes);
    if (!dict.ok()) return in_section(section.field_id, dict.error());
    section.dict = *dict;
    KESA_ASSIGN_OR_RETURN(section.postings, read_block("postings area"));
    auto has_norms = in.u8();
    if (!has_norms.ok()) {
      return corrupted("section of field " + std::to_string(section.field_id) +
                       ": has_norms runs past the end of the component");
    }
    // Only 0 and 1 are valid; any other byte means the section boundaries are off.
    if (*has_norms > 1) {
      return corrupted("section of field " + std::to_string(section.field_id) +
                       ": invalid has_norms byte " + std::to_string(*has_norms));
    }
    if (*has_norms == 1) {
      KESA_ASSIGN_OR_RETURN(auto norms, read_block("norms block"));
      section.norms = norms;
    }
    reader.sections_.push_back(section);
  }
  // Trailing bytes are refused, so the count and section lengths must account for the whole
  // component exactly.
  if (!in.at_end()) {
    return corrupted(std::to_string(in.remaining()) + " bytes after the last field section");
  }
  reader.uniform_norms_ = std::make_unique<std::atomic<int>[]>(reader.sections_.size());
  reader.skip_indexes_ = std::make_unique<SkipIndexCache>();
  reader.frequency_copies_ = std::make_unique<FrequencyCopyCache>(kFrequencyCopyCacheBytes);
  for (size_t k = 0; k < reader.sections_.size(); ++k) {
    // Each section starts in the unscanned state; uniform_norm replaces that value on first use.
    reader.uniform_norms_[k].store(kNormsNotScanned, std::memory_order_relaxed);
  }
  return reader;
}

const InvertedIndexReader::Section* InvertedIndexReader::find_section(uint16_t field_id) const {
  // The binary search is valid because open and the writer both keep sections strictly increasing
  // by field_id.
  auto it = std::lower_bound(
      sections_.begin(), sections_.end(), field_id,
      [](const Section& section, uint16_t id) { return section.field_id < id; });
  if (it == sections_.end() || it->field_id != field_id) return nullptr;
  return &*it;
}

std::optional<uint32_t> InvertedIndexReader::term_count(uint16_t field_id) const {
  const Section* section = find_section(field_id);
  if (section == nullptr) return std::nullopt;
  return section->dict.term_count();
}

Result<std::optional<TermEntry>> InvertedIndexReader::term_at(uint16_t field_id,
                                                              uint32_t i) const {
  const Section* section = find_section(field_id);
  if (section == nullptr) return std::optional<TermEntry>();
  auto entry = section->dict.term_at(i);
  if (!entry.ok()) return in_section(field_id, entry.error());
  return entry;
}

Result<std::optional<TermEntry>> InvertedIndexReader::seek_term(uint16_t field_id,
                                                                std::string_view term) const {
  const Section* section = find_section(field_id);
  if (section == nullptr) return std::optional<TermEntry>();
  auto entry = section->dict.seek_term(term);
  if (!entry.ok()) return in_section(field_id, entry.error());
  return entry;
}

Result<uint32_t> InvertedIndexReader::lower_bound(uint16_t field_id,
                                                  std::string_view bound) const {
  const Section* section = find_section(field_id);
  if (section == nullptr) return 0u;
  auto at = section->dict.lower_bound(bound);
  if (!at.ok()) return in_section(field_id, at.error());
  return at;
}

Result<std::span<const uint8_t>> InvertedIndexReader::posting_list(const Section& section,
                                                                   const TermEntry& entry) const {
  const uint64_t area = section.postings.size();
  const uint64_t begin = entry.postings_offset;
  uint64_t end = area;
  // A list ends where the next term's list begins; the last term's list runs to the end of the
  // area. For example, offsets 0, 40 and 95 in a 120-byte area give term 1 the range [40, 95) and
  // term 2 the range [95, 120).
  if (entry.ordinal + 1 < section.dict.term_count()) {
    auto next = section.dict.postings_offset_at(entry.ordinal + 1);
    if (!next.ok()) return in_section(section.field_id, next.error());
    end = *next;
  }
  // Lists are concatenated in term order, so offsets never decrease.
  if (begin > end || end > area) {
    return corrupted("section of field " + std::to_string(section.field_id) +
                     ": posting list of term " + std::to_string(entry.ordinal) +
                     " out of bounds");
  }
  return section.postings.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

Result<uint32_t> InvertedIndexReader::doc_freq(const Section& section,
                                               const TermEntry& entry) const {
  KESA_ASSIGN_OR_RETURN(auto list, posting_list(section, entry));
  auto header = read_posting_list_header(list);
  if (!header.ok()) return in_section(section.field_id, header.error());
  // A list for which no header is read counts as zero documents.
  return *header ? (*header)->doc_freq : 0u;
}

Result<std::optional<BlockPostingCursor>> InvertedIndexReader::block_postings(
    const Section& section, const TermEntry& entry) const {
  KESA_ASSIGN_OR_RETURN(auto list, posting_list(section, entry));
  auto header = read_posting_list_header(list);
  if (!header.ok()) return in_section(section.field_id, header.error());
  // A positional list yields nullopt here rather than an error, so callers must ask for the cursor
  // type that matches the field's encoding.
  if (!*header || (*header)->encoding != PostingEncoding::kBlock) {
    return std::optional<BlockPostingCursor>();
  }
  auto cursor = BlockPostingCursor::open(list);
  if (!cursor.ok()) return in_section(section.field_id, cursor.error());
  return std::optional<BlockPostingCursor>(std::move(cursor).value());
}

Result<std::optional<PositionalPostingCursor>> InvertedIndexReader::positional_postings(
    const Section& section, const TermEntry& entry) const {
  KESA_ASSIGN_OR_RETURN(auto list, posting_list(section, entry));
  auto header = read_posting_list_header(list);
  if (!header.ok()) return in_section(section.field_id, header.error());
  if (!*header || (*header)->encoding != PostingEncoding::kPositional) {
    return std::optional<PositionalPostingCursor>();
  }
  auto cursor = PositionalPostingCursor::open(list);
  if (!cursor.ok()) return in_section(section.field_id, cursor.error());
  KESA_TRY(attach_skip_index(section, list, *cursor));
  return std::optional<PositionalPostingCursor>(std::move(cursor).value());
}

Result<void> InvertedIndexReader::attach_skip_index(const Section& section,
                                                    std::span<const uint8_t> list,
                                                    PositionalPostingCursor& cursor) const {
  const uint32_t min_docs = skip_index_min_docs();
  // Skip indexes are built only for lists of at least skip_index_min_docs() documents. A setting
  // of 0 disables them, and so does a reader opened from an empty component.
  if (min_docs == 0 || cursor.doc_freq() < min_docs || !skip_indexes_) return {};
  auto index = skip_indexes_->get(list, norm_bytes(section));
  if (!index.ok()) return in_section(section.field_id, index.error());
  cursor.attach_skip_index(std::move(index).value());
  return {};
}

Result<std::optional<DocPostingCursor>> InvertedIndexReader::doc_postings(
    const Section& section, const TermEntry& entry, DocPostingsSource source) const {
  KESA_ASSIGN_OR_RETURN(auto list, posting_list(section, entry));
  auto cursor = DocPostingCursor::open(list);
  if (!cursor.ok()) return in_section(section.field_id, cursor.error());
  const uint32_t copy_min_docs = frequency_copy_min_docs();
  // The frequency copy is used only when the caller asks for it, the stored list is positional,
  // copies are enabled and the list meets the threshold. Every other case gets a cursor over the
  // stored list.
  if (source == DocPostingsSource::kFrequencyCopy && *cursor &&
      (*cursor)->positional() != nullptr && copy_min_docs != 0 &&
      (*cursor)->doc_freq() >= copy_min_docs && frequency_copies_) {
    auto copy = frequency_copies_->get(
        list.data(), [&] { return FrequencyCopy::build(list, norm_bytes(section)); });
    if (!copy.ok()) return in_section(section.field_id, copy.error());
    const std::span<const uint8_t> bytes = (*copy)->list();
    const std::span<const uint32_t> lengths = (*copy)->block_min_lengths();
    auto block = BlockPostingCursor::open(bytes, std::move(copy).value(), lengths);
    if (!block.ok()) return in_section(section.field_id, block.error());
    return std::optional<DocPostingCursor>(DocPostingCursor(std::move(block).value()));
  }
  // Positional lists read directly get the skip index as well, as in positional_postings.
  if (*cursor && (*cursor)->positional() != nullptr) {
    KESA_TRY(attach_skip_index(section, list, *(*cursor)->positional()));
  }
  return cursor;
}

Result<std::optional<InvertedIndexReader::FoundTerm>> InvertedIndexReader::find_term(
    uint16_t field_id, std::string_view term) const {
  const Section* section = find_section(field_id);
  if (section == nullptr) return std::optional<FoundTerm>();
  // seek_term repeats find_section; the section pointer found above is the one handed back with
  // the entry.
  KESA_ASSIGN_OR_RETURN(auto entry, seek_term(field_id, term));
  if (!entry) return std::optional<FoundTerm>();
  return std::optional<FoundTerm>(FoundTerm{section, *entry});
}

Result<uint32_t> InvertedIndexReader::doc_freq(uint16_t field_id, std::string_view term) const {
  KESA_ASSIGN_OR_RETURN(auto found, find_term(field_id, term));
  if (!found) return 0u;
  return doc_freq(*found->section, found->entry);
}

Result<std::optional<BlockPostingCursor>> InvertedIndexReader::block_postings(
    uint16_t field_id, std::string_view term) const {
  KESA_ASSIGN_OR_RETURN(auto found, find_term(field_id, term));
  if (!found) return std::optional<BlockPostingCursor>();
  return block_postings(*found->section, found->entry);
}

Result<std::optional<PositionalPostingCursor>> InvertedIndexReader::positional_postings(
    uint16_t field_id, std::string_view term) const {
  KESA_ASSIGN_OR_RETURN(auto found, find_term(field_id, term));
  if (!found) return std::optional<PositionalPostingCursor>();
  return positional_postings(*found->section, found->entry);
}

Result<std::optional<DocPostingCursor>> InvertedIndexReader::doc_postings(
    uint16_t field_id, std::string_view term, DocPostingsSource source) const {
  KESA_ASSIGN_OR_RETURN(auto found, find_term(field_id, term));
  if (!found) return std::optional<DocPostingCursor>();
  return doc_postings(*found->section, found->entry, source);
}

std::optional<std::span<const uint8_t>> InvertedIndexReader::norms_block(
    uint16_t field_id) const {
  const Section* section = find_section(field_id);
  if (section == nullptr) return std::nullopt;
  return section->norms;
}

int InvertedIndexReader::uniform_norm(uint16_t field_id) const {
  const Section* section = find_section(field_id);
  // Returns 0 when the field has no section or no norms, or when the reader came from an empty
  // component.
  if (section == nullptr || !section->norms || !uniform_norms_) return 0;
  // The pointer difference gives the section's index, which matches the slot order of
  // uniform_norms_.
  std::atomic<int>& cached = uniform_norms_[static_cast<size_t>(section - sections_.data())];
  int uniform = cached.load(std::memory_order_relaxed);
  // Two threads arriving first may both scan. Both compute the same value from the same bytes, so
  // the relaxed store just writes it twice. A block that fails to parse is cached as 0, so it is
  // not parsed again.
  if (uniform == kNormsNotScanned) {
    auto block = parse_norms_block(*section->norms);
    uniform = block.ok() ? uniform_norm_byte(block->norms) : 0;
    cached.store(uniform, std::memory_order_relaxed);
  }
  return uniform;
}

}  // namespace kesa
