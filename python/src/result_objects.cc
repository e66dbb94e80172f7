// The result classes returned by Index.search: SearchResults and SearchHit. Python code cannot
// construct them; they are made only by the module.
#include <Python.h>

#include <cstring>

#include "objects.h"

namespace kesa::py {

namespace {

struct ResultObject {
  PyObject_HEAD
};

void result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char kSearchResultsDoc[] =
    "Python search results with dict-like access to \"hits\", \"total_hits\" and\n"
    "\"aggregations\". Values are converted on first access and cached.";

constexpr const char kSearchHitDoc[] =
    "A single search hit with lazy field access. \"_score\" and \"_doc_id\" are immediate;\n"
    "\"_source\" and \"fields\" are retrieved on demand through the segment's stored-document\n"
    "reader (SegmentStore).";

PyType_Slot search_results_slots[] = {
    {Py_tp_doc, const_cast<char*>(kSearchResultsDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {0, nullptr},
};

PyType_Slot search_hit_slots[] = {
    {Py_tp_doc, const_cast<char*>(kSearchHitDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {0, nullptr},
};

PyType_Spec search_results_spec = {
    "kesa._kesa.SearchResults", sizeof(ResultObject), 0, Py_TPFLAGS_DEFAULT, search_results_slots,
};

PyType_Spec search_hit_spec = {
    "kesa._kesa.SearchHit", sizeof(ResultObject), 0, Py_TPFLAGS_DEFAULT, search_hit_slots,
};

}  // namespace

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  const char* name = type->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
  return nullptr;
}

PyObject* make_search_results_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &search_results_spec, nullptr);
}

PyObject* make_search_hit_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &search_hit_spec, nullptr);
}

}  // namespace kesa::py
