// Posting lists of the inverted index and the cursors that read them.
//
// Two encodings exist. The block encoding (keyword-like fields) stores documents and frequencies
// in blocks of 128 postings behind a table of 8-byte skip entries (last_doc, max_freq,
// block_length), so cursors skip whole blocks with one binary search and scorers bound a block
// by its max_freq. The positional encoding (text fields) stores each document's delta, frequency
// and position deltas back to back and is read linearly.
//
// Cursors borrow the list bytes (the segment owns them), allocate nothing while iterating and are
// not thread-safe; open one cursor per thread. Bytes are untrusted: every decode is bounds-checked.
// A cursor that meets corrupt bytes while moving stops as if exhausted (returns NO_MORE_DOCS) and
// keeps an IndexCorrupted error that status() returns, so callers check status() once after
// iterating instead of after every step.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"

namespace kesa {

class PositionalSkipIndex;

enum class PostingEncoding : uint8_t {
  kPositional = 1,
  kBlock = 2,
};

// doc() of an exhausted cursor, and of an exhausted scorer. Never a valid document number
// (doc_count is a 32-bit count).
inline constexpr uint32_t NO_MORE_DOCS = 0xFFFFFFFFu;
inline constexpr uint32_t kPostingBlockSize = 128;
// block_count is 16 bits: a list holds at most 65535 blocks, that is 8,388,480 documents.
inline constexpr uint32_t kMaxPostingBlocks = 65535;
inline constexpr uint32_t kMaxBlockListDocs = kMaxPostingBlocks * kPostingBlockSize;
inline constexpr uint32_t kMaxSkipFreq = 65535;

// One posting of a block-encoded list, as the writer receives it.
struct DocFreq {
  uint32_t doc = 0;
  uint32_t freq = 0;
};

// One document of a positional list: its positions in analyzer order (freq is their number).
struct DocPositions {
  uint32_t doc = 0;
  std::span<const uint32_t> positions;
};

// Appends a block-encoded list (tag 2). Documents must be strictly increasing. Fails, appending
// nothing, when they are not or when the list would need more than kMaxPostingBlocks blocks.
Result<void> encode_block_postings(std::span<const DocFreq> postings, Bytes& out);

// Appends a positional list (tag 1). Documents must be strictly increasing; position deltas are
// taken modulo 2^32, so positions may go backwards and still decode exactly.
Result<void> encode_positional_postings(std::span<const DocPositions> docs, Bytes& out);

// Appends a positional list document by document, for writers that produce the documents one
// at a time (a merge copying lists): the same bytes encode_positional_postings writes. The
// caller passes strictly increasing documents; finish() fills in the document count, discard()
// removes the list again.
class PositionalListEncoder {
 public:
  explicit PositionalListEncoder(Bytes& out);
  void add(uint32_t doc, std::span<const uint32_t> positions);
  uint32_t doc_count() const { return count_; }
  void finish();
  void discard();

 private:
  Bytes& out_;
  size_t at_;
  uint32_t previous_doc_ = 0;
  uint32_t count_ = 0;
};

struct PostingListHeader {
  uint32_t doc_freq = 0;
  PostingEncoding encoding = PostingEncoding::kBlock;
};

// Reads and checks the header of a list: the tag, and doc_freq against the bytes that can back
// it. nullopt for a list shorter than 5 bytes, which counts as empty.
Result<std::optional<PostingListHeader>> read_posting_list_header(std::span<const uint8_t> list);

// Cursor over one block-encoded list. Starts before the first posting; next() and advance()
// never move backwards. Decodes one whole block (at most 128 postings) into fixed buffers when it
// enters it. About 1 KiB of state; no heap use.
class BlockPostingCursor {
 public:
  // The list must carry tag 2 and be at least 5 bytes long; IndexCorrupted otherwise or when
  // the skip table does not fit the bytes.
  static Result<BlockPostingCursor> open(std::span<const uint8_t> list);
  // The same over a list held in memory by `owner` (a copy derived from stored bytes), which
  // the cursor keeps alive, with each block's shortest field length when known (one per block,
  // or empty).
  static Result<BlockPostingCursor> open(std::span<const uint8_t> list,
                                         std::shared_ptr<const void> owner,
                                         std::span<const uint32_t> block_min_lengths = {});

  uint32_t doc_freq() const { return doc_freq_; }
  // The current document and its frequency; meaningful once next() or advance() returned a
  // document.
  uint32_t doc() const { return doc_; }
  uint32_t freq() const { return freq_; }

