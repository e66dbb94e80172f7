/*
 * Keeps one table indexed by FieldType code, so each type's name and its default store, doc_values
 * and norms flags are read from the same row.
 */
#include "kesa/mapping/field_type.h"

namespace kesa {

namespace {

struct FieldTypeInfo {
  std::string_view name;
  FieldTypeDefaults defaults;
};

// Indexed by type code.
constexpr FieldTypeInfo kFieldTypes[kFieldTypeCount] = {
    {"text", {true, false, true}},          {"keyword", {true, true, false}},
    {"integer", {true, true, false}},       {"long", {true, true, false}},
    {"float", {true, true, false}},         {"double", {true, true, false}},
    {"boolean", {true, true, false}},       {"date", {true, true, false}},
    {"dense_vector", {false, false, false}}, {"geo_point", {false, false, false}},
    {"nested", {true, true, false}},        {"geo_shape", {false, false, false}},
    {"token_count", {true, true, false}},   {"ip", {true, true, false}},
};

}  // namespace

// Expects a type whose code is below kFieldTypeCount; field_type_from_code is the checked way to
// turn a raw byte into one.
std::string_view field_type_name(FieldType type) {
  return kFieldTypes[static_cast<uint8_t>(type)].name;
}

// A linear scan with exact byte comparison: "Text" or "TEXT" gives nullopt.
std::optional<FieldType> field_type_from_name(std::string_view name) {
  for (int code = 0; code < kFieldTypeCount; ++code) {
    if (kFieldTypes[code].name == name) return static_cast<FieldType>(code);
  }
  return std::nullopt;
}

// The codes run from 0 to 13 without gaps, so every code below the count is an enumerator: 13
// gives kIp, 14 gives nullopt.
std::optional<FieldType> field_type_from_code(uint8_t code) {
  if (code >= kFieldTypeCount) return std::nullopt;
  return static_cast<FieldType>(code);
}

FieldTypeDefaults field_type_defaults(FieldType type) {
  return kFieldTypes[static_cast<uint8_t>(type)].defaults;
}

}  // namespace kesa
