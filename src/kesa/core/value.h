// Value: the document value of the engine: null, boolean, unsigned or signed 64-bit integer,
// double, UTF-8 string, array or object. A non-negative integer is always held as unsigned; a
// signed integer is always negative. Objects keep their members sorted by key in ascending byte
// order, so iteration, serialization and conversion see sorted keys. Values own their children.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kesa {

class Value;
struct Member;

using Array = std::vector<Value>;

// A map from string keys to values, stored as a vector sorted by key (byte order).
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  // Builds an object from members in any order; of duplicate keys the last one wins.
  static Object from_members(std::vector<Member> members);

  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces the member `key`; returns the stored value.
  Value& insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kUnsigned, kSigned, kDouble, kString, kArray, kObject };

  // Constructors are defined below, where Member is complete.
  Value();
  Value(std::nullptr_t);     // NOLINT: implicit
  Value(bool b);             // NOLINT: implicit
  Value(uint64_t u);         // NOLINT: implicit
  Value(int64_t i);          // NOLINT: implicit
  Value(int i);              // NOLINT: implicit
  Value(unsigned u);         // NOLINT: implicit
  Value(double d);           // NOLINT: implicit
  Value(std::string s);      // NOLINT: implicit
  Value(std::string_view s); // NOLINT: implicit
  Value(const char* s);      // NOLINT: implicit
  Value(Array a);            // NOLINT: implicit
  Value(Object o);           // NOLINT: implicit

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_unsigned() const { return kind() == Kind::kUnsigned; }
  bool is_signed() const { return kind() == Kind::kSigned; }
  bool is_integer() const { return is_unsigned() || is_signed(); }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_number() const { return is_integer() || is_double(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; the kind must match.
  bool as_bool() const { return std::get<bool>(data_); }
  uint64_t as_unsigned() const { return std::get<uint64_t>(data_); }
  int64_t as_signed() const { return std::get<int64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Any number as a double (integers converted with rounding).
  double to_double() const;

  // Member lookup on an object; nullptr for a missing key or a non-object.
  const Value* find(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }

  bool operator==(const Value& other) const { return data_ == other.data_; }

 private:
  using Data =
      std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  Data data_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member& other) const = default;
};

// Defined here, where Member is complete.
inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(uint64_t u) : data_(u) {}
inline Value::Value(int64_t i)
    : data_(i >= 0 ? Data(std::in_place_index<2>, static_cast<uint64_t>(i))
                   : Data(std::in_place_index<3>, i)) {}
inline Value::Value(int i) : Value(static_cast<int64_t>(i)) {}
inline Value::Value(unsigned u) : Value(static_cast<uint64_t>(u)) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

// Where the first NaN or infinite number in `value` stands (objects in key order, arrays in
// order), as a path of object keys and array positions such as "query.range.size.gte" or
// "sort[1]"; "" when it is `value` itself; nullopt when every number is finite.
std::optional<std::string> find_non_finite(const Value& value);

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

}  // namespace kesa
