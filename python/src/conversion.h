// Conversion between Python objects and document values (kesa::Value), scalar argument
// extraction, and the mapping of failures to Python exceptions. Call with the interpreter lock
// held. Conversions recurse once per nesting level and refuse values nested deeper than
// kMaxNestingDepth, so a deep or self-referencing structure fails cleanly instead of exhausting
// the C stack.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "kesa/core/error.h"
#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "py_ref.h"

namespace kesa::py {

inline constexpr int kMaxNestingDepth = 512;

// Looks up the collections.abc classes the conversion tests against. Call once at module
// initialization; returns false with a Python exception set on failure.
bool init_conversion();

// Python object -> Value. A failure either has a Python exception set (raised by the object's
// own code, for example a Mapping whose keys() raises) or none, in which case the Error's message
// says why the object does not convert ("dict keys must have type str").
Result<Value> to_value(PyObject* object);

// Python object -> Value for a request (search body, count or delete_by_query query): as
// to_value, except that NaN and infinite floats stay as they are, for the request parser to refuse
// with the place where they stand rather than read them as null.
Result<Value> to_request_value(PyObject* object);

// Value -> Python object (a new reference). Never leaves a Python exception set on failure: the
// Error's message carries the reason.
Result<PyRef> to_python(const Value& value);

// Raises the failure of to_value: keeps a pending Python exception, otherwise raises ValueError
// "<prefix><message>" (prefix such as "depythonize failed: ").
void raise_conversion_failure(const std::string& prefix, const Error& error);

// Raises ValueError carrying an engine error's display text.
void raise_engine_error(const Error& error);

// Scalar arguments. On a wrong type or value they raise the host's TypeError or OverflowError
// with the message prefixed by "argument '<name>': " and return false.
bool extract_str(PyObject* object, const char* name, std::string& out);
// A file path: a str, bytes or os.PathLike object (os.fspath), as the file system's bytes.
bool extract_path(PyObject* object, const char* name, std::string& out);
bool extract_u64(PyObject* object, const char* name, uint64_t& out);

// str(current exception), then clears it. "unknown error" when none is set.
std::string take_python_error_message();

}  // namespace kesa::py
