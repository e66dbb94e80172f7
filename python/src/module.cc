// The extension module kesa._kesa: registers Index, SearchResults, SearchHit and
// set_num_threads, in that order.
#include <Python.h>

#include <cstdint>

#include "conversion.h"
#include "kesa/core/worker_pool.h"
#include "objects.h"
#include "py_ref.h"

namespace kesa::py {

namespace {

// Takes exactly one argument, positional or keyword, and returns None once the pool is configured;
// every failure returns null so Python sees the pending exception.
PyObject* module_set_num_threads(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"num_threads", nullptr};
    PyObject* num_threads_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_num_threads",
                                     const_cast<char**>(names), &num_threads_arg)) {
      return nullptr;
    }
    uint64_t num_threads = 0;
    // A false result means the argument was rejected; returning null passes that failure on to the
    // caller.
    if (!extract_u64(num_threads_arg, "num_threads", num_threads)) return nullptr;
    Result<void> configured = set_num_threads(static_cast<size_t>(num_threads));
    // An engine refusal, such as a second call, is turned into a Python exception by
    // raise_engine_error.
    if (!configured.ok()) {
      raise_engine_error(configured.error());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// The double cast through void(*)() lets the three-argument keyword function sit in the
// PyCFunction field; the all-null entry ends the table.
PyMethodDef module_functions[] = {
    {"set_num_threads",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_set_num_threads)),
     METH_VARARGS | METH_KEYWORDS,
     "set_num_threads(num_threads)\n--\n\n"
     "Configure the number of threads used for parallel search.\n\n"
     "`num_threads` is a non-negative integer: the number of worker threads of the\n"
     "process-wide pool that runs per-segment search work (0 means one per available CPU).\n"
     "It can succeed only once per process, and only before the pool has been used; any later\n"
     "call raises ValueError. If it is never called, the pool starts on first use with one\n"
     "worker per available CPU."},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 means the module has no per-module state; the type pointers live in global
// variables instead.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kesa",
    "Python module initialization.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds `type` (a new reference, possibly null) to the module under its short name.
bool add_type(PyObject* module, const char* name, PyObject* type) {
  // Stealing a possibly null type lets a failed make_*_type fall through with its exception still
  // set.
  PyRef owned = PyRef::steal(type);
  if (!owned) return false;
  if (PyModule_AddObject(module, name, owned.get()) < 0) return false;
  // PyModule_AddObject takes the reference only on success, so ownership is released only then; on
  // failure the PyRef drops it.
  owned.release();
  return true;
}

PyObject* init_module() {
  // Runs before the module and its types are created; if it fails, nothing is built.
  if (!init_conversion()) return nullptr;
  PyRef module = PyRef::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  // Functions are added after the classes so that the attributes appear in registration order.
  if (!add_type(module.get(), "Index", make_index_type(module.get())) ||
      !add_type(module.get(), "SearchResults", make_search_results_type(module.get())) ||
      !add_type(module.get(), "SearchHit", make_search_hit_type(module.get())) ||
      PyModule_AddFunctions(module.get(), module_functions) < 0) {
    // Returning here lets the PyRef release the partly built module.
    return nullptr;
  }
  return module.release();
}

}  // namespace

}  // namespace kesa::py

// Wrapped in guarded so an allocation failure during import becomes a Python exception instead of
// unwinding through the interpreter.
PyMODINIT_FUNC PyInit__kesa() {
  return kesa::py::guarded([] { return kesa::py::init_module(); });
}
