/*
 * Turns token counts into norm bytes and back, writes and parses the norms block (field_id, count,
 * bytes), and finds the one non-zero byte all documents share. parse_norms_block returns a span
 * into its input, so the block is only valid while those bytes live.
 */
#include "kesa/segment/norms.h"

#include <bit>
#include <string>

namespace kesa {

uint8_t encode_norm(uint32_t length) {
  if (length < 25) return static_cast<uint8_t>(length);
  // e is how far the length shifts right to keep its top five bits; m is the four below the
  // leading one. Example: 100 gives e=2, m=9, byte 32+9+24=65, which decodes back to 25<<2=100.
  const uint32_t e = static_cast<uint32_t>(std::bit_width(length)) - 1 - 4;
  const uint32_t m = (length >> e) & 15;
  const uint32_t byte = ((e * 16) | m) + 24;
  return byte > 255 ? 255 : static_cast<uint8_t>(byte);
}

uint32_t decode_norm(uint8_t byte) {
  if (byte < 25) return byte;
  const uint32_t d = byte - 24u;
  return ((d & 15) | 16) << ((d >> 4) & 15);
}

Bytes encode_norms_block(uint16_t field_id, std::span<const uint8_t> norms) {
  Bytes out;
  out.reserve(6 + norms.size());
  append_le<uint16_t>(out, field_id);
  append_le<uint32_t>(out, static_cast<uint32_t>(norms.size()));
  out.insert(out.end(), norms.begin(), norms.end());
  return out;
}

Result<NormsBlock> parse_norms_block(std::span<const uint8_t> bytes) {
  if (bytes.size() < 6) return Error::index_corrupted("norms block too short");
  NormsBlock block;
  block.field_id = load_le<uint16_t>(bytes.data());
  const uint32_t count = load_le<uint32_t>(bytes.data() + 2);
  // Comparing against size-6 cannot overflow, because the size check above guarantees at least 6
  // bytes.
  if (count > bytes.size() - 6) {
    return Error::index_corrupted("norms block truncated: " + std::to_string(count) +
                                  " norms, " + std::to_string(bytes.size() - 6) + " bytes");
  }
  block.norms = bytes.subspan(6, count);
  return block;
}

int uniform_norm_byte(std::span<const uint8_t> norms) {
  uint8_t uniform = 0;
  for (const uint8_t byte : norms) {
    if (byte == 0) continue;
    if (uniform == 0) {
      uniform = byte;
    } else if (byte != uniform) {
      return -1;
    }
  }
  return uniform;
}

}  // namespace kesa
