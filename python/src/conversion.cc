/*
 * Converts Python objects into engine Value trees and Value trees back into new Python objects,
 * refusing any value nested deeper than kMaxNestingDepth. It also extracts str, path and unsigned
 * arguments, setting a Python exception on failure. init_conversion must succeed before any
 * conversion, because convert relies on the collections.abc classes it stores to recognise
 * containers that are not built in. Conversion failures come back as Error values, and some also
 * leave a Python exception pending; raise_conversion_failure keeps that pending exception in
 * preference to the Error text.
 */
#include "conversion.h"

#include <cmath>
#include <utility>
#include <vector>

namespace kesa::py {

namespace {

// collections.abc.Sequence and collections.abc.Mapping; held for the life of the process.
PyObject* abc_sequence = nullptr;
// Both stay null until init_conversion succeeds.
PyObject* abc_mapping = nullptr;

// What a NaN or infinite float becomes: null in documents, itself in requests (which refuse it).
enum class NonFinite { kNull, kKeep };

// Every conversion error has the invalid-query kind.
Error failure(std::string message) { return Error::invalid_query(std::move(message)); }

// The conversion failed with a Python exception set; the Error's text is only a fallback.
Error python_failure() { return failure("Python exception"); }

Error too_deep() {
  return failure("maximum nesting depth of " + std::to_string(kMaxNestingDepth) + " exceeded");
}

// Fails for a str that cannot be encoded, such as one with a lone surrogate. The Python error is
// taken and cleared, so the failure comes back as a plain Error.
Result<std::string> utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return failure(take_python_error_message());
  return std::string(data, static_cast<size_t>(size));
}

Result<Value> convert(PyObject* object, int depth, NonFinite non_finite);

// Tries signed 64-bit first. A positive overflow means the value is above the int64 maximum, so
// the unsigned form is tried next. For example, 2**63 becomes the unsigned 9223372036854775808,
// while 2**64 and -2**63 - 1 are both out of range.
Result<Value> convert_int(PyObject* object) {
  int overflow = 0;
  const long long signed_value = PyLong_AsLongLongAndOverflow(object, &overflow);
  // -1 is also a valid result, so only -1 with a pending exception counts as failure; an overflow
  // returns -1 without setting one.
  if (signed_value == -1 && PyErr_Occurred()) return python_failure();
  if (overflow == 0) return Value(static_cast<int64_t>(signed_value));
  if (overflow > 0) {
    const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(object);
    if (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // The overflow exception is cleared so that only the Error describes this failure.
      PyErr_Clear();
      return failure("JSON number out of range");
    }
    return Value(static_cast<uint64_t>(unsigned_value));
  }
  return failure("JSON number out of range");
}

// Converts every item yielded by iterating `object` (lists, tuples, sets, Sequences).
Result<Value> convert_iterable(PyObject* object, int depth, NonFinite non_finite) {
  // PyIter_Next returns null both at the end and on error, so PyErr_Occurred after the loop tells
  // the two apart. Sets become arrays in their iteration order.
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return python_failure();
  Array array;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    KESA_ASSIGN_OR_RETURN(Value value, convert(item.get(), depth + 1, non_finite));
    array.push_back(std::move(value));
  }
  if (PyErr_Occurred()) return python_failure();
  return Value(std::move(array));
}

// Subclasses of list also come here, and their items are read directly without calling an
// overridden __iter__. A list that shrinks during conversion ends the loop early, and items added
// during it are included.
Result<Value> convert_list(PyObject* list, int depth, NonFinite non_finite) {
  Array array;
  array.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
  // Converting an item may run Python code that changes the list, so the size is re-read and
  // each item is held by a strong reference while it is converted.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    KESA_ASSIGN_OR_RETURN(Value value, convert(item.get(), depth + 1, non_finite));
    array.push_back(std::move(value));
  }
  return Value(std::move(array));
}

