// The mapping of an index: which top-level document fields it knows, their types and how each is
// indexed. Parsed once at create (from the user's dict) or open (from the persisted JSON), then
// only read. A field's position in the list is its ordinal; multi-fields follow their parent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/mapping/field_type.h"

namespace kesa {

inline constexpr std::string_view kIdField = "_id";

struct FieldDef {
  FieldType type = FieldType::kText;
  uint64_t dims = 0;  // dense_vector dimensions; 0 when absent
  std::string name;   // "parent.sub" for a multi-field
  std::vector<std::string> copy_to;
  std::optional<std::string> analyzer;
  std::optional<std::string> search_analyzer;
  std::optional<std::string> parent;  // set for multi-fields
  bool store = true;
  bool index = true;
  bool doc_values = false;
  bool norms = false;

  bool operator==(const FieldDef& other) const = default;
};

// A segment's field table stores a field's name with a 16-bit length and the number of fields in
// 16 bits; a mapping beyond either limit is refused when it is parsed, since no segment could
// describe it.
inline constexpr size_t kMaxFieldNameBytes = 65535;
inline constexpr size_t kMaxFields = 65535;

class Mapping {
 public:
  Mapping() = default;
  Mapping(std::vector<FieldDef> fields, bool dynamic_disabled);

  const std::vector<FieldDef>& fields() const { return fields_; }
  bool dynamic_disabled() const { return dynamic_disabled_; }

  // Position of the field with exactly this name; of several with the same name, the last.
  std::optional<size_t> lookup(std::string_view name) const;

  // Appends the reserved "_id" keyword field when no field has that name.
  void ensure_id_field();

  // The persisted form: {"mappings": {"properties": ..., "dynamic": "false"?}}.
  Value to_value() const;
  std::string to_json() const;

  bool operator==(const Mapping& other) const {
    return fields_ == other.fields_ && dynamic_disabled_ == other.dynamic_disabled_;
  }

 private:
  void rebuild_lookup();

  std::vector<FieldDef> fields_;
  std::unordered_map<std::string, size_t> by_name_;
  bool dynamic_disabled_ = false;
};

// Parses a mapping in any of the accepted shapes ({"properties": ...}, {"mappings": {...}},
// {"settings": ..., "mappings": {...}}). Errors are InvalidQuery. Does not add "_id", but counts
// it against kMaxFields.
Result<Mapping> parse_mapping(const Value& value);

// An empty field list with dynamic enabled.
Mapping default_mapping();

// The analyzer a field indexes with: its own, or "standard".
std::string_view analyzer_name(const FieldDef& field);

}  // namespace kesa
