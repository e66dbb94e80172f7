/*
 * Writes and searches the per-field vector table of a segment component. encode_vectors_component
 * lays out a u16 count followed by one (u16 field id, u32 length, payload) record per entry.
 * find_vector_payload walks those records in order until the field id matches.
 */
#include "kesa/vector/vectors_component.h"

#include <string>

#include "kesa/core/byte_reader.h"

namespace kesa {

Bytes encode_vectors_component(std::span<const VectorPayload> entries) {
  Bytes out;
  // Reserves 2 bytes for the count plus 6 header bytes and the payload per entry. For example,
  // payloads of 100 and 20 bytes reserve 2 + 106 + 26 = 134.
  uint64_t size = 2;
  for (const VectorPayload& entry : entries) size += 6 + entry.payload.size();
  out.reserve(size);
  append_le<uint16_t>(out, static_cast<uint16_t>(entries.size()));
  for (const VectorPayload& entry : entries) {
    append_le<uint16_t>(out, entry.field_id);
    append_le<uint32_t>(out, static_cast<uint32_t>(entry.payload.size()));
    out.insert(out.end(), entry.payload.begin(), entry.payload.end());
  }
  return out;
}

Result<std::optional<std::span<const uint8_t>>> find_vector_payload(
    std::span<const uint8_t> component, uint16_t field_id) {
  ByteReader in(component);
  KESA_ASSIGN_OR_RETURN(uint16_t count, in.u16());
  for (uint16_t i = 0; i < count; ++i) {
    KESA_ASSIGN_OR_RETURN(uint16_t id, in.u16());
    KESA_ASSIGN_OR_RETURN(uint32_t length, in.u32());
    // The length is checked before the bytes are read, so a record running off the end reports
    // IndexCorrupted naming its field.
    if (length > in.remaining()) {
      return Error::index_corrupted("vector entry of field " + std::to_string(id) +
                                    " runs past its component");
    }
    KESA_ASSIGN_OR_RETURN(auto payload, in.bytes(length));
    // The first record with the id is returned; any later record with the same id is never read.
    if (id == field_id) return std::optional<std::span<const uint8_t>>(payload);
  }
  return std::optional<std::span<const uint8_t>>();
}

bool read_vector_value(const Value& value, std::vector<float>& out) {
  out.clear();
  if (!value.is_array()) return false;
  for (const Value& element : value.as_array()) {
    // Numbers are narrowed from double to float; non-numeric elements are dropped without error.
    if (element.is_number()) out.push_back(static_cast<float>(element.to_double()));
  }
  return !out.empty();
}

}  // namespace kesa
