/*
 * Tests for turning a JSON mapping into an ordered list of field definitions and back again.
 * `parse_mapping` reads the JSON, and `parse_ok` then calls `ensure_id_field`, which adds `_id`
 * after the parsed fields when it is absent. The tests check the order and look-up of fields, the
 * exact error messages and their kind, the `dynamic` switch, and how `to_json` persists only
 * non-default parameters. Reparsing that output gives the same JSON, though `_id` moves to its
 * key-order place. Field type codes and names must round-trip through each other.
 */
#include "kesa/mapping/mapping.h"

#include <gtest/gtest.h>

#include "kesa/core/json.h"
#include "test_support.h"

namespace kesa {
namespace {

using testing::json;

// On a parse failure this records a test failure and goes on with an empty Mapping, so the
// caller's expectations fail instead of reading a missing value. `ensure_id_field` runs on every
// result, so each parsed mapping ends up with `_id`.
Mapping parse_ok(std::string_view text) {
  auto mapping = parse_mapping(json(text));
  EXPECT_TRUE(mapping.ok()) << text << ": " << (mapping.ok() ? "" : mapping.error().display());
  Mapping result = mapping.ok() ? std::move(mapping).value() : Mapping();
  result.ensure_id_field();
  return result;
}

// Names come back in the mapping's stored order, duplicates included, so tests can check both
// order and multiplicity.
std::vector<std::string> names(const Mapping& mapping) {
  std::vector<std::string> out;
  for (const FieldDef& field : mapping.fields()) out.push_back(field.name);
  return out;
}

// Each pair is an input and the exact message it must produce; every failure must also be of kind
// `kInvalidQuery`.
TEST(ParseMapping, RejectsMalformedMappingsWithTheirMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", R"(missing or invalid "properties" object)"},
      {R"({"settings": {"analysis": {}}})", R"(missing or invalid "properties" object)"},
      {R"({"properties": []})", R"(missing or invalid "properties" object)"},
      {R"({"mappings": {"properties": 1}})", R"(missing or invalid "properties" object)"},
      {R"({"dynamic": "strict", "properties": {}})",
       R"(invalid dynamic mode: strict (expected "true" or "false"))"},
      {R"({"dynamic": 0, "properties": {}})", R"("dynamic" must be a string or boolean)"},
      // "dynamic" is checked before "properties".
      {R"({"dynamic": null})", R"("dynamic" must be a string or boolean)"},
      {R"({"properties": {"title": "text"}})", R"(field "title": expected object, got "text")"},
      {R"({"properties": {"n": [1, {"a": 2.0}]}})", R"(field "n": expected object, got [1,{"a":2.0}])"},
      {R"({"properties": {"a": {}}})", R"(field "a": missing "type" property)"},
      {R"({"properties": {"a": {"type": 3}}})", R"(field "a": missing "type" property)"},
      {R"({"properties": {"a": {"type": "string"}}})", "unsupported field type: string"},
      {R"({"properties": {"a": {"type": "Text"}}})", "unsupported field type: Text"},
      {R"({"properties": {"t": {"type": "text", "fields": {"raw": 1}}}})",
       R"(field "t.raw": expected object)"},
      {R"({"properties": {"t": {"type": "text", "fields": {"raw": {}}}}})",
       R"(field "t.raw": missing "type")"},
      {R"({"properties": {"t": {"type": "text", "fields": {"raw": {"type": "str"}}}}})",
       "unsupported field type: str"},
      // Properties are checked in key order: "a" fails before "b".
      {R"({"properties": {"b": {"type": "nope"}, "a": 5}})", R"(field "a": expected object, got 5)"},
  };
  for (const auto& [input, message] : cases) {
    auto mapping = parse_mapping(json(input));
    ASSERT_FALSE(mapping.ok()) << input;
    EXPECT_EQ(mapping.error().kind(), ErrorKind::kInvalidQuery);
    EXPECT_EQ(mapping.error().message(), message) << input;
  }
}

// The properties sit at the top level, under "mappings", or under "mappings" beside "settings"; in
// each case the mapping holds only the added `_id`.
TEST(ParseMapping, AcceptsTheThreeShapes) {
  for (const char* input :
       {R"({"properties": {}})", R"({"mappings": {"properties": {}}})",
        R"({"settings": {"analysis": {}}, "mappings": {"properties": {}}})"}) {
    EXPECT_EQ(names(parse_ok(input)), std::vector<std::string>{"_id"}) << input;
  }
}

// Top-level keys are sorted ("a" before "t"), and a field's multi-fields follow it in their own
// key order ("en" before "raw"); `_id` comes last because `ensure_id_field` appends it.
TEST(ParseMapping, OrdersFieldsByKeyWithMultiFieldsAfterTheirParent) {
  Mapping mapping = parse_ok(R"({"properties": {
      "t": {"type": "text", "analyzer": "simple", "fields": {"raw": {"type": "keyword"},
                                                             "en": {"type": "text", "index": false}}},
      "a": {"type": "long"}}})");
  EXPECT_EQ(names(mapping), (std::vector<std::string>{"a", "t", "t.en", "t.raw", "_id"}));
  // Index 3 is "t.raw". It is a keyword multi-field that does not store, keeps doc values and gets
  // the "standard" analyzer, not its parent's "simple".
  const FieldDef& raw = mapping.fields()[3];
  EXPECT_EQ(raw.parent, std::optional<std::string>("t"));
  EXPECT_FALSE(raw.store);
  EXPECT_TRUE(raw.doc_values);
  EXPECT_EQ(analyzer_name(raw), "standard");
  EXPECT_EQ(analyzer_name(mapping.fields()[1]), "simple");
  EXPECT_FALSE(mapping.fields()[2].index);
  EXPECT_EQ(mapping.lookup("t.raw"), 3u);
  // Look-up is case-sensitive: "T" finds nothing although "t" exists.
  EXPECT_EQ(mapping.lookup("T"), std::nullopt);

  // The added `_id` is an indexed keyword with doc values, no norms and no stored copy.
  const FieldDef& id = mapping.fields()[4];
  EXPECT_EQ(id.type, FieldType::kKeyword);
  EXPECT_FALSE(id.store);
  EXPECT_TRUE(id.index);
  EXPECT_TRUE(id.doc_values);
  EXPECT_FALSE(id.norms);
}

