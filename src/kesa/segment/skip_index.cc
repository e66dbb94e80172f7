/*
 * Builds a positional list's skip index in one checked pass. It pulls up to 128 documents at a
 * time from a PositionalPostingCursor and records, for each batch, where it started, its last
 * document, its largest frequency and its smallest decoded norm length. These values are also
 * folded into list-wide maxima and minima. A process-wide atomic holds the document count below
 * which lists are walked instead of indexed. find_block and block_last_doc answer jumps over the
 * entries, which are ordered by last document.
 */
#include "kesa/segment/skip_index.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "kesa/segment/norms.h"
#include "kesa/segment/postings.h"

namespace kesa {
namespace {

// Relaxed ordering is enough here because the value guards no other memory; a reader only needs
// some recent threshold.
std::atomic<uint32_t> g_skip_index_min_docs{kDefaultSkipIndexMinDocs};

}  // namespace

uint32_t skip_index_min_docs() { return g_skip_index_min_docs.load(std::memory_order_relaxed); }

void set_skip_index_min_docs(uint32_t docs) {
  g_skip_index_min_docs.store(docs, std::memory_order_relaxed);
}

Result<PositionalSkipIndex> PositionalSkipIndex::build(std::span<const uint8_t> list,
                                                       std::span<const uint8_t> norms) {
  // The cursor's own checked reads do the decoding, so the build rejects exactly what a walk
  // of the list would.
  if (list.size() > std::numeric_limits<uint32_t>::max()) {
    return Error::index_corrupted("posting list: longer than a field section can hold");
  }
  KESA_ASSIGN_OR_RETURN(PositionalPostingCursor cursor, PositionalPostingCursor::open(list));
  PositionalSkipIndex index;
  // Reserves one entry per started block; for example, a doc_freq of 300 reserves (300 + 127) /
  // 128 = 3 entries.
  index.entries_.reserve((cursor.doc_freq() + kBlockDocs - 1) / kBlockDocs);
  index.min_length_ = std::numeric_limits<uint32_t>::max();
  uint32_t docs[kBlockDocs];
  uint32_t freqs[kBlockDocs];
  for (;;) {
    // The offset is read before the batch is consumed, so it names the batch's first record rather
    // than the one after it.
    const size_t offset = cursor.next_record_offset();
    const size_t n = cursor.next_batch(docs, freqs, kBlockDocs);
    if (n == 0) break;
    PositionalSkipEntry entry;
    entry.offset = static_cast<uint32_t>(offset);
    entry.last_doc = docs[n - 1];
    entry.min_length = std::numeric_limits<uint32_t>::max();
    for (size_t i = 0; i < n; ++i) {
      entry.max_freq = std::max(entry.max_freq, freqs[i]);
      // A document beyond the norm bytes counts as norm 0, as does every document of a field
      // without norms.
      const uint8_t norm = docs[i] < norms.size() ? norms[docs[i]] : 0;
      entry.min_length = std::min(entry.min_length, decode_norm(norm));
    }
    index.max_freq_ = std::max(index.max_freq_, entry.max_freq);
    index.min_length_ = std::min(index.min_length_, entry.min_length);
    index.entries_.push_back(entry);
    // A short run before the end means the cursor stopped on corrupt bytes.
    if (n < kBlockDocs) break;
  }
  KESA_TRY(cursor.status());
  // With no entries the UINT32_MAX sentinel would otherwise leak out of min_length().
  if (index.entries_.empty()) index.min_length_ = 0;
  return index;
}

uint32_t PositionalSkipIndex::block_last_doc(uint32_t block) const {
  return block < entries_.size() ? entries_[block].last_doc : NO_MORE_DOCS;
}

uint32_t PositionalSkipIndex::find_block(uint32_t target, uint32_t from) const {
  // Entries ascend by last_doc, so partition_point finds the first with last_doc >= target; a
  // `from` past the end is clamped, giving block_count().
  auto it = std::partition_point(
      entries_.begin() + std::min<size_t>(from, entries_.size()), entries_.end(),
      [target](const PositionalSkipEntry& entry) { return entry.last_doc < target; });
  return static_cast<uint32_t>(it - entries_.begin());
}

}  // namespace kesa
