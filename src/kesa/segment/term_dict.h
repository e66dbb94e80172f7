// The term dictionary of one field section: term_count, the term entries (term_length, term
// bytes, postings_offset) in increasing unsigned byte order, then a table of 32-bit entry
// offsets so that any entry is reached in O(1) and lookups are binary searches over the stored
// bytes. Nothing is decoded up front: a large dictionary's first lookup samples every 16th term
// into a compact array that later lookups search first (see Samples).
//
// TermDictWriter builds the bytes; TermDictReader borrows them (the segment owns them), is
// immutable after open() and safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"

namespace kesa {

// term_length is 16 bits: longer terms are never written.
inline constexpr size_t kMaxTermBytes = 65535;

struct TermEntry {
  std::string_view term;  // borrowed from the dictionary bytes
  uint64_t postings_offset = 0;
  uint32_t ordinal = 0;  // index in term order
};

// Not thread-safe; one per field section being written.
class TermDictWriter {
 public:
  // Terms must come in strictly increasing byte order and be at most kMaxTermBytes long.
  Result<void> add(std::string_view term, uint64_t postings_offset);
  uint32_t term_count() const { return static_cast<uint32_t>(entry_offsets_.size()); }
  // The dictionary bytes. Fails when they would not fit the 32-bit offsets and lengths.
  Result<Bytes> finish() const;

 private:
  Bytes entries_;
  std::vector<uint64_t> entry_offsets_;
  std::string last_term_;
};

class TermDictReader {
 public:
  TermDictReader() = default;

  // Checks that the offset table fits the bytes; a dictionary under 4 bytes has no terms.
  static Result<TermDictReader> open(std::span<const uint8_t> dict);

  uint32_t term_count() const { return term_count_; }

  // The i-th term in byte order; nullopt when i >= term_count(). IndexCorrupted when the entry
  // runs out of the dictionary, or "term dictionary contains invalid UTF-8".
  Result<std::optional<TermEntry>> term_at(uint32_t i) const;

  // Binary search by byte order; nullopt when the term is absent.
  Result<std::optional<TermEntry>> seek_term(std::string_view term) const;

  // The ordinal of the first term at least `bound` (term_count() when every term is smaller),
  // where prefix and range scans start.
  Result<uint32_t> lower_bound(std::string_view bound) const;

  // The postings_offset of the i-th entry without checking its term bytes (i < term_count()).
  Result<uint64_t> postings_offset_at(uint32_t i) const;

  // Dictionaries with at least this many terms are sampled, every kSampleStride-th term.
  static constexpr uint32_t kMinSampledTerms = 1024;
  static constexpr uint32_t kSampleStride = 16;

 private:
  // The entry's term bytes and offset, bounds-checked but not UTF-8 checked (for probes).
  Result<TermEntry> entry(uint32_t i) const;

  // A binary search over the stored entries touches two scattered cache lines per probe (the
  // offset and the entry), about 34 for 100,000 terms, and in a real workload most of them
  // miss. The samples hold the first 8 bytes of every kSampleStride-th term as big-endian
  // integers (so integer order follows byte order) in one contiguous array: searching it first
  // leaves a range of about kSampleStride entries to probe. Built once, on the first lookup, by
  // whichever thread gets there; empty when the dictionary is small or a sampled entry is
  // corrupt (lookups then search the whole range and report the corruption).
  struct Samples {
    std::once_flag built;
    std::vector<uint64_t> keys;
  };
  // The ordinal range [lo, hi] known to hold the first term at least `bound`; all terms before
  // lo are smaller and the term at hi (when hi < term_count()) is not.
  std::pair<uint32_t, uint32_t> narrow(std::string_view bound) const;
  void build_samples(Samples& samples) const;

  const uint8_t* entries_ = nullptr;  // byte 4 of the dictionary
  size_t entries_size_ = 0;
  const uint8_t* offsets_ = nullptr;
  uint32_t term_count_ = 0;
  std::shared_ptr<Samples> samples_;  // null below kMinSampledTerms; shared by copies
};

}  // namespace kesa
