/*
 * Stores each document's source text in LZ4-compressed blocks and reads one source back by
 * document number. DocStoreBuilder appends sources to a pending buffer and records each source's
 * block, offset and length. It compresses the buffer into a block once it reaches
 * kDocStoreBlockTarget; finish closes the last block and writes a header, a block table, a
 * document table and the block bytes. DocStoreReader::open checks only that the tables fit.
 * get_source reads the document's entry, decompresses its block or reuses the one cached under a
 * mutex, checks bounds and copies the source out.
 */
#include "kesa/segment/doc_store.h"

#include <lz4.h>

namespace kesa {

namespace {

// Header: block count and document count, 4 bytes each. Block entry: 8-byte offset, 4-byte stored
// length, 4-byte raw length. Document entry: block index, offset and length, 4 bytes each.
constexpr size_t kHeaderBytes = 8;
constexpr size_t kBlockEntryBytes = 16;
constexpr size_t kDocEntryBytes = 12;
// LZ4 expands at most 255 output bytes per input byte; a stated length beyond that cannot be
// backed by the stored bytes and is never allocated.
constexpr uint64_t kMaxLz4Expansion = 255;

Error corrupted(const std::string& what) {
  return Error::index_corrupted("document store: " + what);
}

}  // namespace

void DocStoreBuilder::append_source(std::string_view source) {
  // The block index is the number of closed blocks, which is the index the pending block will get
  // when it closes.
  doc_entries_.push_back(DocEntry{static_cast<uint32_t>(blocks_.size()),
                                  static_cast<uint32_t>(pending_.size()),
                                  static_cast<uint32_t>(source.size())});
  pending_.append(source);
  // A block is closed only after the append, so a single large source can push it past the target.
  if (pending_.size() >= kDocStoreBlockTarget) close_block();
}

void DocStoreBuilder::close_block() {
  const int raw_length = static_cast<int>(pending_.size());
  Block block;
  block.raw_length = static_cast<uint32_t>(raw_length);
  // The first 4 bytes hold the raw length. The buffer is sized to LZ4's bound and then trimmed to
  // the compressed size.
  block.stored.resize(4 + static_cast<size_t>(LZ4_compressBound(raw_length)));
  store_le<uint32_t>(block.stored.data(), block.raw_length);
  const int compressed =
      LZ4_compress_default(pending_.data(), reinterpret_cast<char*>(block.stored.data() + 4),
                           raw_length, static_cast<int>(block.stored.size() - 4));
  block.stored.resize(4 + static_cast<size_t>(compressed));
  blocks_.push_back(std::move(block));
  pending_.clear();
}

Bytes DocStoreBuilder::finish() {
  if (!pending_.empty()) close_block();
  // Block data starts after both tables: 2 blocks and 100 documents give 8 + 32 + 1200 = 1240.
  const uint64_t data_start = kHeaderBytes + kBlockEntryBytes * blocks_.size() +
                              kDocEntryBytes * doc_entries_.size();
  uint64_t data_size = 0;
  for (const Block& block : blocks_) data_size += block.stored.size();

  Bytes out;
  out.reserve(data_start + data_size);
  append_le<uint32_t>(out, static_cast<uint32_t>(blocks_.size()));
  append_le<uint32_t>(out, static_cast<uint32_t>(doc_entries_.size()));
  uint64_t offset = data_start;
  for (const Block& block : blocks_) {
    append_le<uint64_t>(out, offset);
    append_le<uint32_t>(out, static_cast<uint32_t>(block.stored.size()));
    append_le<uint32_t>(out, block.raw_length);
    offset += block.stored.size();
  }
  for (const DocEntry& entry : doc_entries_) {
    append_le<uint32_t>(out, entry.block_index);
    append_le<uint32_t>(out, entry.offset_in_block);
    append_le<uint32_t>(out, entry.source_length);
  }
  for (const Block& block : blocks_) out.insert(out.end(), block.stored.begin(), block.stored.end());

  blocks_.clear();
  doc_entries_.clear();
  return out;
}

Result<std::unique_ptr<DocStoreReader>> DocStoreReader::open(
    std::span<const uint8_t> component) {
  if (component.size() < kHeaderBytes) return corrupted("component too small for its header");
  const uint32_t block_count = load_le<uint32_t>(component.data());
  const uint32_t stored_count = load_le<uint32_t>(component.data() + 4);
  const uint64_t tables =
      kHeaderBytes + kBlockEntryBytes * uint64_t{block_count} + kDocEntryBytes * uint64_t{stored_count};
  if (tables > component.size()) {
    return corrupted("tables need " + std::to_string(tables) + " bytes, component has " +
                     std::to_string(component.size()));
  }
  return std::unique_ptr<DocStoreReader>(
      new DocStoreReader(component, block_count, stored_count));
}

Result<std::shared_ptr<const std::string>> DocStoreReader::load_block(uint32_t block_index) const {
  const uint8_t* entry = component_.data() + kHeaderBytes + kBlockEntryBytes * block_index;
  const uint64_t block_offset = load_le<uint64_t>(entry);
  const uint32_t stored_length = load_le<uint32_t>(entry + 8);
  // The offset is checked before the length is compared with what remains after it, so the
  // subtraction cannot wrap.
  if (block_offset > component_.size() || stored_length > component_.size() - block_offset ||
      stored_length < 4) {
    return corrupted("block " + std::to_string(block_index) + " lies outside the component");
  }
  const uint8_t* stored = component_.data() + block_offset;
  const uint32_t raw_length = load_le<uint32_t>(stored);
  const uint64_t compressed_length = stored_length - 4;
  // LZ4 takes int lengths, so a raw length above INT32_MAX is rejected.
  if (raw_length > compressed_length * kMaxLz4Expansion || raw_length > INT32_MAX) {
    return Error::index_corrupted("LZ4 decompression failed");
  }
  auto block = std::make_shared<std::string>(raw_length, '\0');
  const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(stored + 4), block->data(),
                                           static_cast<int>(compressed_length),
                                           static_cast<int>(raw_length));
  // A shorter result is also rejected, so the block always has exactly the stated raw length.
  if (produced < 0 || static_cast<uint32_t>(produced) != raw_length) {
    return Error::index_corrupted("LZ4 decompression failed");
  }
  return std::shared_ptr<const std::string>(std::move(block));
}

