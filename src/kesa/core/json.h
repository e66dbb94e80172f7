// Compact JSON: the serialization of a Value without whitespace, with object keys in ascending
// byte order (Objects are already sorted) and doubles in the shortest form that reads back to the
// same value and always carries a fraction or an exponent (3.0 -> "3.0", 1e20 -> "1e20").
// Non-finite doubles are written as null. The reader parses with simdjson into a Value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kesa/core/result.h"
#include "kesa/core/value.h"

namespace kesa {

std::string to_json(const Value& value);
void append_json(const Value& value, std::string& out);
void append_json_string(std::string_view text, std::string& out);
void append_json_double(double value, std::string& out);

// How format_float32 writes a value.
enum class FloatFormat : uint8_t {
  kShortest,    // the shortest text that reads back as the same float; integral values bare
  kOneDecimal,  // rounded to one digit after the point ("3.3" for 3.26, "7.0")
};

// A 32-bit float as text: by default the shortest decimal text that reads back as the same
// value, integral values without a fractional part ("2", "0.5", "1e-7"); "NaN", "inf" and
// "-inf" for the values that are not finite. Doubles in JSON go through the same digits.
std::string format_float32(float value, FloatFormat format = FloatFormat::kShortest);

// Parses JSON text. Non-negative integers become unsigned, negative ones signed, others double;
// of duplicate object keys the last wins. A parse failure is an InvalidQuery error carrying the
// parser's message.
Result<Value> parse_json(std::string_view text);

}  // namespace kesa