// A parameter of the wrong JSON type is skipped and its default kept: "index" and "store" stay
// true, a numeric analyzer leaves none, and a non-array `copy_to` gives an empty list.
TEST(ParseMapping, ParametersOfTheWrongTypeAreIgnored) {
  Mapping mapping = parse_ok(R"({"properties": {
      "k": {"type": "keyword", "index": "no", "store": 0, "analyzer": 1, "copy_to": 5},
      "v": {"type": "dense_vector", "dims": -3},
      "w": {"type": "dense_vector", "dims": 2.0},
      "c": {"type": "text", "copy_to": ["x", 1, "y"]}}})");
  const FieldDef& k = mapping.fields()[*mapping.lookup("k")];
  EXPECT_TRUE(k.index);
  EXPECT_TRUE(k.store);
  EXPECT_FALSE(k.analyzer.has_value());
  EXPECT_TRUE(k.copy_to.empty());
  // "dims" counts only as a non-negative integer: -3 and 2.0 both leave 0.
  EXPECT_EQ(mapping.fields()[*mapping.lookup("v")].dims, 0u);
  EXPECT_EQ(mapping.fields()[*mapping.lookup("w")].dims, 0u);
  // Inside a `copy_to` array, only the string entries survive (1 is dropped).
  EXPECT_EQ(mapping.fields()[*mapping.lookup("c")].copy_to,
            (std::vector<std::string>{"x", "y"}));
}

// The multi-field "a.b" and the top-level "a.b" are both kept; `lookup` returns the later one,
// index 2.
TEST(ParseMapping, LaterFieldOfTheSameNameWinsTheLookup) {
  Mapping mapping = parse_ok(
      R"({"properties": {"a": {"type": "text", "fields": {"b": {"type": "keyword"}}},
                          "a.b": {"type": "long"}}})");
  EXPECT_EQ(names(mapping), (std::vector<std::string>{"a", "a.b", "a.b", "_id"}));
  EXPECT_EQ(mapping.lookup("a.b"), 2u);
}

// "dynamic" may be a boolean or the string "true"/"false"; dynamic fields are disabled only by
// false.
TEST(ParseMapping, DynamicSwitch) {
  EXPECT_FALSE(parse_ok(R"({"properties": {}})").dynamic_disabled());
  EXPECT_FALSE(parse_ok(R"({"dynamic": "true", "properties": {}})").dynamic_disabled());
  EXPECT_TRUE(parse_ok(R"({"dynamic": false, "properties": {}})").dynamic_disabled());
  EXPECT_TRUE(parse_ok(R"({"dynamic": "false", "properties": {}})").dynamic_disabled());
}

