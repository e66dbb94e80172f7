/*
 * Keeps an Object as a vector of members sorted by key, so find, insert_or_assign and erase all
 * binary-search with lower_bound, and equality compares the vectors in order. from_members sets up
 * that order from arbitrary input, and insert_or_assign and erase preserve it. The file also
 * converts numeric Values to double and finds the path of the first non-finite double in a tree.
 */
#include "kesa/core/value.h"

#include <algorithm>
#include <cmath>

namespace kesa {

namespace {

struct KeyLess {
  // Compares a member with a bare key, so lower_bound can search by string_view without building a
  // Member.
  bool operator()(const Member& m, std::string_view key) const { return m.key < key; }
};

}  // namespace

Object Object::from_members(std::vector<Member> members) {
  // Stable sort keeps the input order among equal keys, so the last of them is the one to keep.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  Object object;
  object.members_.reserve(members.size());
  // Example: b:1, a:2, b:3 sorts stably to a:2, b:1, b:3, and this merge leaves a:2, b:3.
  for (auto& member : members) {
    if (!object.members_.empty() && object.members_.back().key == member.key) {
      object.members_.back().value = std::move(member.value);
    } else {
      object.members_.push_back(std::move(member));
    }
  }
  return object;
}

const Value* Object::find(std::string_view key) const {
  // The binary search depends on members_ being sorted with no duplicate keys.
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value& Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  // Inserting at the lower bound keeps the vector sorted; members after that point shift up by
  // one.
  it = members_.insert(it, Member{std::move(key), std::move(value)});
  return it->value;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

// Both vectors are sorted and free of duplicates, so objects with the same members compare equal
// whatever order they were built in.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

double Value::to_double() const {
  switch (kind()) {
    case Kind::kUnsigned:
      return static_cast<double>(as_unsigned());
    case Kind::kSigned:
      return static_cast<double>(as_signed());
    case Kind::kDouble:
      return as_double();
    default:
      // Non-numeric kinds give 0.0, so a null and a zero look alike here; parse_geo_point checks
      // is_number before calling this.
      return 0.0;
  }
}

namespace {

// Appends the path of the first non-finite number below `value` to `path` and returns true, or
// leaves `path` as it was and returns false.
bool append_non_finite_path(const Value& value, std::string& path) {
  // A double is the leaf case: the path built so far is the answer when its value is not finite.
  if (value.is_double()) return !std::isfinite(value.as_double());
  const size_t length = path.size();
  if (value.is_array()) {
    const Array& array = value.as_array();
    for (size_t i = 0; i < array.size(); ++i) {
      // Array elements add "[i]" and object members add ".key" (no dot at the root), so a NaN
      // second element of member a is reported as "a[1]".
      path += "[" + std::to_string(i) + "]";
      if (append_non_finite_path(array[i], path)) return true;
      // Cutting back to length removes this element's part before the next one is tried.
      path.resize(length);
    }
  } else if (value.is_object()) {
    for (const Member& member : value.as_object()) {
      if (length > 0) path += '.';
      path += member.key;
      if (append_non_finite_path(member.value, path)) return true;
      path.resize(length);
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> find_non_finite(const Value& value) {
  std::string path;
  // A non-finite root double gives an empty path, which is still present rather than nullopt.
  if (append_non_finite_path(value, path)) return path;
  return std::nullopt;
}

}  // namespace kesa
