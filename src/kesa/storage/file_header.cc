/*
 * Converts a FileHeader to and from its fixed-size on-disk form, and hashes directory blocks. The
 * layout is the magic at bytes 0–7, the format version at 8, the block size at 12, two 16-byte
 * root slots at 16 and 32 (block, then checksum), the active flag at 48, and zeros after that.
 * Decoding checks each field as soon as it is read, so the first bad field decides the error.
 */
#include "kesa/storage/file_header.h"

#include <xxhash.h>

#include <algorithm>
#include <string>

#include "kesa/core/byte_reader.h"
#include "kesa/core/codec.h"

namespace kesa {

std::array<uint8_t, kHeaderSize> encode_header(const FileHeader& header) {
  std::array<uint8_t, kHeaderSize> out{};
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  store_le<uint32_t>(out.data() + 8, header.format_version);
  store_le<uint32_t>(out.data() + 12, header.block_size);
  for (size_t slot = 0; slot < 2; ++slot) {
    const RootPointer& root = header.roots[slot];
    uint8_t* at = out.data() + 16 + slot * 16;
    // An absent slot is written as kNoBlock with checksum 0, whatever its fields hold. Decoding
    // recovers `present` from the block value alone.
    store_le<uint64_t>(at, root.present ? root.block : kNoBlock);
    store_le<uint64_t>(at + 8, root.present ? root.checksum : 0);
  }
  out[48] = header.active;
  return out;
}

Result<FileHeader> decode_header(std::span<const uint8_t> bytes) {
  ByteReader reader(bytes);
  KESA_ASSIGN_OR_RETURN(auto magic, reader.bytes(kMagic.size()));
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin())) {
    return Error::index_corrupted("invalid magic bytes \u2014 not a Kesa index file");
  }
  FileHeader header;
  KESA_ASSIGN_OR_RETURN(header.format_version, reader.u32());
  // Older versions pass; only versions newer than kFormatVersion are refused.
  if (header.format_version > kFormatVersion) {
    return Error::index_corrupted("unsupported format version " +
                                  std::to_string(header.format_version) +
                                  " (max supported: " + std::to_string(kFormatVersion) + ")");
  }
  KESA_ASSIGN_OR_RETURN(header.block_size, reader.u32());
  if (header.block_size != kBlockSize) {
    return Error::index_corrupted("unexpected block size " + std::to_string(header.block_size) +
                                  " (expected " + std::to_string(kBlockSize) + ")");
  }
  for (RootPointer& root : header.roots) {
    KESA_ASSIGN_OR_RETURN(root.block, reader.u64());
    KESA_ASSIGN_OR_RETURN(root.checksum, reader.u64());
    // Presence is not stored on disk: any block other than kNoBlock counts as a filled slot.
    root.present = root.block != kNoBlock;
  }
  KESA_ASSIGN_OR_RETURN(header.active, reader.u8());
  if (header.active > 1) {
    return Error::index_corrupted("invalid active root flag: " + std::to_string(header.active));
  }
  return header;
}

uint64_t block_checksum(std::span<const uint8_t> block) {
  return XXH3_64bits(block.data(), block.size());
}

}  // namespace kesa
