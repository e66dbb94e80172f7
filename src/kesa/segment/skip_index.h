// Skip data for long positional lists, derived in memory from the stored bytes.
//
// A positional list stores each document's record back to back with nothing to jump by, so a
// cursor that wants a far document walks every record before it. For a list of at least
// skip_index_min_docs() documents one checked pass records, for every run of 128 documents (a
// "block"), where its first record starts, its last document, its largest frequency and the
// smallest field length its norms give: cursors then jump over whole blocks and scorers bound a block's BM25 score
// the way block-encoded lists allow from their stored skip entries.
//
// Indexes are built on first use and kept per list in a SkipIndexCache owned by the segment's
// inverted index reader, shared read-only by every search; beyond the cache's byte bound the
// least recently used lists are dropped (cursors holding one keep it alive). The pass checks
// every record the way a cursor does, so a corrupt list fails the build with IndexCorrupted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/segment/list_cache.h"

namespace kesa {

// Lists with fewer documents are walked; the setting is process-wide (0 turns the skip index
// off for every list, which tests use to compare results with and without it).
uint32_t skip_index_min_docs();
void set_skip_index_min_docs(uint32_t docs);
inline constexpr uint32_t kDefaultSkipIndexMinDocs = 1024;

// The byte bound of each segment's cache of skip indexes.
inline constexpr size_t kSkipIndexCacheBytes = size_t{16} << 20;

struct PositionalSkipEntry {
  uint32_t offset = 0;    // first byte of the block's first record within the list
  uint32_t last_doc = 0;  // the block's last document
  uint32_t max_freq = 0;  // its largest frequency
  uint32_t min_length = 0;  // its smallest field length decoded from the norms (0 without)
};

class PositionalSkipIndex {
 public:
  static constexpr uint32_t kBlockDocs = 128;

  // One checked pass over a positional list (header included). `norms` are the field's norm
  // bytes indexed by document (empty when the field has none; documents beyond them count as
  // 0). IndexCorrupted for anything a cursor would reject.
  static Result<PositionalSkipIndex> build(std::span<const uint8_t> list,
                                           std::span<const uint8_t> norms);

  uint32_t block_count() const { return static_cast<uint32_t>(entries_.size()); }
  const PositionalSkipEntry& entry(uint32_t block) const { return entries_[block]; }
  // The last document of the block, NO_MORE_DOCS past the last block.
  uint32_t block_last_doc(uint32_t block) const;
  // The document before the block's first (its predecessor block's last); meaningless for 0.
  uint32_t doc_before(uint32_t block) const { return entries_[block - 1].last_doc; }
  // The first block at or after `from` whose last document is at least target (block_count()
  // when none), by binary search.
  uint32_t find_block(uint32_t target, uint32_t from) const;
  // The largest frequency and smallest field length of the whole list.
  uint32_t max_freq() const { return max_freq_; }
  uint32_t min_length() const { return min_length_; }
  size_t memory_bytes() const {
    return sizeof(*this) + entries_.capacity() * sizeof(PositionalSkipEntry);
  }

 private:
  std::vector<PositionalSkipEntry> entries_;
  uint32_t max_freq_ = 0;
  uint32_t min_length_ = 0;
};

// The skip indexes of one segment's lists (see list_cache.h). Thread-safe.
class SkipIndexCache {
 public:
  explicit SkipIndexCache(size_t max_bytes = kSkipIndexCacheBytes) : cache_(max_bytes) {}

  // The list's index, built on a miss. A build error is returned and not cached.
  Result<std::shared_ptr<const PositionalSkipIndex>> get(std::span<const uint8_t> list,
                                                         std::span<const uint8_t> norms) {
    return cache_.get(list.data(), [&] { return PositionalSkipIndex::build(list, norms); });
  }
  // Bytes held by the cached indexes.
  size_t memory_bytes() const { return cache_.memory_bytes(); }

 private:
  DerivedListCache<PositionalSkipIndex> cache_;
};

}  // namespace kesa
