// Compact JSON: the serialization of a Value without whitespace, with object keys in ascending
// byte order (Objects are already sorted) and doubles in the shortest form that reads back to the
// same value and always carries a fraction or an exponent (3.0 -> "3.0", 1e20 -> "1e20").
// Non-finite doubles are written as null. The reader parses with simdjson into a Value.
#pragma once

#include <string>
#include <string_view>

#include "kesa/core/result.h"
#include "kesa/core/value.h"

namespace kesa {

std::string to_json(const Value& value);
void append_json(const Value& value, std::string& out);
void append_json_string(std::string_view text, std::string& out);
void append_json_double(double value, std::string& out);

// The shortest decimal text that reads back as the same 32-bit float; integral values print
// without a fractional part ("2", "0.5", "1e-7").
std::string format_float32(float value);

// Parses JSON text. Non-negative integers become unsigned, negative ones signed, others double;
// of duplicate object keys the last wins. A parse failure is an InvalidQuery error carrying the
// parser's message.
Result<Value> parse_json(std::string_view text);

}  // namespace kesa