Result<std::optional<std::string>> DocStoreReader::get_source(uint32_t doc) const {
  // Document numbers past the stored count have no source: an empty optional, not an error.
  if (doc >= stored_count_) return std::optional<std::string>();
  const uint8_t* entry = component_.data() + kHeaderBytes +
                         kBlockEntryBytes * uint64_t{block_count_} + kDocEntryBytes * uint64_t{doc};
  const uint32_t block_index = load_le<uint32_t>(entry);
  const uint32_t offset_in_block = load_le<uint32_t>(entry + 4);
  const uint32_t source_length = load_le<uint32_t>(entry + 8);
  if (block_index >= block_count_) {
    return corrupted("document " + std::to_string(doc) + " names block " +
                     std::to_string(block_index) + " of " + std::to_string(block_count_));
  }

  std::shared_ptr<const std::string> block;
  {
    // The lock covers only the pointer copy; decompression runs outside it, and the shared_ptr
    // keeps a block alive for its reader even after the cache replaces it.
    std::lock_guard lock(cache_mutex_);
    if (cached_block_ && cached_index_ == block_index) block = cached_block_;
  }
  if (!block) {
    KESA_ASSIGN_OR_RETURN(block, load_block(block_index));
    std::lock_guard lock(cache_mutex_);
    cached_index_ = block_index;
    cached_block_ = block;
  }
  // The offset is tested first, so block->size() - offset_in_block cannot underflow.
  if (offset_in_block > block->size() || source_length > block->size() - offset_in_block) {
    return corrupted("document " + std::to_string(doc) + " lies outside its block");
  }
  return std::optional<std::string>(block->substr(offset_in_block, source_length));
}

}  // namespace kesa
