// The vectors component of a segment: u16 entry count, then per dense_vector field holding at
// least one vector (increasing field id) u16 field id, u32 payload length and the payload that
// encode_vectors() wrote. Also the reading of a document's vector value. Plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/core/value.h"

namespace kesa {

struct VectorPayload {
  uint16_t field_id = 0;
  Bytes payload;
};

// The component bytes; `entries` in increasing field id order, each payload below 4 GiB.
Bytes encode_vectors_component(std::span<const VectorPayload> entries);

// The payload of `field_id`, nullopt when the component has no entry for it; IndexCorrupted when
// an entry runs past the component.
Result<std::optional<std::span<const uint8_t>>> find_vector_payload(
    std::span<const uint8_t> component, uint16_t field_id);

// A document's value for a dense_vector field as f32 components: the numeric elements of an
// array, in order, non-numeric elements skipped. False (and `out` empty) when the value is not
// an array or holds no number: it is no vector.
bool read_vector_value(const Value& value, std::vector<float>& out);

}  // namespace kesa
