// The fixed 4096-byte header at the start of an index file: magic, format version, block size and
// the two root pointers (each naming a directory block and its XXH3-64 checksum) with the flag
// that says which one is active. Plain values; encoding and validation are pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "kesa/core/result.h"

namespace kesa {

inline constexpr size_t kHeaderSize = 4096;
inline constexpr size_t kBlockSize = 262144;
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr std::array<uint8_t, 8> kMagic = {'K', 'E', 'S', 'A', 0, 0, 0, 1};
// Block field value of an empty root slot.
inline constexpr uint64_t kNoBlock = std::numeric_limits<uint64_t>::max();
// Blocks whose byte offset still fits a signed 64-bit file offset; larger indexes cannot exist.
inline constexpr uint64_t kMaxBlockCount =
    (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - kHeaderSize) / kBlockSize;

// Byte offset of block `block` (which must be below kMaxBlockCount).
inline constexpr uint64_t block_offset(uint64_t block) { return kHeaderSize + block * kBlockSize; }

struct RootPointer {
  bool present = false;
  uint64_t block = 0;
  uint64_t checksum = 0;

  bool operator==(const RootPointer&) const = default;
};

struct FileHeader {
  uint32_t format_version = kFormatVersion;
  uint32_t block_size = static_cast<uint32_t>(kBlockSize);
  std::array<RootPointer, 2> roots;  // slot A, slot B
  uint8_t active = 0;                // index into roots

  bool operator==(const FileHeader&) const = default;
};

// The 4096 header bytes: empty slots as all bits set with checksum 0, reserved area zero.
std::array<uint8_t, kHeaderSize> encode_header(const FileHeader& header);

// Validates magic, version, block size and active flag, in that order, with their messages.
// `bytes` must hold at least kHeaderSize bytes.
Result<FileHeader> decode_header(std::span<const uint8_t> bytes);

// XXH3-64 (seed 0) of a whole directory block.
uint64_t block_checksum(std::span<const uint8_t> block);

}  // namespace kesa
