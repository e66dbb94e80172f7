/*
 * Writes and reads the term dictionary layout. The writer appends each entry (u16 length, term
 * bytes, u64 postings offset) and remembers where it starts; finish() puts the count before the
 * entries and the 32-bit offset table after them. The reader keeps pointers into the borrowed
 * bytes and bounds-checks each entry only when it is read. Lookups go through lower_bound, which
 * first narrows the ordinal range with lazily built 8-byte prefix samples and then binary-searches
 * the entries. seek_term adds the exact-match check, and term_at adds the UTF-8 check.
 */
#include "kesa/segment/term_dict.h"

#include <algorithm>
#include <string>

#include "kesa/core/utf8.h"

namespace kesa {

namespace {

constexpr size_t kCountBytes = 4;
constexpr size_t kOffsetBytes = 4;
constexpr size_t kEntryFixedBytes = 2 + 8;  // term_length, postings_offset

Error corrupted(const std::string& what) {
  return Error::index_corrupted("term dictionary: " + what);
}

// The first 8 bytes of a term, zero-padded, as a big-endian integer. For terms a <= b in byte
// order, key(a) <= key(b); so key(a) < key(b) implies a < b.
uint64_t sample_key(std::string_view term) {
  // For example, "ab" gives 0x6162000000000000; a term longer than 8 bytes contributes only its
  // first 8, so distinct terms can share a key.
  uint64_t key = 0;
  const size_t n = std::min<size_t>(8, term.size());
  for (size_t i = 0; i < n; ++i) key |= uint64_t{static_cast<uint8_t>(term[i])} << (56 - 8 * i);
  return key;
}

}  // namespace

Result<void> TermDictWriter::add(std::string_view term, uint64_t postings_offset) {
  if (term.size() > kMaxTermBytes) {
    return Error::invalid_query("term of " + std::to_string(term.size()) +
                                " bytes is longer than " + std::to_string(kMaxTermBytes));
  }
  // std::string_view compares bytes as unsigned char, the dictionary's order.
  if (!entry_offsets_.empty() && !(std::string_view(last_term_) < term)) {
    return Error::invalid_query("terms must be added in strictly increasing byte order");
  }
  // The entry's start within entries_ is recorded before its bytes are appended; finish() narrows
  // it to 32 bits only after its size check.
  entry_offsets_.push_back(entries_.size());
  append_le<uint16_t>(entries_, static_cast<uint16_t>(term.size()));
  entries_.insert(entries_.end(), term.begin(), term.end());
  append_le<uint64_t>(entries_, postings_offset);
  last_term_.assign(term);
  return {};
}

Result<Bytes> TermDictWriter::finish() const {
  // Computed in 64 bits so the check cannot itself overflow; passing it means every entry offset
  // also fits in 32 bits.
  const uint64_t total =
      kCountBytes + entries_.size() + kOffsetBytes * uint64_t{entry_offsets_.size()};
  if (total > 0xFFFFFFFFu) {
    return Error::invalid_query("term dictionary of " + std::to_string(total) +
                                " bytes exceeds the 4 GiB a section can hold");
  }
  Bytes out;
  out.reserve(static_cast<size_t>(total));
  append_le<uint32_t>(out, static_cast<uint32_t>(entry_offsets_.size()));
  out.insert(out.end(), entries_.begin(), entries_.end());
  for (uint64_t offset : entry_offsets_) append_le<uint32_t>(out, static_cast<uint32_t>(offset));
  return out;
}

Result<TermDictReader> TermDictReader::open(std::span<const uint8_t> dict) {
  TermDictReader reader;
  // Fewer than 4 bytes gives an empty reader with term_count 0, not an error.
  if (dict.size() < kCountBytes) return reader;
  const uint32_t count = load_le<uint32_t>(dict.data());
  // Every entry takes at least its fixed bytes plus its offset.
  if (uint64_t{count} * (kOffsetBytes + kEntryFixedBytes) > dict.size() - kCountBytes) {
    return corrupted("term_count " + std::to_string(count) + " exceeds the dictionary bytes");
  }
  reader.term_count_ = count;
  reader.entries_ = dict.data() + kCountBytes;
  // The offset table is the last 4 * count bytes; the check above leaves at least 10 * count bytes
  // before it, so this cannot underflow.
  reader.entries_size_ = dict.size() - kCountBytes - kOffsetBytes * size_t{count};
  reader.offsets_ = reader.entries_ + reader.entries_size_;
  // Only large dictionaries get a Samples object, and it stays empty until the first narrow()
  // fills it.
  if (count >= kMinSampledTerms) reader.samples_ = std::make_shared<Samples>();
  return reader;
}

void TermDictReader::build_samples(Samples& samples) const {
  std::vector<uint64_t> keys;
  keys.reserve((size_t{term_count_} + kSampleStride - 1) / kSampleStride);
  // Samples are ordinals 0, 16, 32 and so on, so key k belongs to ordinal k * kSampleStride.
  for (uint32_t i = 0; i < term_count_; i += kSampleStride) {
    auto found = entry(i);
    if (!found.ok()) return;  // no samples: lookups probe the entries and meet the corruption
    keys.push_back(sample_key(found->term));
  }
  samples.keys = std::move(keys);
}

std::pair<uint32_t, uint32_t> TermDictReader::narrow(std::string_view bound) const {
  if (!samples_) return {0, term_count_};
  // call_once lets concurrent first lookups build the samples exactly once; copies of the reader
  // share them through the shared_ptr.
  std::call_once(samples_->built, [&] { build_samples(*samples_); });
  const std::vector<uint64_t>& keys = samples_->keys;
  if (keys.empty()) return {0, term_count_};
  const uint64_t key = sample_key(bound);
  // Samples with a smaller key are smaller terms; samples with a larger key are larger ones.
  const auto below = std::lower_bound(keys.begin(), keys.end(), key);
  // Samples rarely share a key, so the first larger one is looked for next to `below` first.
  auto above = below;
  for (int step = 0; step < 4 && above != keys.end() && *above == key; ++step) ++above;
  // After four equal keys, the rest of the run is skipped by binary search.
  if (above != keys.end() && *above == key) above = std::upper_bound(above, keys.end(), key);
  const size_t below_count = static_cast<size_t>(below - keys.begin());
  const size_t above_at = static_cast<size_t>(above - keys.begin());
  // With stride 16, a below_count of 2 means the sample at ordinal 16 is smaller than the bound,
  // so lo = 17; an above_at of 5 means the term at ordinal 80 is larger, so hi = 80.
  const uint32_t lo =
      below_count == 0 ? 0 : static_cast<uint32_t>((below_count - 1) * kSampleStride + 1);
  const uint32_t hi = above_at == keys.size() ? term_count_
                                              : static_cast<uint32_t>(above_at * kSampleStride);
  return {lo, hi};
}

Result<TermEntry> TermDictReader::entry(uint32_t i) const {
  // i must be below term_count_, which callers ensure; the two checks below keep the stored offset
  // and the term bytes inside entries_.
  const uint64_t offset = load_le<uint32_t>(offsets_ + kOffsetBytes * size_t{i});
  if (offset > entries_size_ || entries_size_ - offset < kEntryFixedBytes) {
    return corrupted("entry " + std::to_string(i) + " out of bounds");
  }
  const uint8_t* p = entries_ + offset;
  const size_t length = load_le<uint16_t>(p);
  // The subtraction cannot wrap, since the check above guarantees offset plus the fixed bytes is
  // within entries_size_.
  if (entries_size_ - offset - kEntryFixedBytes < length) {
    return corrupted("entry " + std::to_string(i) + " out of bounds");
  }
  TermEntry entry;
  entry.term = std::string_view(reinterpret_cast<const char*>(p + 2), length);
  entry.postings_offset = load_le<uint64_t>(p + 2 + length);
  entry.ordinal = i;
  return entry;
}

Result<uint64_t> TermDictReader::postings_offset_at(uint32_t i) const {
  if (i >= term_count_) return corrupted("entry " + std::to_string(i) + " out of range");
  KESA_ASSIGN_OR_RETURN(TermEntry found, entry(i));
  return found.postings_offset;
}

Result<std::optional<TermEntry>> TermDictReader::term_at(uint32_t i) const {
  if (i >= term_count_) return std::optional<TermEntry>();
  KESA_ASSIGN_OR_RETURN(TermEntry found, entry(i));
  if (!is_valid_utf8(found.term)) {
    return Error::index_corrupted("term dictionary contains invalid UTF-8");
  }
  return std::optional<TermEntry>(found);
}

Result<uint32_t> TermDictReader::lower_bound(std::string_view bound) const {
  auto [lo, hi] = narrow(bound);
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    KESA_ASSIGN_OR_RETURN(TermEntry probe, entry(mid));
    // string_view compares as unsigned bytes, the order the writer enforced.
    if (probe.term < bound) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Result<std::optional<TermEntry>> TermDictReader::seek_term(std::string_view term) const {
  KESA_ASSIGN_OR_RETURN(uint32_t at, lower_bound(term));
  if (at == term_count_) return std::optional<TermEntry>();
  KESA_ASSIGN_OR_RETURN(TermEntry found, entry(at));
  // The entry at lower_bound is the first term not smaller than `term`, so anything but an exact
  // match means the term is absent.
  if (found.term != term) return std::optional<TermEntry>();
  // The match is returned through term_at so that a found term is also UTF-8 checked.
  return term_at(at);
}

}  // namespace kesa