  // Moves to the next posting; returns its document or NO_MORE_DOCS.
  uint32_t next();
  // Moves to the first posting whose document is at least target and returns it (NO_MORE_DOCS
  // when none). A cursor already on a document at least target stays there.
  uint32_t advance(uint32_t target);
  // Moves over up to `capacity` postings, at most to the end of the block it enters, writing
  // each one's document and frequency; returns how many (0 at the end). The cursor is left on
  // the last of them.
  size_t next_batch(uint32_t* docs, uint32_t* freqs, size_t capacity);
  // See PositionalPostingCursor::match_batch.
  bool match_batch(const uint32_t* targets, size_t n, uint32_t* freqs, uint8_t* present);
  // Decodes block `block` (the current one or a later one; the blocks between are passed over
  // undecoded) and writes all its postings, at most kPostingBlockSize; the cursor is left on
  // its last posting. Returns 0 past the last block or on corruption (see status()).
  size_t take_block(uint32_t block, uint32_t* docs, uint32_t* freqs);

  // The skip table. Blocks are numbered 0 .. block_count()-1; the current block is the one
  // holding the current posting (block 0 before the first move).
  uint32_t block_count() const { return block_count_; }
  uint32_t current_block() const { return block_; }
  uint32_t block_last_doc() const { return block_last_doc(block_); }
  uint32_t block_max_freq() const { return block_max_freq(block_); }
  uint32_t block_last_doc(uint32_t block) const;
  uint32_t block_max_freq(uint32_t block) const;
  // Whether block_min_length() is known, and the block's shortest field length (0 past the
  // last block or when unknown).
  bool has_block_min_lengths() const { return !block_min_lengths_.empty(); }
  uint32_t block_min_length(uint32_t block) const {
    return block < block_min_lengths_.size() ? block_min_lengths_[block] : 0;
  }
  // Number of postings of a block: 128, or the remainder for the last one.
  uint32_t block_posting_count(uint32_t block) const;
  // The first block at or after `from` whose last_doc is at least target, by binary search of
  // the skip entries; block_count() when there is none. Does not move the cursor.
  uint32_t find_block(uint32_t target, uint32_t from) const;
  uint32_t find_block(uint32_t target) const { return find_block(target, block_); }
  // The largest max_freq of all blocks (a scan of the skip table).
  uint32_t max_freq() const;

  // The corruption met while moving, if any.
  Result<void> status() const;

 private:
  BlockPostingCursor() = default;

  const uint8_t* skip_entry(uint32_t block) const { return list_ + 7 + 8 * size_t{block}; }
  // Decodes block `block` (at or after the current one) and makes it current.
  bool load_block(uint32_t block);
  uint32_t finish();
  uint32_t fail(const char* what);

  const uint8_t* list_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<const void> owner_;  // the in-memory list's holder, if any
  std::span<const uint32_t> block_min_lengths_;  // held by owner_
  uint32_t doc_freq_ = 0;
  uint32_t block_count_ = 0;
  uint32_t block_ = 0;
  uint64_t block_offset_ = 0;  // start of the current block's data within the list
  bool loaded_ = false;        // block_ is decoded into docs_/freqs_
  bool ended_ = false;
  uint32_t count_ = 0;  // postings in the decoded block
  uint32_t index_ = 0;  // current posting within the decoded block
  uint32_t doc_ = 0;
  uint32_t freq_ = 0;
  std::optional<Error> error_;
  std::array<uint32_t, kPostingBlockSize> docs_{};
  std::array<uint32_t, kPostingBlockSize> freqs_{};
};

// Cursor over one positional list. Starts before the first document. Landing on a document
// checks the extent of its position bytes; positions() decodes them on first call into a buffer
// owned by the cursor and reused (it grows to the largest frequency seen, bounded by the bytes).
// With a skip index of the list attached, advance() and match_batch() jump over whole blocks of
// 128 documents instead of walking their records.
class PositionalPostingCursor {
 public:
  // The list must carry tag 1 and be at least 5 bytes long; IndexCorrupted otherwise or when
  // doc_freq cannot fit the bytes.
  static Result<PositionalPostingCursor> open(std::span<const uint8_t> list);

  uint32_t doc_freq() const { return doc_freq_; }
  uint32_t doc() const { return doc_; }
  uint32_t freq() const { return freq_; }

  uint32_t next();
  // Walks documents in order, skipping the positions of those below target undecoded. A cursor
  // already on a document at least target stays there.
  uint32_t advance(uint32_t target);
  // Moves over up to `capacity` documents, writing each one's number and frequency, and returns
  // how many it wrote (0 at the end); the cursor is left on the last of them.
  size_t next_batch(uint32_t* docs, uint32_t* freqs, size_t capacity);
  // Advances to each of n increasing targets in turn: present[i] tells whether the list holds
  // targets[i], freqs[i] its frequency then. Returns false once the list is exhausted (the
  // remaining targets are then marked absent).
  bool match_batch(const uint32_t* targets, size_t n, uint32_t* freqs, uint8_t* present);