// A tuple cannot change size, so its size is read once and its items are used without extra
// references.
Result<Value> convert_tuple(PyObject* tuple, int depth, NonFinite non_finite) {
  const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
  Array array;
  array.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    KESA_ASSIGN_OR_RETURN(Value value, convert(PyTuple_GET_ITEM(tuple, i), depth + 1, non_finite));
    array.push_back(std::move(value));
  }
  return Value(std::move(array));
}

Result<Value> convert_dict(PyObject* dict, int depth, NonFinite non_finite) {
  std::vector<Member> members;
  members.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t position = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &position, &borrowed_key, &borrowed_value)) {
    // Held strongly: converting the value may run code that mutates the dict.
    PyRef key = PyRef::borrow(borrowed_key);
    PyRef item = PyRef::borrow(borrowed_value);
    // A non-str key fails with no Python exception pending.
    if (!PyUnicode_Check(key.get())) return failure("dict keys must have type str");
    KESA_ASSIGN_OR_RETURN(std::string name, utf8_of(key.get()));
    KESA_ASSIGN_OR_RETURN(Value value, convert(item.get(), depth + 1, non_finite));
    members.push_back(Member{std::move(name), std::move(value)});
  }
  return Value(Object::from_members(std::move(members)));
}

// For other Mapping types: calls keys(), then looks up each key in turn. Any exception from
// keys(), iteration or lookup is left pending as a python_failure.
Result<Value> convert_mapping(PyObject* mapping, int depth, NonFinite non_finite) {
  PyRef keys = PyRef::steal(PyMapping_Keys(mapping));
  if (!keys) return python_failure();
  PyRef iterator = PyRef::steal(PyObject_GetIter(keys.get()));
  if (!iterator) return python_failure();
  std::vector<Member> members;
  while (PyRef key = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(key.get())) return failure("dict keys must have type str");
    KESA_ASSIGN_OR_RETURN(std::string name, utf8_of(key.get()));
    PyRef item = PyRef::steal(PyObject_GetItem(mapping, key.get()));
    if (!item) return python_failure();
    KESA_ASSIGN_OR_RETURN(Value value, convert(item.get(), depth + 1, non_finite));
    members.push_back(Member{std::move(name), std::move(value)});
  }
  if (PyErr_Occurred()) return python_failure();
  return Value(Object::from_members(std::move(members)));
}

// Returns 1 if `object` is an instance of `abc`, 0 if not, -1 with a Python exception set.
int is_instance(PyObject* object, PyObject* abc) { return PyObject_IsInstance(object, abc); }

// The order of checks matters. bool is tested before int, because bool is a subclass of int, so
// True becomes a bool and not 1. bytes and bytearray are refused before the Sequence test, which
// bytes would pass. Sets are not Sequences, so they are tested separately. The top level is depth
// 0, and even a scalar at depth kMaxNestingDepth + 1 is refused.
Result<Value> convert(PyObject* object, int depth, NonFinite non_finite) {
  if (depth > kMaxNestingDepth) return too_deep();
  if (object == Py_None) return Value(nullptr);
  if (PyBool_Check(object)) return Value(object == Py_True);
  if (PyLong_Check(object)) return convert_int(object);
  if (PyList_Check(object)) return convert_list(object, depth, non_finite);
  if (PyTuple_Check(object)) return convert_tuple(object, depth, non_finite);
  if (PyDict_Check(object)) return convert_dict(object, depth, non_finite);
  if (PyUnicode_Check(object)) {
    KESA_ASSIGN_OR_RETURN(std::string text, utf8_of(object));
    return Value(std::move(text));
  }
  if (PyBytes_Check(object) || PyByteArray_Check(object)) {
    return failure(std::string("unsupported type ") + Py_TYPE(object)->tp_name);
  }
  if (PyFloat_Check(object)) {
    const double number = PyFloat_AS_DOUBLE(object);
    // Documents turn NaN and infinities into null; requests keep them.
    if (!std::isfinite(number) && non_finite == NonFinite::kNull) return Value(nullptr);
    return Value(number);
  }
  if (PyAnySet_Check(object)) return convert_iterable(object, depth, non_finite);
  const int is_sequence = is_instance(object, abc_sequence);
  if (is_sequence < 0) return python_failure();
  if (is_sequence) return convert_iterable(object, depth, non_finite);
  const int is_mapping = is_instance(object, abc_mapping);
  if (is_mapping < 0) return python_failure();
  if (is_mapping) return convert_mapping(object, depth, non_finite);
  return failure(std::string("unsupported type ") + Py_TYPE(object)->tp_name);
}

