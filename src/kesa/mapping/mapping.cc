/*
 * Turns mapping JSON into a flat list of FieldDef entries and writes the list back out as JSON.
 * parse_mapping accepts the body with or without a "mappings" wrapper and reads the dynamic mode.
 * It then builds one FieldDef per property from the type's defaults, overridden by the parameters
 * given. Each property's multi-fields follow it in the list as entries named "parent.sub" with
 * parent set. check_limits runs on the finished list. to_value reverses the parse: it writes only
 * top-level fields, nests their sub-fields, and writes only parameters that differ from the type
 * defaults. The constructor and ensure_id_field keep by_name_ in step with fields_.
 */
#include "kesa/mapping/mapping.h"

#include "kesa/core/json.h"

namespace kesa {

namespace {

// A missing or wrongly typed value leaves the target as it was: "store": "yes" keeps the default.
void read_bool(const Value& definition, std::string_view key, bool& target) {
  const Value* value = definition.find(key);
  if (value != nullptr && value->is_bool()) target = value->as_bool();
}

void read_string(const Value& definition, std::string_view key,
                 std::optional<std::string>& target) {
  const Value* value = definition.find(key);
  if (value != nullptr && value->is_string()) target = value->as_string();
}

// copy_to may be one string or an array; non-string elements are skipped.
std::vector<std::string> read_copy_to(const Value& definition) {
  std::vector<std::string> targets;
  const Value* value = definition.find("copy_to");
  if (value == nullptr) return targets;
  if (value->is_string()) {
    targets.push_back(value->as_string());
  } else if (value->is_array()) {
    for (const Value& element : value->as_array()) {
      if (element.is_string()) targets.push_back(element.as_string());
    }
  }
  return targets;
}

Result<FieldType> resolve_type(const std::string& type_name) {
  auto type = field_type_from_name(type_name);
  if (!type) return Error::invalid_query("unsupported field type: " + type_name);
  return *type;
}

FieldDef defaults_for(FieldType type) {
  const FieldTypeDefaults defaults = field_type_defaults(type);
  FieldDef field;
  field.type = type;
  field.store = defaults.store;
  field.index = true;
  field.doc_values = defaults.doc_values;
  field.norms = defaults.norms;
  return field;
}

// Sub-fields take the type defaults, but store is forced off and cannot be set. copy_to, dims and
// nested "fields" are not read. The caller passes only an object here.
Result<void> parse_multi_fields(const std::string& parent, const Value& fields,
                                std::vector<FieldDef>& out) {
  for (const Member& member : fields.as_object()) {
    const std::string full_name = parent + "." + member.key;
    const Value& definition = member.value;
    if (!definition.is_object()) {
      return Error::invalid_query("field \"" + full_name + "\": expected object");
    }
    const Value* type_value = definition.find("type");
    if (type_value == nullptr || !type_value->is_string()) {
      return Error::invalid_query("field \"" + full_name + "\": missing \"type\"");
    }
    KESA_ASSIGN_OR_RETURN(FieldType type, resolve_type(type_value->as_string()));
    FieldDef field = defaults_for(type);
    field.name = full_name;
    field.parent = parent;
    field.store = false;
    read_bool(definition, "index", field.index);
    read_bool(definition, "doc_values", field.doc_values);
    read_bool(definition, "norms", field.norms);
    read_string(definition, "analyzer", field.analyzer);
    read_string(definition, "search_analyzer", field.search_analyzer);
    out.push_back(std::move(field));
  }
  return {};
}

// The parent is pushed before its sub-fields, so each sub-field follows its parent in the list. On
// error, `out` may already hold earlier fields; parse_mapping then returns without using them.
Result<void> parse_field(const std::string& name, const Value& definition,
                         std::vector<FieldDef>& out) {
  if (!definition.is_object()) {
    return Error::invalid_query("field \"" + name + "\": expected object, got " +
                                to_json(definition));
  }
  const Value* type_value = definition.find("type");
  if (type_value == nullptr || !type_value->is_string()) {
    return Error::invalid_query("field \"" + name + "\": missing \"type\" property");
  }
  KESA_ASSIGN_OR_RETURN(FieldType type, resolve_type(type_value->as_string()));
  FieldDef field = defaults_for(type);
  field.name = name;
  if (type == FieldType::kDenseVector) {
    const Value* dims = definition.find("dims");
    // dims is read only for dense_vector and only as an unsigned number; otherwise it keeps its
    // default.
    if (dims != nullptr && dims->is_unsigned()) field.dims = dims->as_unsigned();
  }
  read_bool(definition, "store", field.store);
  read_bool(definition, "index", field.index);
  read_bool(definition, "doc_values", field.doc_values);
  read_bool(definition, "norms", field.norms);
  read_string(definition, "analyzer", field.analyzer);
  read_string(definition, "search_analyzer", field.search_analyzer);
  field.copy_to = read_copy_to(definition);
  out.push_back(std::move(field));

  const Value* fields = definition.find("fields");
  if (fields != nullptr && fields->is_object()) {
    KESA_TRY(parse_multi_fields(name, *fields, out));
  }
  return {};
}

// Only values that differ from the type defaults are written. index is written only when false,
// because its default is always true. Sub-fields are written with their type and analyzers only.
Value field_to_value(const FieldDef& field, const std::vector<const FieldDef*>& multi_fields) {
  const FieldTypeDefaults defaults = field_type_defaults(field.type);
  Object object;
  object.insert_or_assign("type", Value(field_type_name(field.type)));
  if (field.analyzer) object.insert_or_assign("analyzer", Value(*field.analyzer));
  if (field.search_analyzer) {
    object.insert_or_assign("search_analyzer", Value(*field.search_analyzer));
  }
  if (field.store != defaults.store) object.insert_or_assign("store", Value(field.store));
  if (!field.index) object.insert_or_assign("index", Value(false));
  if (field.doc_values != defaults.doc_values) {
    object.insert_or_assign("doc_values", Value(field.doc_values));
  }
  if (field.norms != defaults.norms) object.insert_or_assign("norms", Value(field.norms));
  if (field.copy_to.size() == 1) {
    object.insert_or_assign("copy_to", Value(field.copy_to[0]));
  } else if (field.copy_to.size() > 1) {
    Array targets;
    for (const std::string& target : field.copy_to) targets.emplace_back(target);
    object.insert_or_assign("copy_to", Value(std::move(targets)));
  }
  if (field.type == FieldType::kDenseVector && field.dims != 0) {
    object.insert_or_assign("dims", Value(field.dims));
  }
  if (!multi_fields.empty()) {
    Object subs;
    for (const FieldDef* sub : multi_fields) {
      Object sub_object;
      sub_object.insert_or_assign("type", Value(field_type_name(sub->type)));
      if (sub->analyzer) sub_object.insert_or_assign("analyzer", Value(*sub->analyzer));
      if (sub->search_analyzer) {
        sub_object.insert_or_assign("search_analyzer", Value(*sub->search_analyzer));
      }
      // The sub-field's own key: its name without the leading "parent." part.
      subs.insert_or_assign(sub->name.substr(field.name.size() + 1), Value(std::move(sub_object)));
    }
    object.insert_or_assign("fields", Value(std::move(subs)));
  }
  return Value(std::move(object));
}

// Names are checked against the byte limit, sub-fields included. The count adds one for "_id"
// unless the mapping already has it, so the limit holds once "_id" is present. For example,
// kMaxFields fields without "_id" count as kMaxFields + 1 and are rejected.
Result<void> check_limits(const std::vector<FieldDef>& fields) {
  bool has_id = false;
  for (const FieldDef& field : fields) {
    if (field.name.size() > kMaxFieldNameBytes) {
      return Error::invalid_query("field name of " + std::to_string(field.name.size()) +
                                  " bytes exceeds the limit of " +
                                  std::to_string(kMaxFieldNameBytes) + " bytes");
    }
    has_id = has_id || field.name == "_id";
  }
  const size_t count = fields.size() + (has_id ? 0 : 1);
  if (count > kMaxFields) {
    return Error::invalid_query("mapping has " + std::to_string(count) +
                                " fields (with \"_id\"), more than the limit of " +
                                std::to_string(kMaxFields));
  }
  return {};
}

}  // namespace

Mapping::Mapping(std::vector<FieldDef> fields, bool dynamic_disabled)
    : fields_(std::move(fields)), dynamic_disabled_(dynamic_disabled) {
  rebuild_lookup();
}

void Mapping::rebuild_lookup() {
  by_name_.clear();
  // When two fields share a name, the later one wins the map entry, so lookup finds the last of
  // them.
  for (size_t i = 0; i < fields_.size(); ++i) by_name_[fields_[i].name] = i;
}

std::optional<size_t> Mapping::lookup(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

// The id field is a keyword that is indexed, unstored, with doc values and without norms. It is
// appended, so existing positions stay valid and only its own map entry needs adding.
void Mapping::ensure_id_field() {
  if (lookup(kIdField)) return;
  FieldDef id;
  id.type = FieldType::kKeyword;
  id.name = std::string(kIdField);
  id.store = false;
  id.index = true;
  id.doc_values = true;
  id.norms = false;
  fields_.push_back(std::move(id));
  by_name_[std::string(kIdField)] = fields_.size() - 1;
}

Value Mapping::to_value() const {
  Object properties;
  for (const FieldDef& field : fields_) {
    // Sub-fields are skipped here and written inside their parent's "fields" object.
    if (field.parent) continue;
    std::vector<const FieldDef*> multi_fields;
    for (const FieldDef& other : fields_) {
      // A sub-field belongs to this field when its parent matches and its name is longer than
      // "parent."; field_to_value's substr depends on that.
      if (other.parent && *other.parent == field.name &&
          other.name.size() > field.name.size() + 1) {
        multi_fields.push_back(&other);
      }
    }
    properties.insert_or_assign(field.name, field_to_value(field, multi_fields));
  }
  Object mappings;
  mappings.insert_or_assign("properties", Value(std::move(properties)));
  // Disabled dynamic mode is written as the string "false", which parse_mapping accepts again.
  if (dynamic_disabled_) mappings.insert_or_assign("dynamic", Value("false"));
  Object root;
  root.insert_or_assign("mappings", Value(std::move(mappings)));
  return Value(std::move(root));
}

std::string Mapping::to_json() const { return kesa::to_json(to_value()); }

Result<Mapping> parse_mapping(const Value& value) {
  const Value* mappings = value.find("mappings");
  // A body without "mappings" is read as the mappings object itself.
  const Value& root = mappings != nullptr ? *mappings : value;

  bool dynamic_disabled = false;
  if (const Value* dynamic = root.find("dynamic")) {
    if (dynamic->is_bool()) {
      // A boolean is inverted: "dynamic": false disables dynamic mapping, true enables it.
      dynamic_disabled = !dynamic->as_bool();
    } else if (dynamic->is_string()) {
      const std::string& mode = dynamic->as_string();
      if (mode == "true") {
        dynamic_disabled = false;
      } else if (mode == "false") {
        dynamic_disabled = true;
      } else {
        return Error::invalid_query("invalid dynamic mode: " + mode +
                                    " (expected \"true\" or \"false\")");
      }
    } else {
      return Error::invalid_query("\"dynamic\" must be a string or boolean");
    }
  }

  const Value* properties = root.find("properties");
  // "properties" must exist and be an object; an empty object gives a mapping with no fields.
  if (properties == nullptr || !properties->is_object()) {
    return Error::invalid_query("missing or invalid \"properties\" object");
  }
  std::vector<FieldDef> fields;
  for (const Member& member : properties->as_object()) {
    KESA_TRY(parse_field(member.key, member.value, fields));
  }
  // Limits are checked only after every field and sub-field has been parsed.
  KESA_TRY(check_limits(fields));
  return Mapping(std::move(fields), dynamic_disabled);
}

Mapping default_mapping() { return Mapping(); }

// A field with no analyzer uses "standard"; search_analyzer plays no part here.
std::string_view analyzer_name(const FieldDef& field) {
  return field.analyzer ? std::string_view(*field.analyzer) : std::string_view("standard");
}

}  // namespace kesa