  // The current document's positions: prefix sums of the stored deltas modulo 2^32, in stored
  // order. Valid until the cursor moves. Empty when the cursor is not on a document, or when a
  // position is not a valid 32-bit varint (the cursor then ends with a corruption status).
  std::span<const uint32_t> positions();

  Result<void> status() const;

  // The list's skip index (built from these same bytes), or null. Attach before moving.
  void attach_skip_index(std::shared_ptr<const PositionalSkipIndex> index) {
    skip_ = std::move(index);
  }
  const PositionalSkipIndex* skip_index() const { return skip_.get(); }
  // The block of the skip index holding the next record to read, and the one holding the
  // current document (0 before the first move).
  uint32_t next_block() const { return read_ / kPostingBlockSize; }
  uint32_t current_block() const { return read_ == 0 ? 0 : (read_ - 1) / kPostingBlockSize; }
  // Places the cursor just before the first record of `block`, which must be at or after
  // next_block() (an attached skip index is required; otherwise nothing moves). The cursor is
  // then on no document until it moves.
  void seek_block(uint32_t block);
  // Offset of the next record's first byte within the list (the skip index build reads it).
  size_t next_record_offset() const { return next_offset_; }

 private:
  PositionalPostingCursor() = default;

  // Ends the cursor without an error.
  uint32_t finish();

  bool land();
  // Takes over where the fast record reader stopped: `read` documents landed on, the last of
  // them `doc` with `freq` positions starting at `positions`, the next record at `next`.
  void settle(uint32_t read, uint32_t doc, uint32_t freq, const uint8_t* positions,
              const uint8_t* next);
  uint32_t fail(const char* what);

  const uint8_t* list_ = nullptr;
  size_t size_ = 0;
  size_t next_offset_ = 0;  // first byte of the next document's record
  size_t positions_offset_ = 0;
  uint32_t doc_freq_ = 0;
  uint32_t read_ = 0;  // documents landed on so far
  uint32_t doc_ = 0;
  uint32_t freq_ = 0;
  bool ended_ = false;
  bool decoded_ = false;
  std::optional<Error> error_;
  std::vector<uint32_t> positions_;
  std::shared_ptr<const PositionalSkipIndex> skip_;
};

// Documents and frequencies from either encoding, for callers that need no positions or block
// data. encoding() tells which one it reads; the underlying cursor stays reachable.
class DocPostingCursor {
 public:
  explicit DocPostingCursor(BlockPostingCursor cursor) : cursor_(std::move(cursor)) {}
  explicit DocPostingCursor(PositionalPostingCursor cursor) : cursor_(std::move(cursor)) {}

  // nullopt for a list shorter than 5 bytes; IndexCorrupted for a bad header.
  static Result<std::optional<DocPostingCursor>> open(std::span<const uint8_t> list);

  PostingEncoding encoding() const {
    return cursor_.index() == 0 ? PostingEncoding::kBlock : PostingEncoding::kPositional;
  }
  bool is_block() const { return cursor_.index() == 0; }

  uint32_t doc_freq() const {
    return is_block() ? block()->doc_freq() : positional()->doc_freq();
  }
  uint32_t doc() const { return is_block() ? block()->doc() : positional()->doc(); }
  uint32_t freq() const { return is_block() ? block()->freq() : positional()->freq(); }
  uint32_t next() { return is_block() ? block()->next() : positional()->next(); }
  uint32_t advance(uint32_t target) {
    return is_block() ? block()->advance(target) : positional()->advance(target);
  }
  // See the cursors' match_batch: which of n increasing targets the list holds.
  bool match_batch(const uint32_t* targets, size_t n, uint32_t* freqs, uint8_t* present) {
    return is_block() ? block()->match_batch(targets, n, freqs, present)
                      : positional()->match_batch(targets, n, freqs, present);
  }
  // See the cursors' next_batch: up to `capacity` documents and frequencies, 0 at the end.
  size_t next_batch(uint32_t* docs, uint32_t* freqs, size_t capacity) {
    return is_block() ? block()->next_batch(docs, freqs, capacity)
                      : positional()->next_batch(docs, freqs, capacity);
  }
  Result<void> status() const {
    return is_block() ? block()->status() : positional()->status();
  }

  // The underlying cursor; null when the other encoding is read.
  BlockPostingCursor* block() { return std::get_if<BlockPostingCursor>(&cursor_); }
  const BlockPostingCursor* block() const { return std::get_if<BlockPostingCursor>(&cursor_); }
  PositionalPostingCursor* positional() { return std::get_if<PositionalPostingCursor>(&cursor_); }
  const PositionalPostingCursor* positional() const {
    return std::get_if<PositionalPostingCursor>(&cursor_);
  }

 private:
  std::variant<BlockPostingCursor, PositionalPostingCursor> cursor_;
};

}  // namespace kesa