Result<PyRef> build(const Value& value, int depth);

// Takes and clears the pending exception, returning its text as a plain Error.
Error python_build_failure() { return failure(take_python_error_message()); }

// Strict decoding: a Value string that is not valid UTF-8 fails with the codec's message.
Result<PyRef> build_string(const std::string& text) {
  PyRef str = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  if (!str) return python_build_failure();
  return str;
}

// Null and bool return references to the singletons. Numbers fall through to the null check after
// the switch, while strings and containers return directly.
Result<PyRef> build(const Value& value, int depth) {
  if (depth > kMaxNestingDepth) return too_deep();
  PyRef result;
  switch (value.kind()) {
    case Value::Kind::kNull:
      return PyRef::borrow(Py_None);
    case Value::Kind::kBool:
      return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case Value::Kind::kUnsigned:
      result = PyRef::steal(PyLong_FromUnsignedLongLong(value.as_unsigned()));
      break;
    case Value::Kind::kSigned:
      result = PyRef::steal(PyLong_FromLongLong(value.as_signed()));
      break;
    case Value::Kind::kDouble:
      result = PyRef::steal(PyFloat_FromDouble(value.as_double()));
      break;
    case Value::Kind::kString:
      return build_string(value.as_string());
    case Value::Kind::kArray: {
      const Array& array = value.as_array();
      result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(array.size())));
      if (!result) return python_build_failure();
      for (size_t i = 0; i < array.size(); ++i) {
        KESA_ASSIGN_OR_RETURN(PyRef item, build(array[i], depth + 1));
        // PyList_SET_ITEM takes over the item's reference, hence release().
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      return result;
    }
    case Value::Kind::kObject: {
      result = PyRef::steal(PyDict_New());
      if (!result) return python_build_failure();
      for (const Member& member : value.as_object()) {
        KESA_ASSIGN_OR_RETURN(PyRef key, build_string(member.key));
        KESA_ASSIGN_OR_RETURN(PyRef item, build(member.value, depth + 1));
        // PyDict_SetItem takes no reference, so key and item drop theirs at the end of each pass.
        // If a key repeats, its later value replaces the earlier one.
        if (PyDict_SetItem(result.get(), key.get(), item.get()) < 0) return python_build_failure();
      }
      return result;
    }
  }
  if (!result) return python_build_failure();
  return result;
}

// Re-raises the pending exception (of the same type) with "argument '<name>': " before its text.
// A UnicodeError cannot be built from a message alone (its constructor takes the codec, the
// object and the positions), so an encoding failure becomes its base ValueError with the codec's
// own text, which names the character and the problem.
void prefix_pending_error(const char* name) {
  // Does nothing when no exception is pending. The traceback and any chained cause of the original
  // are not kept.
  PyObject* type = PyErr_Occurred();
  if (type == nullptr) return;
  // Held strongly because take_python_error_message releases the pending exception, which could
  // otherwise drop the last reference to its type.
  PyRef exception_type = PyRef::borrow(
      PyErr_GivenExceptionMatches(type, PyExc_UnicodeError) ? PyExc_ValueError : type);
  const std::string message = take_python_error_message();
  PyErr_Format(exception_type.get(), "argument '%s': %s", name, message.c_str());
}

}  // namespace

