#include "kesa/segment/postings.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "kesa/segment/skip_index.h"

namespace kesa {

namespace {

constexpr size_t kListHeaderBytes = 5;        // doc_freq, tag
constexpr size_t kBlockListHeaderBytes = 7;   // doc_freq, tag, block_count
constexpr size_t kSkipEntryBytes = 8;

Error corrupted(const std::string& what) {
  return Error::index_corrupted("posting list: " + what);
}

// Reads one varint whose value must fit 32 bits from [p, end). False when the bytes end inside
// it or the value is wider; p is then unchanged.
inline bool read_u32(const uint8_t*& p, const uint8_t* end, uint32_t& out) {
  if (p < end && *p < 0x80) {
    out = *p++;
    return true;
  }
  uint64_t value = 0;
  const size_t used = decode_varint(p, end, value);
  if (used == 0 || value > 0xFFFFFFFFu) return false;
  p += used;
  out = static_cast<uint32_t>(value);
  return true;
}

constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t load_word(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;  // byte i in bits 8i to 8i+7 (the codecs assume a little-endian host)
}

// Moves p past `count` varints, reading no further than end; false when the bytes end first.
// A varint ends at a byte with the high bit clear, so this takes such bytes a word at a time
// from a bit mask: earlier ends are cleared one by one and the count-th gives the stop. (No
// population count: the baseline x86-64 target has no instruction for it.) Values are not
// checked here: positions() checks them when it decodes.
inline bool skip_varints(const uint8_t*& p, const uint8_t* end, uint32_t count) {
  while (count > 8 && end - p >= 8) {
    uint64_t ends = ~load_word(p) & kHighBits;
    uint32_t found = 0;
    for (; ends != 0; ends &= ends - 1) ++found;
    if (found >= count) break;
    count -= found;
    p += 8;
  }
  while (count > 0) {
    if (p == end) return false;
    count -= (*p++ & 0x80) == 0;
  }
  return true;
}

// Reads one varint of at most 32 bits from p, which must have at least 5 readable bytes; false
// (p then undefined) for a longer or wider one. Byte by byte: varints here are mostly one or two
// bytes long, which branch prediction handles better than a branch-free decode of a whole word.
inline bool read_u32_fast(const uint8_t*& p, uint32_t& out) {
  uint32_t byte = *p++;
  uint32_t value = byte & 0x7F;
  for (int shift = 7; shift < 28; shift += 7) {
    if (byte < 0x80) {
      out = value;
      return true;
    }
    byte = *p++;
    value |= (byte & 0x7F) << shift;
  }
  if (byte < 0x80) {
    out = value;
    return true;
  }
  byte = *p++;
  if (byte > 0x0F) return false;
  out = value | (byte << 28);
  return true;
}

// A positional record's document delta and frequency are read as two 8-byte words; while this
// many bytes remain, records are read without per-byte bound checks.
constexpr ptrdiff_t kRecordHeadBytes = 16;

// One positional record read on the fast path: the document, its frequency, where its positions
// start, and p moved past them. False, with nothing consumed, for anything irregular (too few
// bytes left, a bad varint, documents not increasing): the checked path then reads the record
// and reports what is wrong.
inline bool read_record_fast(const uint8_t*& p, const uint8_t* end, uint32_t previous_doc,
                             bool first, uint32_t& doc, uint32_t& freq,
                             const uint8_t*& positions) {
  if (end - p < kRecordHeadBytes) return false;
  uint32_t delta = 0;
  const uint8_t* q = p;
  if (!read_u32_fast(q, delta) || !read_u32_fast(q, freq)) return false;
  if (delta == 0 && !first) return false;
  const uint64_t next = uint64_t{previous_doc} + delta;
  if (next >= NO_MORE_DOCS || freq > static_cast<size_t>(end - q)) return false;
  positions = q;
  if (!skip_varints(q, end, freq)) return false;
  doc = static_cast<uint32_t>(next);
  p = q;
  return true;
}

uint64_t ceil_blocks(uint64_t doc_freq) {
  return (doc_freq + kPostingBlockSize - 1) / kPostingBlockSize;
}

Result<void> check_increasing(uint64_t previous, uint32_t doc, bool first) {
  if (!first && doc <= previous) {
    return Error::invalid_query("posting list documents must be strictly increasing: " +
                                std::to_string(doc) + " after " + std::to_string(previous));
  }
  if (doc == NO_MORE_DOCS) {
    return Error::invalid_query("document number " + std::to_string(doc) + " out of range");
  }
  return {};
}

}  // namespace

Result<void> encode_block_postings(std::span<const DocFreq> postings, Bytes& out) {
  const uint64_t n = postings.size();
  const uint64_t block_count = ceil_blocks(n);
  if (block_count > kMaxPostingBlocks) {
    return Error::invalid_query("posting list of " + std::to_string(n) +
                                " documents exceeds the " + std::to_string(kMaxBlockListDocs) +
                                " a list can hold");
  }
  for (size_t i = 0; i < postings.size(); ++i) {
    KESA_TRY(check_increasing(i == 0 ? 0 : postings[i - 1].doc, postings[i].doc, i == 0));
  }

  Bytes data;
  data.reserve(postings.size() * 3);
  const size_t at = out.size();
  append_le<uint32_t>(out, static_cast<uint32_t>(n));
  out.push_back(static_cast<uint8_t>(PostingEncoding::kBlock));
  append_le<uint16_t>(out, static_cast<uint16_t>(block_count));
  out.resize(at + kBlockListHeaderBytes + kSkipEntryBytes * block_count);

  uint32_t previous = 0;
  for (uint64_t block = 0; block < block_count; ++block) {
    const size_t begin = static_cast<size_t>(block * kPostingBlockSize);
    const size_t end = std::min(postings.size(), begin + kPostingBlockSize);
    const size_t data_start = data.size();
    uint32_t max_freq = 0;
    for (size_t i = begin; i < end; ++i) {
      append_varint(data, postings[i].doc - previous);
      append_varint(data, postings[i].freq);
      previous = postings[i].doc;
      max_freq = std::max(max_freq, postings[i].freq);
    }
    uint8_t* entry = out.data() + at + kBlockListHeaderBytes + kSkipEntryBytes * block;
    store_le<uint32_t>(entry, previous);
    store_le<uint16_t>(entry + 4, static_cast<uint16_t>(std::min(max_freq, kMaxSkipFreq)));
    // At most 128 x (5 + 5) bytes, so the length fits 16 bits.
    store_le<uint16_t>(entry + 6, static_cast<uint16_t>(data.size() - data_start));
  }
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

Result<void> encode_positional_postings(std::span<const DocPositions> docs, Bytes& out) {
  for (size_t i = 0; i < docs.size(); ++i) {
    KESA_TRY(check_increasing(i == 0 ? 0 : docs[i - 1].doc, docs[i].doc, i == 0));
    if (docs[i].positions.size() > 0xFFFFFFFFu) {
      return Error::invalid_query("too many positions in one document");
    }
  }
  PositionalListEncoder encoder(out);
  for (const DocPositions& doc : docs) encoder.add(doc.doc, doc.positions);
  encoder.finish();
  return {};
}

PositionalListEncoder::PositionalListEncoder(Bytes& out) : out_(out), at_(out.size()) {
  append_le<uint32_t>(out, 0);
  out.push_back(static_cast<uint8_t>(PostingEncoding::kPositional));
}

void PositionalListEncoder::add(uint32_t doc, std::span<const uint32_t> positions) {
  append_varint(out_, doc - previous_doc_);
  previous_doc_ = doc;
  append_varint(out_, positions.size());
  uint32_t previous = 0;
  for (uint32_t position : positions) {
    append_varint(out_, static_cast<uint32_t>(position - previous));  // modulo 2^32
    previous = position;
  }
  ++count_;
}

void PositionalListEncoder::finish() { store_le<uint32_t>(out_.data() + at_, count_); }

void PositionalListEncoder::discard() { out_.resize(at_); }

Result<std::optional<PostingListHeader>> read_posting_list_header(std::span<const uint8_t> list) {
  if (list.size() < kListHeaderBytes) return std::optional<PostingListHeader>();
  PostingListHeader header;
  header.doc_freq = load_le<uint32_t>(list.data());
  const uint8_t tag = list[4];
  if (tag == static_cast<uint8_t>(PostingEncoding::kBlock)) {
    header.encoding = PostingEncoding::kBlock;
    if (list.size() < kBlockListHeaderBytes) return corrupted("block count truncated");
    const uint64_t block_count = load_le<uint16_t>(list.data() + 5);
    if (block_count != ceil_blocks(header.doc_freq)) {
      return corrupted("block count " + std::to_string(block_count) + " does not match " +
                       std::to_string(header.doc_freq) + " documents");
    }
    if (kBlockListHeaderBytes + kSkipEntryBytes * block_count > list.size()) {
      return corrupted("skip entries run past the end of the list");
    }
  } else if (tag == static_cast<uint8_t>(PostingEncoding::kPositional)) {
    header.encoding = PostingEncoding::kPositional;
    // Every document takes at least two bytes (delta and frequency).
    if (uint64_t{header.doc_freq} * 2 > list.size() - kListHeaderBytes) {
      return corrupted("doc_freq " + std::to_string(header.doc_freq) + " exceeds the list bytes");
    }
  } else {
    return corrupted("unknown encoding tag " + std::to_string(tag));
  }
  return std::optional<PostingListHeader>(header);
}

// ---------------------------------------------------------------------------------------------
// BlockPostingCursor

Result<BlockPostingCursor> BlockPostingCursor::open(std::span<const uint8_t> list) {
  KESA_ASSIGN_OR_RETURN(auto header, read_posting_list_header(list));
  if (!header) return corrupted("list shorter than its header");
  if (header->encoding != PostingEncoding::kBlock) return corrupted("not a block-encoded list");
  BlockPostingCursor cursor;
  cursor.list_ = list.data();
  cursor.size_ = list.size();
  cursor.doc_freq_ = header->doc_freq;
  cursor.block_count_ = load_le<uint16_t>(list.data() + 5);
  cursor.block_offset_ = kBlockListHeaderBytes + kSkipEntryBytes * cursor.block_count_;
  cursor.ended_ = cursor.block_count_ == 0;
  if (cursor.ended_) cursor.doc_ = NO_MORE_DOCS;
  return cursor;
}

Result<BlockPostingCursor> BlockPostingCursor::open(std::span<const uint8_t> list,
                                                    std::shared_ptr<const void> owner,
                                                    std::span<const uint32_t> block_min_lengths) {
  KESA_ASSIGN_OR_RETURN(BlockPostingCursor cursor, open(list));
  cursor.owner_ = std::move(owner);
  if (block_min_lengths.size() == cursor.block_count_) {
    cursor.block_min_lengths_ = block_min_lengths;
  }
  return cursor;
}

uint32_t BlockPostingCursor::block_last_doc(uint32_t block) const {
  return block < block_count_ ? load_le<uint32_t>(skip_entry(block)) : NO_MORE_DOCS;
}

uint32_t BlockPostingCursor::block_max_freq(uint32_t block) const {
  return block < block_count_ ? load_le<uint16_t>(skip_entry(block) + 4) : 0;
}

uint32_t BlockPostingCursor::block_posting_count(uint32_t block) const {
  if (block >= block_count_) return 0;
  return block + 1 < block_count_ ? kPostingBlockSize
                                  : doc_freq_ - kPostingBlockSize * (block_count_ - 1);
}

uint32_t BlockPostingCursor::find_block(uint32_t target, uint32_t from) const {
  uint32_t lo = from;
  uint32_t hi = block_count_;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (block_last_doc(mid) < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

uint32_t BlockPostingCursor::max_freq() const {
  uint32_t best = 0;
  for (uint32_t block = 0; block < block_count_; ++block) {
    best = std::max(best, block_max_freq(block));
  }
  return best;
}

Result<void> BlockPostingCursor::status() const {
  if (error_) return *error_;
  return {};
}

uint32_t BlockPostingCursor::finish() {
  ended_ = true;
  doc_ = NO_MORE_DOCS;
  freq_ = 0;
  return NO_MORE_DOCS;
}

uint32_t BlockPostingCursor::fail(const char* what) {
  error_ = corrupted(std::string(what) + " in block " + std::to_string(block_));
  return finish();
}

bool BlockPostingCursor::load_block(uint32_t block) {
  // Blocks are only entered forwards, so the data offset is the current block's plus the
  // lengths of the blocks skipped over.
  for (uint32_t b = block_; b < block; ++b) block_offset_ += load_le<uint16_t>(skip_entry(b) + 6);
  block_ = block;
  loaded_ = false;
  const uint64_t length = load_le<uint16_t>(skip_entry(block) + 6);
  if (block_offset_ > size_ || length > size_ - block_offset_) {
    fail("block data runs past the end of the list");
    return false;
  }
  const uint8_t* p = list_ + block_offset_;
  const uint8_t* const end = p + length;
  const uint32_t count = block_posting_count(block);
  uint64_t doc = block == 0 ? 0 : block_last_doc(block - 1);
  // Checks are folded over the block: a zero delta anywhere (the list's first document alone
  // may be 0) and a document past the range are found after the loop, since deltas only add.
  uint32_t zero_deltas = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t delta = 0;
    uint32_t freq = 0;
    // Two varints take at most 10 bytes: while that many remain, no byte needs a bound check.
    const bool read = end - p >= 10 ? read_u32_fast(p, delta) && read_u32_fast(p, freq)
                                    : read_u32(p, end, delta) && read_u32(p, end, freq);
    if (!read) {
      fail("truncated or invalid varint");
      return false;
    }
    zero_deltas += delta == 0;
    doc += delta;
    docs_[i] = static_cast<uint32_t>(doc);
    freqs_[i] = freq;
  }
  const uint32_t first_delta = count == 0 ? 1 : (block == 0 ? docs_[0] : 1);
  if (zero_deltas > (first_delta == 0 ? 1u : 0u)) {
    fail("documents not increasing");
    return false;
  }
  if (doc >= NO_MORE_DOCS) {
    fail("document number out of range");
    return false;
  }
  if (p != end) {
    fail("block length does not match its postings");
    return false;
  }
  if (doc != block_last_doc(block)) {
    fail("last document does not match the skip entry");
    return false;
  }
  count_ = count;
  index_ = 0;
  loaded_ = true;
  return true;
}

uint32_t BlockPostingCursor::next() {
  if (ended_) return NO_MORE_DOCS;
  if (!loaded_) {
    if (!load_block(block_)) return NO_MORE_DOCS;
  } else if (++index_ == count_) {
    if (block_ + 1 >= block_count_) return finish();
    if (!load_block(block_ + 1)) return NO_MORE_DOCS;
  }
  doc_ = docs_[index_];
  freq_ = freqs_[index_];
  return doc_;
}

bool BlockPostingCursor::match_batch(const uint32_t* targets, size_t n, uint32_t* freqs,
                                     uint8_t* present) {
  size_t i = 0;
  while (i < n) {
    if (advance(targets[i]) == NO_MORE_DOCS) {
      std::fill(present + i, present + n, uint8_t{0});
      return false;
    }
    // The targets that fall inside the decoded block are matched by one forward scan of it.
    const uint32_t last = docs_[count_ - 1];
    uint32_t k = index_;
    for (; i < n && targets[i] <= last; ++i) {
      while (docs_[k] < targets[i]) ++k;
      present[i] = docs_[k] == targets[i];
      freqs[i] = freqs_[k];
    }
    index_ = k;
    doc_ = docs_[k];
    freq_ = freqs_[k];
  }
  return true;
}

size_t BlockPostingCursor::take_block(uint32_t block, uint32_t* docs, uint32_t* freqs) {
  if (ended_ || block >= block_count_ || block < block_) return 0;
  if (!loaded_ || block != block_) {
    if (!load_block(block)) return 0;
  }
  if (count_ == 0) return 0;
  std::memcpy(docs, docs_.data(), count_ * sizeof(uint32_t));
  std::memcpy(freqs, freqs_.data(), count_ * sizeof(uint32_t));
  index_ = count_ - 1;
  doc_ = docs_[index_];
  freq_ = freqs_[index_];
  return count_;
}

size_t BlockPostingCursor::next_batch(uint32_t* docs, uint32_t* freqs, size_t capacity) {
  if (capacity == 0 || next() == NO_MORE_DOCS) return 0;
  // The rest of the decoded block from the posting next() moved to.
  const size_t n = std::min<size_t>(capacity, count_ - index_);
  std::memcpy(docs, docs_.data() + index_, n * sizeof(uint32_t));
  std::memcpy(freqs, freqs_.data() + index_, n * sizeof(uint32_t));
  index_ += static_cast<uint32_t>(n - 1);
  doc_ = docs_[index_];
  freq_ = freqs_[index_];
  return n;
}

uint32_t BlockPostingCursor::advance(uint32_t target) {
  if (ended_) return NO_MORE_DOCS;
  if (loaded_ && doc_ >= target) return doc_;
  if (!loaded_ || target > block_last_doc(block_)) {
    const uint32_t block = find_block(target);
    if (block >= block_count_) return finish();
    if (!loaded_ || block != block_) {
      if (!load_block(block)) return NO_MORE_DOCS;
    }
  }
  // The decoded block's last document equals its last_doc, which is at least target.
  while (docs_[index_] < target) ++index_;
  doc_ = docs_[index_];
  freq_ = freqs_[index_];
  return doc_;
}

// ---------------------------------------------------------------------------------------------
// PositionalPostingCursor

Result<PositionalPostingCursor> PositionalPostingCursor::open(std::span<const uint8_t> list) {
  KESA_ASSIGN_OR_RETURN(auto header, read_posting_list_header(list));
  if (!header) return corrupted("list shorter than its header");
  if (header->encoding != PostingEncoding::kPositional) {
    return corrupted("not a positional list");
  }
  PositionalPostingCursor cursor;
  cursor.list_ = list.data();
  cursor.size_ = list.size();
  cursor.doc_freq_ = header->doc_freq;
  cursor.next_offset_ = kListHeaderBytes;
  cursor.ended_ = cursor.doc_freq_ == 0;
  if (cursor.ended_) cursor.doc_ = NO_MORE_DOCS;
  return cursor;
}

Result<void> PositionalPostingCursor::status() const {
  if (error_) return *error_;
  return {};
}

uint32_t PositionalPostingCursor::fail(const char* what) {
  error_ = corrupted(std::string(what) + " at document " + std::to_string(read_));
  ended_ = true;
  doc_ = NO_MORE_DOCS;
  freq_ = 0;
  return NO_MORE_DOCS;
}

bool PositionalPostingCursor::land() {
  if (read_ == doc_freq_) {
    ended_ = true;
    doc_ = NO_MORE_DOCS;
    freq_ = 0;
    return false;
  }
  const uint8_t* p = list_ + next_offset_;
  const uint8_t* const end = list_ + size_;
  uint32_t delta = 0;
  uint32_t freq = 0;
  if (!read_u32(p, end, delta) || !read_u32(p, end, freq)) {
    fail("truncated or invalid varint");
    return false;
  }
  if (delta == 0 && read_ != 0) {
    fail("documents not increasing");
    return false;
  }
  const uint64_t doc = (read_ == 0 ? 0 : uint64_t{doc_}) + delta;
  if (doc >= NO_MORE_DOCS) {
    fail("document number out of range");
    return false;
  }
  // Every position takes at least one byte; this also bounds the positions buffer.
  if (freq > static_cast<size_t>(end - p)) {
    fail("frequency exceeds the list bytes");
    return false;
  }
  positions_offset_ = static_cast<size_t>(p - list_);
  // Find where the next document's record starts, so that the positions need not be decoded
  // unless asked for.
  if (!skip_varints(p, end, freq)) {
    fail("truncated or invalid position");
    return false;
  }
  next_offset_ = static_cast<size_t>(p - list_);
  ++read_;
  doc_ = static_cast<uint32_t>(doc);
  freq_ = freq;
  decoded_ = false;
  return true;
}

size_t PositionalPostingCursor::next_batch(uint32_t* docs, uint32_t* freqs, size_t capacity) {
  if (ended_ || capacity == 0) return 0;
  if (read_ == doc_freq_) {
    land();  // ends the cursor
    return 0;
  }
  // Stops on the last document rather than moving past it, so the cursor stays on it.
  size_t n = 0;
  const uint8_t* const end = list_ + size_;
  while (n < capacity && read_ < doc_freq_) {
    const uint8_t* p = list_ + next_offset_;
    const uint8_t* positions = nullptr;
    uint32_t read = read_;
    uint32_t doc = doc_;
    uint32_t freq = 0;
    const size_t start = n;
    while (n < capacity && read < doc_freq_ &&
           read_record_fast(p, end, doc, read == 0, doc, freq, positions)) {
      docs[n] = doc;
      freqs[n] = freq;
      ++n;
      ++read;
    }
    if (n > start) {
      settle(read, doc, freq, positions, p);
    }
    // The checked path takes the record the fast path declined (near the end of the bytes, or
    // one that is corrupt and ends the cursor).
    if (n < capacity && read_ < doc_freq_) {
      if (!land()) break;
      docs[n] = doc_;
      freqs[n] = freq_;
      ++n;
    }
  }
  return n;
}

void PositionalPostingCursor::settle(uint32_t read, uint32_t doc, uint32_t freq,
                                     const uint8_t* positions, const uint8_t* next) {
  read_ = read;
  doc_ = doc;
  freq_ = freq;
  positions_offset_ = static_cast<size_t>(positions - list_);
  next_offset_ = static_cast<size_t>(next - list_);
  decoded_ = false;
}

uint32_t PositionalPostingCursor::next() {
  if (ended_) return NO_MORE_DOCS;
  if (read_ < doc_freq_) {
    const uint8_t* p = list_ + next_offset_;
    const uint8_t* positions = nullptr;
    uint32_t doc = 0;
    uint32_t freq = 0;
    if (read_record_fast(p, list_ + size_, doc_, read_ == 0, doc, freq, positions)) {
      settle(read_ + 1, doc, freq, positions, p);
      return doc_;
    }
  }
  if (!land()) return NO_MORE_DOCS;
  return doc_;
}

uint32_t PositionalPostingCursor::finish() {
  ended_ = true;
  doc_ = NO_MORE_DOCS;
  freq_ = 0;
  return NO_MORE_DOCS;
}

void PositionalPostingCursor::seek_block(uint32_t block) {
  if (!skip_ || ended_ || block < next_block()) return;
  if (block >= skip_->block_count()) {
    finish();
    return;
  }
  if (block == next_block()) return;
  // The state a walk would have after landing on the last document of the previous block,
  // except the positions, which no caller can ask for before the cursor moves again.
  read_ = block * kPostingBlockSize;
  doc_ = skip_->doc_before(block);
  freq_ = 0;
  next_offset_ = skip_->entry(block).offset;
  positions_offset_ = next_offset_;
  decoded_ = false;
}

uint32_t PositionalPostingCursor::advance(uint32_t target) {
  if (ended_) return NO_MORE_DOCS;
  if (read_ != 0 && doc_ >= target) return doc_;
  if (skip_ && read_ < doc_freq_) {
    // Jump to the block holding target when it lies beyond the block of the next record.
    const uint32_t from = next_block();
    if (skip_->entry(from).last_doc < target) {
      const uint32_t block = skip_->find_block(target, from + 1);
      if (block >= skip_->block_count()) return finish();
      seek_block(block);
    }
  }
  const uint8_t* const end = list_ + size_;
  const uint8_t* p = list_ + next_offset_;
  const uint8_t* positions = nullptr;
  uint32_t read = read_;
  uint32_t doc = doc_;
  uint32_t freq = 0;
  bool moved = false;
  while (read < doc_freq_ && read_record_fast(p, end, doc, read == 0, doc, freq, positions)) {
    ++read;
    moved = true;
    if (doc >= target) break;
  }
  if (moved) {
    settle(read, doc, freq, positions, p);
    if (doc_ >= target) return doc_;
  }
  do {
    if (!land()) return NO_MORE_DOCS;
  } while (doc_ < target);
  return doc_;
}

bool PositionalPostingCursor::match_batch(const uint32_t* targets, size_t n, uint32_t* freqs,
                                          uint8_t* present) {
  // The walk keeps the cursor's state in locals across all targets and writes it back once; a
  // record the fast reader declines (the list's last bytes, or corruption) goes through
  // advance(), which reads it checked.
  const uint8_t* const end = list_ + size_;
  size_t i = 0;
  while (i < n && !ended_) {
    const uint8_t* p = list_ + next_offset_;
    const uint8_t* positions = list_ + positions_offset_;
    uint32_t read = read_;
    uint32_t doc = doc_;
    uint32_t freq = freq_;
    bool declined = false;
    for (; i < n; ++i) {
      const uint32_t target = targets[i];
      if (skip_ != nullptr && read < doc_freq_ && (read == 0 || doc < target)) {
        const uint32_t from = read / kPostingBlockSize;
        if (skip_->entry(from).last_doc < target) {
          const uint32_t block = skip_->find_block(target, from + 1);
          if (block >= skip_->block_count()) {
            // No document at or after target: the rest are absent.
            std::fill(present + i, present + n, uint8_t{0});
            finish();
            return false;
          }
          read = block * kPostingBlockSize;
          doc = skip_->doc_before(block);
          p = list_ + skip_->entry(block).offset;
        }
      }
      while (read == 0 || doc < target) {
        if (read == doc_freq_ ||
            !read_record_fast(p, end, doc, read == 0, doc, freq, positions)) {
          declined = true;
          break;
        }
        ++read;
      }
      if (declined) break;
      present[i] = doc == target;
      freqs[i] = freq;
    }
    if (read != read_) {
      settle(read, doc, freq, positions, p);
    }
    if (!declined) return true;
    // targets[i] is not reached yet: the checked path moves on to it (or ends the cursor).
    const uint32_t reached = advance(targets[i]);
    if (reached == NO_MORE_DOCS) break;
    present[i] = reached == targets[i];
    freqs[i] = freq_;
    ++i;
  }
  if (i < n) {
    std::fill(present + i, present + n, uint8_t{0});
    return false;
  }
  return !ended_;
}

std::span<const uint32_t> PositionalPostingCursor::positions() {
  if (ended_ || read_ == 0) return {};
  if (!decoded_) {
    // land() checked that freq_ is bounded by the list's bytes, so this cannot over-allocate.
    positions_.resize(freq_);
    const uint8_t* p = list_ + positions_offset_;
    const uint8_t* const end = list_ + size_;
    uint32_t position = 0;
    for (uint32_t i = 0; i < freq_; ++i) {
      uint32_t delta = 0;
      if (!read_u32(p, end, delta)) {
        fail("invalid position");
        return {};
      }
      position += delta;  // modulo 2^32
      positions_[i] = position;
    }
    decoded_ = true;
  }
  return {positions_.data(), freq_};
}

// ---------------------------------------------------------------------------------------------
// DocPostingCursor

Result<std::optional<DocPostingCursor>> DocPostingCursor::open(std::span<const uint8_t> list) {
  KESA_ASSIGN_OR_RETURN(auto header, read_posting_list_header(list));
  if (!header) return std::optional<DocPostingCursor>();
  if (header->encoding == PostingEncoding::kBlock) {
    KESA_ASSIGN_OR_RETURN(auto cursor, BlockPostingCursor::open(list));
    return std::optional<DocPostingCursor>(DocPostingCursor(std::move(cursor)));
  }
  KESA_ASSIGN_OR_RETURN(auto cursor, PositionalPostingCursor::open(list));
  return std::optional<DocPostingCursor>(DocPostingCursor(std::move(cursor)));
}

}  // namespace kesa
