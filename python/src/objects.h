// The Python classes of the module and the glue shared by their methods.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "kesa/search/search_result.h"

namespace kesa::py {

// Creates the heap types; each returns a new reference, or null with a Python exception set.
PyObject* make_index_type(PyObject* module);
PyObject* make_search_results_type(PyObject* module);
PyObject* make_search_hit_type(PyObject* module);

// Wraps the result of a search in a new SearchResults (a new reference, or null with a Python
// exception set), bound to the calling thread. The result, and with it the snapshot it ran on,
// stays alive as long as the SearchResults or any of its hits.
PyObject* wrap_search_result(SearchResult result);

// tp_new of the classes that Python code cannot construct: raises TypeError
// "No constructor defined for <class name>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Runs `body` (returning PyObject*) and turns a C++ exception escaping it (only allocation
// failure in practice: engine code returns errors instead of throwing) into a Python exception,
// so none ever unwinds through the interpreter.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

}  // namespace kesa::py
