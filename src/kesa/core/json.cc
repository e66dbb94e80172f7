/*
 * Writes Values as compact JSON and reads JSON into Values. Numbers pass through shortest_digits,
 * which takes std::to_chars' shortest scientific text apart, and append_shortest, which lays those
 * digits out in plain or exponent notation; JSON doubles and format_float32 both use this path.
 * append_json recurses over arrays and objects and escapes strings with append_json_string.
 * parse_json hands the text to a per-thread simdjson parser and from_element converts the
 * resulting tree recursively.
 */
#include "kesa/core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <simdjson.h>

namespace kesa {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Splits std::to_chars' shortest scientific form ("-1.2345e+07") into sign, significant digits
// and the decimal exponent of the first digit.
struct DecimalDigits {
  bool negative = false;
  // A shortest round-trip double has at most 17 significant digits, well inside 32.
  char digits[32];
  int length = 0;
  int exponent = 0;  // value = 0.d1d2d3... * 10^(exponent + 1)
};

template <typename Float>
DecimalDigits shortest_digits(Float value) {
  char buffer[64];
  // Scientific format without a precision gives the shortest round-trip text, e.g. 12340000000.0
  // becomes "1.234e+10".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a finite float or double
  DecimalDigits d;
  const char* p = buffer;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  // Collects digits and drops the point: "1.234e+10" gives digits 1234, length 4.
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.length++] = *p;
  }
  // from_chars takes a leading '-' but not '+', so a '+' is skipped: "e+10" gives exponent 10 and
  // "e-07" gives -7.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, d.exponent);
  return d;
}

void append_exponent(std::string& out, int exponent) {
  out += 'e';
  // to_string writes no '+' and no leading zeros, so exponents appear as "e20" and "e-7".
  out += std::to_string(exponent);
}

void append_digits(std::string& out, const char* digits, int count) { out.append(digits, count); }

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  out += '"';
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up, other than quote and backslash, stay in the pending run; this includes
    // bytes of 0x80 and above, so UTF-8 passes through unescaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // The run before a byte that needs escaping is copied in one append, and the next run starts
    // just after that byte.
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
    }
  }
  // Copies the run left after the last escaped byte, or the whole text when nothing needed
  // escaping.
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

namespace {

// The shortest decimal text that reads back as the same value, without an exponent for values
// in [1e-5, 1e16). An integral value gets ".0" when `integral_fraction` is set (JSON, so that
// it reads back as a double) and stays bare otherwise ("2").
template <typename Float>
void append_shortest(Float value, bool integral_fraction, std::string& out) {
  const DecimalDigits d = shortest_digits(value);
  if (d.negative) out += '-';
  const int n = d.length;
  const int kk = d.exponent + 1;  // the value lies in [10^(kk-1), 10^kk)
  // Traced for 12340000000: digits 1234, n 4, kk 11, so this branch writes 1234 and seven zeros,
  // plus ".0" for JSON. Zero comes from "0e+00" as n 1, kk 1 and gives "0.0", or "0" when bare.
  if (n <= kk && kk <= 16) {
    // Integral: 1234e7 -> 12340000000
    append_digits(out, d.digits, n);
    out.append(static_cast<size_t>(kk - n), '0');
    if (integral_fraction) out += ".0";
  } else if (0 < kk && kk <= 16) {
    // 1234e-2 -> 12.34
    append_digits(out, d.digits, kk);
    out += '.';
    append_digits(out, d.digits + kk, n - kk);
  } else if (-5 < kk && kk <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    // For 1e-5, "1e-05" gives kk -4, so four zeros follow "0." and then the digit: 0.00001. 1e-6
    // has kk -5 and falls to the exponent form.
    out.append(static_cast<size_t>(-kk), '0');
    append_digits(out, d.digits, n);
  } else {
    // 1e30, 1.234e33, 1e-7
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      append_digits(out, d.digits + 1, n - 1);
    }
    // 1e16 has kk 17 and is written "1e16"; 1.5e-7 gives "1.5e-7". No ".0" is added in this form.
    append_exponent(out, kk - 1);
  }
}

}  // namespace

