// The segment envelope: a header (magic "MSEG", segment id, document count, header checksum,
// component table, field table, optional root-document bitmap) followed by the component bytes.
// encode_segment lays out and checksums a whole segment; decode_segment_header parses and verifies
// the header of untrusted bytes without copying the components.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/mapping/field_type.h"

namespace kesa {

enum class ComponentType : uint8_t {
  kInvertedIndex = 1,
  kColumnar = 2,
  kDocStore = 3,
  kVectors = 4,
  kGeo = 5,
};

struct ComponentEntry {
  ComponentType type = ComponentType::kDocStore;
  uint64_t offset = 0;  // from the first byte of the segment
  uint64_t length = 0;
  uint64_t checksum = 0;  // XXH3-64 of the component bytes

  bool operator==(const ComponentEntry&) const = default;
};

// Flag bits of a field record.
inline constexpr uint8_t kFieldFlagStore = 1;
inline constexpr uint8_t kFieldFlagIndex = 2;
inline constexpr uint8_t kFieldFlagDocValues = 4;
inline constexpr uint8_t kFieldFlagNorms = 8;

struct FieldRecord {
  uint16_t field_id = 0;
  std::string name;
  FieldType type = FieldType::kText;
  uint8_t flags = 0;

  bool operator==(const FieldRecord&) const = default;
};

// Bit i is set when document i is a top-level document (least significant bit first).
struct RootBitmap {
  uint32_t bit_count = 0;
  Bytes bits;

  // Documents beyond the bitmap count as top-level.
  bool is_root(uint32_t doc) const {
    return doc >= bit_count || (bits[doc >> 3] >> (doc & 7)) & 1;
  }
  bool operator==(const RootBitmap&) const = default;
};

struct SegmentHeader {
  uint64_t segment_id = 0;
  uint32_t doc_count = 0;
  uint32_t doc_count_copy = 0;
  std::vector<ComponentEntry> components;
  std::vector<FieldRecord> fields;
  std::optional<RootBitmap> root_bitmap;
  uint64_t header_length = 0;

  // The first entry of that type, if any.
  const ComponentEntry* find(ComponentType type) const;
};

struct ComponentBytes {
  ComponentType type;
  std::span<const uint8_t> bytes;
};

// Builds the segment: header, then the components in the given order (the builder passes them
// as 1, 2, 4, 5, 3 and omits absent ones).
Bytes encode_segment(uint64_t segment_id, uint32_t doc_count,
                     const std::vector<FieldRecord>& fields,
                     const std::optional<RootBitmap>& root_bitmap,
                     const std::vector<ComponentBytes>& components);

// XXH3-64 over header bytes [0, 20) and [28, end): every header byte but the checksum field.
// `header` must hold at least 28 bytes.
uint64_t segment_header_checksum(std::span<const uint8_t> header);

// Parses and verifies the header; IndexCorrupted on any failure. Component ranges are not
// checked here; the reader checks each one when it first slices it. Tools that repair or
// fuzz headers may skip the checksum comparison.
Result<SegmentHeader> decode_segment_header(std::span<const uint8_t> segment,
                                            bool verify_checksum = true);

// The component's name as errors and reports give it ("inverted index", "doc store", ...).
std::string_view component_name(ComponentType type);

// Checks every component the header lists against the whole segment: its range lies inside the
// segment and the XXH3-64 of its bytes equals the stored checksum. One pass over the bytes.
// IndexCorrupted naming the segment id and the component on the first mismatch.
Result<void> verify_components(std::span<const uint8_t> segment, const SegmentHeader& header);

}  // namespace kesa
