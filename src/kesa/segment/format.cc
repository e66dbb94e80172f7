/*
 * Writes and reads the segment envelope. encode_segment works out the header length first, so that
 * each component entry can carry its absolute offset. It then writes the header with a zero
 * checksum, hashes the header, patches the checksum in and appends the component bytes.
 * decode_segment_header walks the same layout with a ByteReader, checks each length before
 * reading, and recomputes the checksum over exactly the bytes it consumed. verify_components is a
 * separate full pass that range-checks and hashes every listed component against the whole
 * segment.
 */
#include "kesa/segment/format.h"

#include <cstdio>

#define XXH_STATIC_LINKING_ONLY  // the streaming state on the stack
#include <xxhash.h>

#include "kesa/core/byte_reader.h"
#include "kesa/core/utf8.h"

namespace kesa {

namespace {

constexpr uint8_t kSegmentMagic[4] = {'M', 'S', 'E', 'G'};
// The fixed header is magic (4 bytes), segment id (8), doc_count (4), its copy (4) and the
// checksum (8), which puts the checksum at byte 20 and the end at byte 28.
constexpr size_t kChecksumOffset = 20;
constexpr size_t kFixedHeaderBytes = 28;
// Each component table entry is a type byte followed by u64 offset, u64 length and u64 checksum: 1
// + 3 × 8 = 25 bytes.
constexpr size_t kComponentEntryBytes = 25;

}  // namespace

uint64_t segment_header_checksum(std::span<const uint8_t> header) {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  // The hash skips bytes 20 to 27, so it comes out the same whether the checksum field still holds
  // the placeholder zero or the stored value; encode and decode both depend on that.
  XXH3_64bits_update(&state, header.data(), kChecksumOffset);
  XXH3_64bits_update(&state, header.data() + kFixedHeaderBytes, header.size() - kFixedHeaderBytes);
  return XXH3_64bits_digest(&state);
}

namespace {

// Reads exactly 4 bytes. The only caller passes either the magic or the segment start, and the
// segment has already been checked to hold at least 28 bytes.
std::string byte_list(const uint8_t* bytes) {
  std::string out = "[";
  for (int i = 0; i < 4; ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string hex(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

Error corrupted(std::string message) { return Error::index_corrupted(std::move(message)); }

}  // namespace

const ComponentEntry* SegmentHeader::find(ComponentType type) const {
  for (const ComponentEntry& entry : components) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

Bytes encode_segment(uint64_t segment_id, uint32_t doc_count,
                     const std::vector<FieldRecord>& fields,
                     const std::optional<RootBitmap>& root_bitmap,
                     const std::vector<ComponentBytes>& components) {
  // Each term mirrors a part of the layout written below. For example, two components, no fields
  // and no bitmap give 28 + 1 + 50 + 2 + 1 = 82, so the first component's offset is 82.
  uint64_t header_length = kFixedHeaderBytes + 1 + kComponentEntryBytes * components.size() + 2;
  for (const FieldRecord& field : fields) header_length += 6 + field.name.size();
  header_length += root_bitmap ? 5 + root_bitmap->bits.size() : 1;
  uint64_t total = header_length;
  for (const ComponentBytes& component : components) total += component.bytes.size();

  Bytes out;
  out.reserve(total);
  // Loading the magic little-endian and appending it little-endian writes back the same four bytes
  // in the same order.
  append_le<uint32_t>(out, load_le<uint32_t>(kSegmentMagic));
  append_le<uint64_t>(out, segment_id);
  append_le<uint32_t>(out, doc_count);
  append_le<uint32_t>(out, doc_count);
  // Placeholder zero for the checksum. It is overwritten once the whole header exists, because the
  // hash needs every header byte after it.
  append_le<uint64_t>(out, 0);  // checksum, filled in below
  out.push_back(static_cast<uint8_t>(components.size()));
  // Components follow the header directly, so each offset is the header length plus the sizes of
  // the components before it.
  uint64_t offset = header_length;
  for (const ComponentBytes& component : components) {
    out.push_back(static_cast<uint8_t>(component.type));
    append_le<uint64_t>(out, offset);
    append_le<uint64_t>(out, component.bytes.size());
    append_le<uint64_t>(out, XXH3_64bits(component.bytes.data(), component.bytes.size()));
    offset += component.bytes.size();
  }
  append_le<uint16_t>(out, static_cast<uint16_t>(fields.size()));
  for (const FieldRecord& field : fields) {
    append_le<uint16_t>(out, field.field_id);
    append_le<uint16_t>(out, static_cast<uint16_t>(field.name.size()));
    out.insert(out.end(), field.name.begin(), field.name.end());
    out.push_back(static_cast<uint8_t>(field.type));
    out.push_back(field.flags);
  }
  if (root_bitmap) {
    out.push_back(1);
    append_le<uint32_t>(out, root_bitmap->bit_count);
    out.insert(out.end(), root_bitmap->bits.begin(), root_bitmap->bits.end());
  } else {
    out.push_back(0);
  }
  // At this point out holds only the header bytes, so the checksum covers the header and none of
  // the component bytes; the components are protected by their own table checksums.
  store_le<uint64_t>(out.data() + kChecksumOffset, segment_header_checksum(out));
  for (const ComponentBytes& component : components) {
    out.insert(out.end(), component.bytes.begin(), component.bytes.end());
  }
  return out;
}

Result<SegmentHeader> decode_segment_header(std::span<const uint8_t> segment,
                                            bool verify_checksum) {
  // This minimum keeps the fixed-offset loads below and byte_list's 4-byte read inside the span.
  if (segment.size() < kFixedHeaderBytes) return corrupted("segment header too short");
  if (!std::equal(kSegmentMagic, kSegmentMagic + 4, segment.data())) {
    return corrupted("invalid segment magic: expected " + byte_list(kSegmentMagic) + ", got " +
                     byte_list(segment.data()));
  }
  SegmentHeader header;
  header.segment_id = load_le<uint64_t>(segment.data() + 4);
  header.doc_count = load_le<uint32_t>(segment.data() + 12);
  header.doc_count_copy = load_le<uint32_t>(segment.data() + 16);
  const uint64_t stored_checksum = load_le<uint64_t>(segment.data() + kChecksumOffset);

  ByteReader reader(segment);
  (void)reader.skip(kFixedHeaderBytes);
  if (reader.at_end()) return corrupted("segment header truncated at components");
  const uint8_t component_count = *reader.u8();
  for (uint8_t i = 0; i < component_count; ++i) {
    if (reader.remaining() < kComponentEntryBytes) return corrupted("component offset too short");
    const uint8_t type = *reader.u8();
    // Accepts only the five ComponentType values; a header listing anything else is refused.
    if (type < 1 || type > 5) return corrupted("unknown component type: " + std::to_string(type));
    ComponentEntry entry;
    entry.type = static_cast<ComponentType>(type);
    entry.offset = *reader.u64();
    entry.length = *reader.u64();
    entry.checksum = *reader.u64();
    header.components.push_back(entry);
  }
  if (reader.remaining() < 2) return corrupted("segment header truncated at fields");
  const uint16_t field_count = *reader.u16();
  for (uint16_t i = 0; i < field_count; ++i) {
    if (reader.remaining() < 6) return corrupted("field meta too short");
    FieldRecord field;
    field.field_id = *reader.u16();
    const uint16_t name_length = *reader.u16();
    // The + 2 also reserves the type and flags bytes, so the two u8 reads after the name need no
    // check of their own.
    if (reader.remaining() < uint64_t{name_length} + 2) {
      return corrupted("field meta name truncated");
    }
    const std::string_view name = *reader.string_view(name_length);
    if (auto error = utf8_error(name)) return corrupted("invalid field name UTF-8: " + *error);
    field.name = std::string(name);
    const uint8_t type_byte = *reader.u8();
    auto type = field_type_from_code(type_byte);
    if (!type) return corrupted("unknown field type byte: " + std::to_string(type_byte));
    field.type = *type;
    field.flags = *reader.u8();
    header.fields.push_back(std::move(field));
  }
  // The bitmap flag byte is optional: a header that ends right after the field table decodes with
  // no root bitmap. Only a flag of 1 means bit_count and bits follow.
  if (!reader.at_end()) {
    const uint8_t has_bitmap = *reader.u8();
    if (has_bitmap == 1) {
      if (reader.remaining() < 4) return corrupted("segment header truncated at root bitmap");
      RootBitmap bitmap;
      bitmap.bit_count = *reader.u32();
      // Rounds up to whole bytes; for example, a bit_count of 10 needs (10 + 7) / 8 = 2 bytes.
      const uint64_t byte_count = (uint64_t{bitmap.bit_count} + 7) / 8;
      if (reader.remaining() < byte_count) {
        return corrupted("segment header truncated at root bitmap");
      }
      auto bits = *reader.bytes(byte_count);
      bitmap.bits.assign(bits.begin(), bits.end());
      header.root_bitmap = std::move(bitmap);
    }
  }
  // Where parsing stopped. The component offsets come from the table, not from this value.
  header.header_length = reader.position();
  // Hashes the same span that encode_segment hashed, namely every byte the parse consumed. This
  // holds only when both sides agree on whether the bitmap flag byte is present.
  const uint64_t computed = segment_header_checksum(segment.first(reader.position()));
  if (verify_checksum && computed != stored_checksum) {
    return corrupted("segment header checksum mismatch: stored=" + hex(stored_checksum) +
                     ", computed=" + hex(computed));
  }
  return header;
}

std::string_view component_name(ComponentType type) {
  switch (type) {
    case ComponentType::kInvertedIndex: return "inverted index";
    case ComponentType::kColumnar: return "columnar values";
    case ComponentType::kDocStore: return "doc store";
    case ComponentType::kVectors: return "vectors";
    case ComponentType::kGeo: return "geo";
  }
  // Reached only for a value outside the five enumerators, for example a byte cast straight to
  // ComponentType.
  return "unknown";
}

Result<void> verify_components(std::span<const uint8_t> segment, const SegmentHeader& header) {
  for (const ComponentEntry& entry : header.components) {
    const std::string where = "segment " + std::to_string(header.segment_id) + " component " +
                              std::string(component_name(entry.type));
    // Checks offset first so that segment.size() - entry.offset cannot wrap; offset + length is
    // never computed, so it cannot overflow either. For example, offset 100 and length 50 in a
    // 120-byte segment fail because 50 > 20.
    if (entry.offset > segment.size() || entry.length > segment.size() - entry.offset) {
      return corrupted(where + " lies outside the segment (offset " +
                       std::to_string(entry.offset) + ", length " + std::to_string(entry.length) +
                       ", segment " + std::to_string(segment.size()) + " bytes)");
    }
    const uint64_t computed = XXH3_64bits(segment.data() + entry.offset, entry.length);
    if (computed != entry.checksum) {
      return corrupted(where + " checksum mismatch: stored=" + hex(entry.checksum) +
                       ", computed=" + hex(computed));
    }
  }
  return {};
}

}  // namespace kesa
