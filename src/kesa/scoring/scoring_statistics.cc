/*
 * Converts collection statistics to and from Value so they can pass between processes, and looks
 * up field lengths and document frequencies in them. from_value walks the top object member by
 * member and rejects unknown members, non-object sections and any count that is not an unsigned
 * integer, so malformed input yields an InvalidQuery error instead of partial statistics. to_value
 * writes the same shape back.
 */
#include "kesa/scoring/scoring_statistics.h"

#include <cmath>

namespace kesa {

namespace {

// Every rejection carries the "invalid statistics: " prefix followed by the specific reason.
Error invalid(const std::string& what) {
  return Error::invalid_query("invalid statistics: " + what);
}

// A missing member (null) and a signed, double or other non-unsigned value are rejected alike, so
// a count can never be negative or fractional.
Result<uint64_t> count_of(const Value* value, const std::string& what) {
  if (value == nullptr || !value->is_unsigned()) {
    return invalid(what + " must be a non-negative integer");
  }
  return value->as_unsigned();
}

Result<const Object*> object_of(const Value& value, const std::string& what) {
  if (!value.is_object()) return invalid(what + " must be an object");
  return &value.as_object();
}

}  // namespace

// Divides in double and rounds once to float, the same formula compute_statistics uses for local
// averages, so external and local statistics give equal averages; e.g. length_sum 30 over 4
// documents gives 7.5.
float FieldLengths::average() const {
  if (doc_count == 0) return 0.0f;
  return static_cast<float>(length_sum / static_cast<double>(doc_count));
}

const FieldLengths* ScoringStatistics::field(const std::string& name) const {
  const auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

// An absent field and an absent term both give nullopt, which lets the snapshot fall back to its
// local count rather than use 0.
std::optional<uint64_t> ScoringStatistics::doc_freq(const std::string& field,
                                                    std::string_view term) const {
  const auto by_field = terms.find(field);
  if (by_field == terms.end()) return std::nullopt;
  const auto it = by_field->second.find(std::string(term));
  if (it == by_field->second.end()) return std::nullopt;
  return it->second;
}

Value ScoringStatistics::to_value() const {
  Object out;
  // doc_count is written only when set, so an unset value stays unset after a round trip.
  if (doc_count) out.insert_or_assign("doc_count", Value(*doc_count));
  Object field_values;
  for (const auto& [name, lengths] : fields) {
    Object entry;
    entry.insert_or_assign("doc_count", Value(lengths.doc_count));
    entry.insert_or_assign("length_sum", Value(lengths.length_sum));
    field_values.insert_or_assign(name, Value(std::move(entry)));
  }
  if (!field_values.empty()) out.insert_or_assign("fields", Value(std::move(field_values)));
  Object term_values;
  for (const auto& [field, by_term] : terms) {
    Object entry;
    // A field with no terms is still written, as an empty object.
    for (const auto& [term, df] : by_term) entry.insert_or_assign(term, Value(df));
    term_values.insert_or_assign(field, Value(std::move(entry)));
  }
  if (!term_values.empty()) out.insert_or_assign("terms", Value(std::move(term_values)));
  return Value(std::move(out));
}

Result<ScoringStatistics> ScoringStatistics::from_value(const Value& value) {
  ScoringStatistics statistics;
  KESA_ASSIGN_OR_RETURN(const Object* top, object_of(value, "statistics"));
  for (const Member& member : *top) {
    if (member.key == "doc_count") {
      KESA_ASSIGN_OR_RETURN(statistics.doc_count, count_of(&member.value, "doc_count"));
    } else if (member.key == "fields") {
      KESA_ASSIGN_OR_RETURN(const Object* fields, object_of(member.value, "fields"));
      for (const Member& field : *fields) {
        const std::string where = "field '" + field.key + "'";
        KESA_ASSIGN_OR_RETURN(const Object* entry, object_of(field.value, where));
        FieldLengths lengths;
        KESA_ASSIGN_OR_RETURN(lengths.doc_count,
                              count_of(entry->find("doc_count"), where + " doc_count"));
        const Value* sum = entry->find("length_sum");
        // length_sum may be fractional but not NaN, infinite or negative.
        if (sum == nullptr || !sum->is_number() || !std::isfinite(sum->to_double()) ||
            sum->to_double() < 0) {
          return invalid(where + " length_sum must be a non-negative number");
        }
        lengths.length_sum = sum->to_double();
        // map::emplace leaves an existing entry unchanged, so a field name seen twice keeps its
        // first lengths.
        statistics.fields.emplace(field.key, lengths);
      }
    } else if (member.key == "terms") {
      KESA_ASSIGN_OR_RETURN(const Object* fields, object_of(member.value, "terms"));
      for (const Member& field : *fields) {
        KESA_ASSIGN_OR_RETURN(const Object* by_term,
                              object_of(field.value, "terms of field '" + field.key + "'"));
        // operator[] creates the field's map even when its term object is empty.
        auto& target = statistics.terms[field.key];
        for (const Member& term : *by_term) {
          KESA_ASSIGN_OR_RETURN(target[term.key],
                                count_of(&term.value, "document frequency of '" + term.key + "'"));
        }
      }
    } else {
      // Any other top-level key fails the whole parse.
      return invalid("unknown member '" + member.key + "'");
    }
  }
  return statistics;
}

}  // namespace kesa
