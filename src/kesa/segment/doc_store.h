// The document store component of a segment: every document's source JSON, packed into blocks of
// about 16 KiB that are compressed with LZ4 (block format, 4-byte uncompressed-length prefix).
// DocStoreBuilder collects sources while a segment is built; DocStoreReader returns one source by
// document number, decompressing one block and keeping the last block in a one-entry cache.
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

// A block is closed after the document that makes it reach this many uncompressed bytes.
inline constexpr size_t kDocStoreBlockTarget = 16384;

// Not thread-safe; one per segment being built.
class DocStoreBuilder {
 public:
  void append_source(std::string_view source);
  // Closes the last block and returns the component bytes. The builder is empty afterwards.
  Bytes finish();

  uint32_t doc_count() const { return static_cast<uint32_t>(doc_entries_.size()); }

 private:
  struct Block {
    Bytes stored;  // size prefix + LZ4 block
    uint32_t raw_length;
  };
  struct DocEntry {
    uint32_t block_index;
    uint32_t offset_in_block;
    uint32_t source_length;
  };

  void close_block();

  std::string pending_;
  std::vector<Block> blocks_;
  std::vector<DocEntry> doc_entries_;
};

// Reads sources from the component bytes, which it borrows (the segment owns them).
// Thread-safe: only the block cache is shared, under a lock held just for lookup and replacement.
class DocStoreReader {
 public:
  // Checks that the tables fit the component; IndexCorrupted otherwise.
  static Result<std::unique_ptr<DocStoreReader>> open(std::span<const uint8_t> component);

  uint32_t stored_count() const { return stored_count_; }

  // The source of document `doc`; nullopt when doc is not below stored_count().
  Result<std::optional<std::string>> get_source(uint32_t doc) const;

 private:
  DocStoreReader(std::span<const uint8_t> component, uint32_t block_count, uint32_t stored_count)
      : component_(component), block_count_(block_count), stored_count_(stored_count) {}

  Result<std::shared_ptr<const std::string>> load_block(uint32_t block_index) const;

  std::span<const uint8_t> component_;
  uint32_t block_count_;
  uint32_t stored_count_;

  mutable std::mutex cache_mutex_;
  mutable uint32_t cached_index_ = 0;
  mutable std::shared_ptr<const std::string> cached_block_;
};

}  // namespace kesa