void append_json_double(double value, std::string& out) {
  // NaN and the infinities have no JSON number form and are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_shortest(value, true, out);
}

std::string format_float32(float value, FloatFormat format) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (format == FloatFormat::kOneDecimal) {
    char buffer[64];
    // The float is widened to double for printf; 3.26f prints "3.3" and 7 prints "7.0".
    const int length = std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(value));
    if (length > 0) {
      // snprintf returns the length it would have written, so the copy is clamped to what the
      // buffer actually holds.
      out.assign(buffer, std::min<size_t>(static_cast<size_t>(length), sizeof buffer - 1));
    }
    return out;
  }
  // Digits come from to_chars on the float itself, so 0.1f gives "0.1" rather than the longer
  // expansion of its double value; integral values stay bare, e.g. "2".
  append_shortest(value, false, out);
  return out;
}

void append_json(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kBool:
      out += value.as_bool() ? "true" : "false";
      break;
    case Value::Kind::kUnsigned: {
      // 24 bytes hold the 20 digits of any 64-bit integer plus a sign.
      char buffer[24];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.as_unsigned());
      out.append(buffer, end);
      break;
    }
    case Value::Kind::kSigned: {
      char buffer[24];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.as_signed());
      out.append(buffer, end);
      break;
    }
    case Value::Kind::kDouble:
      append_json_double(value.as_double(), out);
      break;
    case Value::Kind::kString:
      append_json_string(value.as_string(), out);
      break;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        append_json(element, out);
      }
      out += ']';
      break;
    }
    case Value::Kind::kObject: {
      out += '{';
      bool first = true;
      // Members come out in the Object's stored order, which is sorted by key.
      for (const Member& member : value.as_object()) {
        if (!first) out += ',';
        first = false;
        append_json_string(member.key, out);
        out += ':';
        append_json(member.value, out);
      }
      out += '}';
      break;
    }
  }
}

std::string to_json(const Value& value) {
  std::string out;
  append_json(value, out);
  return out;
}

namespace {

Value from_element(simdjson::dom::element element) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::ARRAY: {
      Array array;
      // value_unsafe skips the error check, since the switch on type() has already fixed the
      // element's kind.
      const simdjson::dom::array elements = element.get_array().value_unsafe();
      for (simdjson::dom::element child : elements) {
        array.push_back(from_element(child));
      }
      return Value(std::move(array));
    }
    case element_type::OBJECT: {
      std::vector<Member> members;
      const simdjson::dom::object fields = element.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair field : fields) {
        members.push_back(Member{std::string(field.key), from_element(field.value)});
      }
      // from_members sorts the keys and keeps the last of any duplicates.
      return Value(Object::from_members(std::move(members)));
    }
    case element_type::INT64:
      return Value(element.get_int64().value_unsafe());
    case element_type::UINT64:
      return Value(element.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return Value(element.get_double().value_unsafe());
    case element_type::STRING:
      return Value(std::string(element.get_string().value_unsafe()));
    case element_type::BOOL:
      return Value(element.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      break;
  }
  // A JSON null falls through to a default-constructed Value.
  return Value();
}

}  // namespace

Result<Value> parse_json(std::string_view text) {
  // One parser per thread: it keeps its buffers between calls, so parsing allocates only for
  // the resulting Value.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  // Passing true lets simdjson copy the text into its own padded buffer, because a string_view
  // carries no padding after its end.
  const auto error = parser.parse(text.data(), text.size(), true).get(root);
  if (error != simdjson::SUCCESS) {
    // The Error carries simdjson's own message for the failure.
    return Error::invalid_query(std::string(simdjson::error_message(error)));
  }
  return from_element(root);
}

}  // namespace kesa
