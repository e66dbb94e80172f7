// The inverted index component of a segment: section_count, then one section per field with
// indexed terms, in increasing field_id order. A section holds the field's term dictionary, its
// postings area (the posting lists of all its terms in term order) and optionally the field's
// norms block, which this component carries as opaque bytes.
//
// InvertedIndexWriter encodes the component from what the segment builder collected.
// InvertedIndexReader walks the sections once at open() (bounds-checked; cost proportional to the
// number of sections) and then answers term and posting lookups in place over the borrowed
// component bytes; it is immutable after open() and safe to share between threads (cursors are
// not: each search thread opens its own). The one thing it adds later is the skip index of a
// long positional list, built when a cursor over the list is first opened and kept in a
// thread-safe, bounded cache (see skip_index.h), and the frequency copy of such a list for
// callers that need no positions (see frequency_copy.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/segment/frequency_copy.h"
#include "kesa/segment/postings.h"
#include "kesa/segment/skip_index.h"
#include "kesa/segment/term_dict.h"

namespace kesa {

// One term of a field and its postings, as the builder hands them over. Only the list that
// matches the field's encoding is read.
struct TermPostings {
  std::string_view term;
  std::span<const DocFreq> docs;                  // block-encoded fields
  std::span<const DocPositions> positional_docs;  // positional fields
};

// Not thread-safe; one per segment being built.
class InvertedIndexWriter {
 public:
  // Encodes one field section. field_id must exceed that of every earlier section. Terms may
  // come in any order and must be unique; terms longer than kMaxTermBytes and terms without
  // postings are left out, and a field left with no terms gets no section. Fails, adding
  // nothing, when a posting list would exceed kMaxPostingBlocks blocks, documents are not
  // increasing, or the section would exceed the format's 32-bit lengths.
  Result<void> add_field(uint16_t field_id, bool positional, std::span<const TermPostings> terms,
                         std::optional<std::span<const uint8_t>> norms = std::nullopt);

  // Encodes a section whose terms are already in the dictionary writer (in byte order, each with
  // its offset into `postings`) and whose lists are already encoded: what add_field writes for
  // the same terms, for writers that produce terms in order (a merge). Same checks; a
  // dictionary without terms adds nothing.
  Result<void> add_encoded_field(uint16_t field_id, const TermDictWriter& dict,
                                 std::span<const uint8_t> postings,
                                 std::optional<std::span<const uint8_t>> norms);

  uint16_t section_count() const { return section_count_; }
  // The component bytes.
  Bytes finish() const;

 private:
  Result<void> check_field_order(uint16_t field_id) const;

  Bytes sections_;
  uint16_t section_count_ = 0;
  std::optional<uint16_t> last_field_id_;
};

// Where doc_postings reads a long positional list: the stored bytes (what checking every stored
// list needs), or its frequency copy, built on first use (what scoring wants).
enum class DocPostingsSource : uint8_t { kStored, kFrequencyCopy };

class InvertedIndexReader {
 public:
  struct Section {
    uint16_t field_id = 0;
    TermDictReader dict;
    std::span<const uint8_t> postings;
    std::optional<std::span<const uint8_t>> norms;
  };

  // Walks the sections; IndexCorrupted when one runs past the component, field ids are not
  // increasing, a has_norms byte is not 0 or 1, bytes trail the last section, or a dictionary's
  // offset table does not fit it. An empty component (0 bytes) has no sections.
  static Result<InvertedIndexReader> open(std::span<const uint8_t> component);

  const std::vector<Section>& sections() const { return sections_; }
  // The section of a field, or null when the field has none.
  const Section* find_section(uint16_t field_id) const;

  // The operations on one field; absent (nullopt, 0) when the field has no section or the term
  // is not in it. Errors are IndexCorrupted.
  std::optional<uint32_t> term_count(uint16_t field_id) const;
  Result<std::optional<TermEntry>> term_at(uint16_t field_id, uint32_t i) const;
  Result<std::optional<TermEntry>> seek_term(uint16_t field_id, std::string_view term) const;
  // The ordinal of the first term at least `bound` (0 when the field has no section).
  Result<uint32_t> lower_bound(uint16_t field_id, std::string_view bound) const;
  Result<uint32_t> doc_freq(uint16_t field_id, std::string_view term) const;
  Result<std::optional<BlockPostingCursor>> block_postings(uint16_t field_id,
                                                           std::string_view term) const;
  Result<std::optional<PositionalPostingCursor>> positional_postings(uint16_t field_id,
                                                                     std::string_view term) const;
  Result<std::optional<DocPostingCursor>> doc_postings(
      uint16_t field_id, std::string_view term,
      DocPostingsSource source = DocPostingsSource::kStored) const;
  std::optional<std::span<const uint8_t>> norms_block(uint16_t field_id) const;
  // Bytes held by the skip indexes of this segment's long positional lists.
  size_t skip_index_bytes() const { return skip_indexes_ ? skip_indexes_->memory_bytes() : 0; }
  // Bytes held by the frequency copies of this segment's long positional lists.
  size_t frequency_copy_bytes() const {
    return frequency_copies_ ? frequency_copies_->memory_bytes() : 0;
  }
  // uniform_norm_byte of the field's norms (0 without a norms block), scanned once per section
  // and then remembered; any thread may ask.
  int uniform_norm(uint16_t field_id) const;

  // The same for an entry already found by term_at or seek_term on that section, so that
  // term scans do not search again. A term's list runs from its postings_offset to the next
  // term's (the end of the area for the last term); offsets that decrease or leave the area are
  // IndexCorrupted.
  Result<std::span<const uint8_t>> posting_list(const Section& section,
                                                const TermEntry& entry) const;
  Result<uint32_t> doc_freq(const Section& section, const TermEntry& entry) const;
  Result<std::optional<BlockPostingCursor>> block_postings(const Section& section,
                                                           const TermEntry& entry) const;
  Result<std::optional<PositionalPostingCursor>> positional_postings(
      const Section& section, const TermEntry& entry) const;
  Result<std::optional<DocPostingCursor>> doc_postings(
      const Section& section, const TermEntry& entry,
      DocPostingsSource source = DocPostingsSource::kStored) const;

 private:
  struct FoundTerm {
    const Section* section;
    TermEntry entry;
  };
  Result<std::optional<FoundTerm>> find_term(uint16_t field_id, std::string_view term) const;
  // Attaches the list's skip index (built on first use) when the list is long enough.
  Result<void> attach_skip_index(const Section& section, std::span<const uint8_t> list,
                                 PositionalPostingCursor& cursor) const;

  std::vector<Section> sections_;
  // Per section: its uniform_norm, or kNormsNotScanned. Racing first scans store the same value.
  static constexpr int kNormsNotScanned = -2;
  std::unique_ptr<std::atomic<int>[]> uniform_norms_;
  std::unique_ptr<SkipIndexCache> skip_indexes_;
  std::unique_ptr<FrequencyCopyCache> frequency_copies_;
};

}  // namespace kesa