// Returns false with the import or attribute error pending, and the earlier classes, if any, stay
// in place. On success, any classes held before are released first, so calling it again does not
// keep extra references.
bool init_conversion() {
  PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!module) return false;
  PyRef sequence = PyRef::steal(PyObject_GetAttrString(module.get(), "Sequence"));
  if (!sequence) return false;
  PyRef mapping = PyRef::steal(PyObject_GetAttrString(module.get(), "Mapping"));
  if (!mapping) return false;
  Py_XDECREF(abc_sequence);
  Py_XDECREF(abc_mapping);
  abc_sequence = sequence.release();
  abc_mapping = mapping.release();
  return true;
}

// For documents: NaN and infinite floats become null.
Result<Value> to_value(PyObject* object) { return convert(object, 0, NonFinite::kNull); }

// For requests: non-finite floats are kept as they are.
Result<Value> to_request_value(PyObject* object) {
  return convert(object, 0, NonFinite::kKeep);
}

// Returns a new object for every kind, including None and the bools.
Result<PyRef> to_python(const Value& value) { return build(value, 0); }

// When the conversion left a Python exception pending, that exception is raised unchanged and the
// prefix is not added. Otherwise a ValueError is raised with the prefix followed by the Error's
// message.
void raise_conversion_failure(const std::string& prefix, const Error& error) {
  if (PyErr_Occurred()) return;
  PyErr_SetString(PyExc_ValueError, (prefix + error.message()).c_str());
}

// Every engine error surfaces as a ValueError with its display text.
void raise_engine_error(const Error& error) {
  PyErr_SetString(PyExc_ValueError, error.display().c_str());
}

// Subclasses of str are accepted. A str that cannot be encoded to UTF-8 raises a ValueError whose
// text starts with the argument name.
bool extract_str(PyObject* object, const char* name, std::string& out) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %s", name,
                 Py_TYPE(object)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    prefix_pending_error(name);
    return false;
  }
  out.assign(data, static_cast<size_t>(size));
  return true;
}

// Accepts str, bytes and os.PathLike objects. A bytes path, whether given directly or returned by
// __fspath__, is used as is.
bool extract_path(PyObject* object, const char* name, std::string& out) {
  PyRef path = PyRef::steal(PyOS_FSPath(object));
  if (!path) {
    prefix_pending_error(name);
    return false;
  }
  // A str path becomes the bytes the operating system sees, as os.fsencode gives them.
  if (PyUnicode_Check(path.get())) path = PyRef::steal(PyUnicode_EncodeFSDefault(path.get()));
  if (!path) {
    prefix_pending_error(name);
    return false;
  }
  out.assign(PyBytes_AS_STRING(path.get()), static_cast<size_t>(PyBytes_GET_SIZE(path.get())));
  // The operating system would read the path only up to a NUL byte, so a path holding one would
  // name another file; refused as the built-in open() refuses it.
  if (out.find('\0') != std::string::npos) {
    // Unlike the other failures here, this message carries no argument prefix.
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  return true;
}

// bool is accepted, as True becomes 1. A negative value or one above 2**64 - 1 raises the
// OverflowError from PyLong_AsUnsignedLongLong, with the argument name put before its text.
bool extract_u64(PyObject* object, const char* name, uint64_t& out) {
  if (!PyLong_Check(object)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be interpreted as an integer",
                 name, Py_TYPE(object)->tp_name);
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_pending_error(name);
    return false;
  }
  out = value;
  return true;
}

// Fetches and clears the pending exception and returns str() of its value, or of its type when
// there is no value. Returns "unknown error" when nothing is pending or when str() or encoding
// fails, clearing any error that raised.
std::string take_python_error_message() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);
  if (!type_ref) return "unknown error";
  PyRef text = PyRef::steal(PyObject_Str(value_ref ? value_ref.get() : type_ref.get()));
  if (!text) {
    PyErr_Clear();
    return "unknown error";
  }
  const char* data = PyUnicode_AsUTF8(text.get());
  if (data == nullptr) {
    PyErr_Clear();
    return "unknown error";
  }
  return data;
}

}  // namespace kesa::py