// Each pair is a field definition and the JSON it persists as. Keys are sorted, `_id` comes first,
// and a one-entry `copy_to` becomes a plain string. Whether a value counts as a default depends on
// the type: "store": true vanishes for text but stays for geo_point.
TEST(MappingJson, PersistsOnlyWhatDiffersFromTheDefaults) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type": "keyword", "doc_values": false})", R"({"doc_values":false,"type":"keyword"})"},
      {R"({"type": "text", "norms": true})", R"({"type":"text"})"},
      {R"({"type": "text", "norms": false, "store": true, "index": false})",
       R"({"index":false,"norms":false,"type":"text"})"},
      {R"({"type": "text", "copy_to": ["a", "b"]})", R"({"copy_to":["a","b"],"type":"text"})"},
      {R"({"type": "text", "copy_to": ["a"]})", R"({"copy_to":"a","type":"text"})"},
      {R"({"type": "dense_vector", "dims": 3})", R"({"dims":3,"type":"dense_vector"})"},
      {R"({"type": "dense_vector"})", R"({"type":"dense_vector"})"},
      {R"({"type": "geo_point", "store": true})", R"({"store":true,"type":"geo_point"})"},
      {R"({"type": "text", "analyzer": "a", "search_analyzer": "b",
           "fields": {"raw": {"type": "keyword", "doc_values": false, "analyzer": "k"}}})",
       R"({"analyzer":"a","fields":{"raw":{"analyzer":"k","type":"keyword"}},"search_analyzer":"b","type":"text"})"},
  };
  for (const auto& [definition, persisted] : cases) {
    Mapping mapping =
        parse_ok(std::string(R"({"properties": {"f": )") + definition + "}}");
    EXPECT_EQ(mapping.to_json(),
              std::string(R"({"mappings":{"properties":{"_id":{"store":false,"type":"keyword"},"f":)") +
                  persisted + "}}}")
        << definition;
  }
}

// The persisted form writes "dynamic" as the string "false", and reparsing it gives identical JSON
// with the vector dims intact.
TEST(MappingJson, ReopeningGivesTheSameMappingJson) {
  Mapping mapping = parse_ok(R"({"dynamic": false, "properties": {
      "title": {"type": "text", "fields": {"raw": {"type": "keyword"}}, "copy_to": ["all"]},
      "v": {"type": "dense_vector", "dims": 3}, "all": {"type": "text", "store": false}}})");
  const std::string persisted = mapping.to_json();
  EXPECT_NE(persisted.find(R"("dynamic":"false")"), std::string::npos);
  Mapping reopened = parse_ok(persisted);
  EXPECT_EQ(reopened.to_json(), persisted);
  EXPECT_EQ(reopened.fields()[*reopened.lookup("v")].dims, 3u);
  // "_id" now takes its key-order place instead of the last one.
  EXPECT_EQ(names(reopened), (std::vector<std::string>{"_id", "all", "title", "title.raw", "v"}));
}

// `ensure_id_field` adds `_id` only once, however often it is called.
TEST(MappingJson, DefaultMappingHoldsOnlyTheIdField) {
  Mapping mapping = default_mapping();
  mapping.ensure_id_field();
  mapping.ensure_id_field();
  EXPECT_EQ(names(mapping), std::vector<std::string>{"_id"});
  EXPECT_EQ(mapping.to_json(),
            R"({"mappings":{"properties":{"_id":{"store":false,"type":"keyword"}}}})");
}

// Every code below `kFieldTypeCount` names a type whose name maps back to it. Code 14 names none,
// and "geo_shape" has code 11.
TEST(FieldType, CodesAndNamesRoundTrip) {
  for (uint8_t code = 0; code < kFieldTypeCount; ++code) {
    auto type = field_type_from_code(code);
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(field_type_from_name(field_type_name(*type)), type);
  }
  EXPECT_EQ(field_type_from_code(14), std::nullopt);
  EXPECT_EQ(field_type_name(FieldType::kIp), "ip");
  EXPECT_EQ(static_cast<int>(*field_type_from_name("geo_shape")), 11);
}

}  // namespace
}  // namespace kesa
