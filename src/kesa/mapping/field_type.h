// Field types of a mapping. The numeric codes are also the field type bytes of the segment field
// table, so they must never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kesa {

enum class FieldType : uint8_t {
  kText = 0,
  kKeyword = 1,
  kInteger = 2,
  kLong = 3,
  kFloat = 4,
  kDouble = 5,
  kBoolean = 6,
  kDate = 7,
  kDenseVector = 8,
  kGeoPoint = 9,
  kNested = 10,
  kGeoShape = 11,
  kTokenCount = 12,
  kIp = 13,
};

inline constexpr int kFieldTypeCount = 14;

// Per-type defaults of the store, doc_values and norms parameters ("index" defaults to true).
struct FieldTypeDefaults {
  bool store;
  bool doc_values;
  bool norms;
};

std::string_view field_type_name(FieldType type);
// The type with exactly this (case-sensitive) name.
std::optional<FieldType> field_type_from_name(std::string_view name);
// The type with this code, for field tables read from segments.
std::optional<FieldType> field_type_from_code(uint8_t code);
FieldTypeDefaults field_type_defaults(FieldType type);

}  // namespace kesa
