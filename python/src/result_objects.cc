// The result classes returned by Index.search: SearchResults and SearchHit. Python code cannot
// construct them; they are made only by the module. Both build their Python values on first
// access to a key and cache them, so repeated access returns the identical object. A
// SearchResults and its hits share the engine's SearchResult (which holds the snapshot and the
// request's source filter and field list), so stored sources stay readable after later writes
// and after the Index is gone.
#include <Python.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversion.h"
#include "kesa/core/json.h"
#include "objects.h"
#include "py_ref.h"
#include "thread_binding.h"

namespace kesa::py {

namespace {

constexpr const char* kSearchResultsTypeName = "kesa._kesa.SearchResults";
constexpr const char* kSearchHitTypeName = "kesa._kesa.SearchHit";

PyTypeObject* search_results_type = nullptr;
PyTypeObject* search_hit_type = nullptr;

// The C++ side of a result object, allocated separately so that it can be leaked whole when the
// object is destroyed on a thread other than its own.
struct ResultState {
  std::shared_ptr<const SearchResult> result;  // shared read-only by a SearchResults and its hits
  size_t hit = 0;  // the position of a SearchHit's hit in result->hits
  ThreadBinding binding;
  BorrowFlag borrow;
};

// The three cached keys of SearchResults, in keys() order.
enum ResultsKey { kHits, kTotalHits, kAggregations, kResultsKeyCount };
constexpr std::array<std::string_view, kResultsKeyCount> kResultsKeys = {"hits", "total_hits",
                                                                         "aggregations"};

// The keys of SearchHit, in keys() order.
enum HitKey {
  kScore,
  kDocId,
  kId,
  kSource,
  kFields,
  kSort,
  kExplanation,
  kInnerHits,
  kHighlight,
  kHitKeyCount
};
constexpr std::array<std::string_view, kHitKeyCount> kHitKeys = {
    "_score",       "_doc_id",    "_id",      "_source", "fields", "sort",
    "_explanation", "inner_hits", "highlight"};

// Both classes share this layout: the state and one cache slot per key (only the lazily built
// keys use theirs). The caches are owned references, visited by the garbage collector.
constexpr size_t kCacheSlots = kHitKeyCount;

struct ResultObject {
  PyObject_HEAD
  ResultState* state;
  PyObject* cache[kCacheSlots];
};

ResultObject* as_result(PyObject* self) { return reinterpret_cast<ResultObject*>(self); }
ResultState& state_of(PyObject* self) { return *as_result(self)->state; }
const char* type_name_of(PyObject* self) {
  return Py_TYPE(self) == search_hit_type ? kSearchHitTypeName : kSearchResultsTypeName;
}

// The thread check, then taking the object's use.
std::optional<BorrowGuard> enter(PyObject* self, BorrowGuard::Mode mode) {
  ResultState& state = state_of(self);
  if (!state.binding.check(type_name_of(self))) return std::nullopt;
  return BorrowGuard::acquire(state.borrow, mode);
}

// The position of `key` in `table`; -1 for a str that is not there; -2 with TypeError set for a
// key that is not a str.
template <size_t N>
int key_index(PyObject* key, const std::array<std::string_view, N>& table) {
  std::string text;
  if (!extract_str(key, "key", text)) return -2;
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<int>(i);
  }
  return -1;
}

PyObject* raise_key_error(PyObject* key) {
  PyErr_SetObject(PyExc_KeyError, key);
  return nullptr;
}

PyObject* new_reference(PyObject* object) {
  Py_INCREF(object);
  return object;
}

// Converts a value for a cache slot; a failure raises ValueError "<prefix><converter message>".
PyObject* convert_result(const Value& value, const char* prefix) {
  Result<PyRef> converted = to_python(value);
  if (!converted.ok()) {
    PyErr_SetString(PyExc_ValueError, (prefix + converted.error().message()).c_str());
    return nullptr;
  }
  return std::move(converted).value().release();
}

// Returns the cached object of `slot`, building it with `build` (a new reference or null) on
// first access. Nothing is cached after a failure.
template <typename Build>
PyObject* cached(PyObject* self, size_t slot, Build&& build) {
  PyObject*& entry = as_result(self)->cache[slot];
  if (entry == nullptr) {
    PyObject* built = build();
    if (built == nullptr) return nullptr;
    entry = built;
  }
  return new_reference(entry);
}

PyObject* make_list(const std::vector<std::string_view>& names) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    PyObject* name =
        PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
    if (name == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
  }
  return list.release();
}

// --- SearchHit ---------------------------------------------------------------------------------

const Hit& hit_of(PyObject* self) {
  const ResultState& state = state_of(self);
  return state.result->hits[state.hit];
}

// Converts an engine read of the hit: its error raised, nothing (nullopt) as None.
PyObject* convert_read(const Result<std::optional<Value>>& read) {
  if (!read.ok()) {
    raise_engine_error(read.error());
    return nullptr;
  }
  if (!read->has_value()) Py_RETURN_NONE;
  return convert_result(**read, "");
}

PyObject* build_source(PyObject* self) {
  return convert_read(state_of(self).result->source(hit_of(self)));
}

PyObject* build_fields(PyObject* self) {
  return convert_read(state_of(self).result->field_values(hit_of(self)));
}

PyObject* build_id(PyObject* self) {
  Result<std::optional<std::string>> id = state_of(self).result->id(hit_of(self));
  if (!id.ok()) {
    raise_engine_error(id.error());
    return nullptr;
  }
  if (!id->has_value()) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize((*id)->data(), static_cast<Py_ssize_t>((*id)->size()));
}

PyObject* build_sort(PyObject* self) {
  return convert_read(state_of(self).result->sort_values(hit_of(self)));
}

bool hit_has_key(PyObject* self, int key) {
  const SearchResult& result = *state_of(self).result;
  switch (key) {
    case kScore:
    case kDocId:
    case kId:
      return true;
    case kSource:
      return result.shows_source();
    case kFields:
      return !result.fields.empty();
    case kSort:
      return hit_of(self).sort_values.has_value();
    case kHighlight:
      return result.highlight.has_value();
    case kInnerHits:
      return hit_of(self).inner_hits.has_value();
    case kExplanation:
      // Compiles the request's query on the first question (once per search), never per hit.
      return result.has_explanation(hit_of(self));
    default:
      return false;
  }
}

// Item access on a SearchHit whose use is already taken.
PyObject* hit_item(PyObject* self, PyObject* key) {
  const int index = key_index(key, kHitKeys);
  if (index == -2) return nullptr;
  if (index == -1) return raise_key_error(key);
  const Hit& hit = hit_of(self);
  switch (index) {
    case kScore:
      return PyFloat_FromDouble(static_cast<double>(hit.score));
    case kDocId:
      return PyLong_FromUnsignedLong(hit.doc);
    case kId:
      return cached(self, kId, [&] { return build_id(self); });
    case kSource:
      return cached(self, kSource, [&] { return build_source(self); });
    case kFields:
      return cached(self, kFields, [&] { return build_fields(self); });
    case kSort:
      return cached(self, kSort, [&] { return build_sort(self); });
    case kHighlight:
      return cached(self, kHighlight, [&] {
        return convert_read(state_of(self).result->highlight_of(hit_of(self)));
      });
    case kInnerHits:
      return cached(self, kInnerHits, [&] { return convert_read(hit.inner_hits); });
    case kExplanation:
      // Explained on first read only, so that a search whose explanations nobody reads costs
      // nothing more per hit.
      return cached(self, kExplanation, [&] {
        return convert_read(state_of(self).result->explanation(hit_of(self)));
      });
    default:
      Py_RETURN_NONE;
  }
}

std::vector<std::string_view> hit_keys(PyObject* self) {
  std::vector<std::string_view> keys;
  for (int i = 0; i < kHitKeyCount; ++i) {
    if (hit_has_key(self, i)) keys.push_back(kHitKeys[i]);
  }
  return keys;
}

// --- SearchResults -----------------------------------------------------------------------------

bool results_has_key(PyObject* self, int key) {
  return key != kAggregations || state_of(self).result->aggregations.has_value();
}

PyObject* make_hit(const std::shared_ptr<const SearchResult>& result, size_t position) {
  PyRef object = PyRef::steal(search_hit_type->tp_alloc(search_hit_type, 0));
  if (!object) return nullptr;
  as_result(object.get())->state =
      new ResultState{result, position, ThreadBinding(), BorrowFlag()};
  return object.release();
}

PyObject* build_hits(PyObject* self) {
  const std::shared_ptr<const SearchResult>& result = state_of(self).result;
  const size_t count = result->hits.size();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    PyObject* hit = make_hit(result, i);
    if (hit == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), hit);
  }
  return list.release();
}

PyObject* build_total_hits(PyObject* self) {
  const SearchResult& result = *state_of(self).result;
  PyRef relation = PyRef::steal(PyUnicode_FromString(result.total_is_lower_bound ? "gte" : "eq"));
  PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(result.total));
  PyRef dict = PyRef::steal(PyDict_New());
  if (!relation || !value || !dict ||
      PyDict_SetItemString(dict.get(), "relation", relation.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "value", value.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

PyObject* build_aggregations(PyObject* self) {
  // The results become JSON only now, on the first read of the key.
  const std::optional<Value> json = state_of(self).result->aggregations_json();
  return convert_result(json ? *json : Value(Object()), "pythonize aggs: ");
}

// Item access on a SearchResults whose use is already taken.
PyObject* results_item(PyObject* self, PyObject* key) {
  const int index = key_index(key, kResultsKeys);
  if (index == -2) return nullptr;
  if (index == -1 || !results_has_key(self, index)) return raise_key_error(key);
  switch (index) {
    case kHits:
      return cached(self, kHits, [&] { return build_hits(self); });
    case kTotalHits:
      return cached(self, kTotalHits, [&] { return build_total_hits(self); });
    default:
      return cached(self, kAggregations, [&] { return build_aggregations(self); });
  }
}

std::vector<std::string_view> results_keys(PyObject* self) {
  std::vector<std::string_view> keys;
  for (int i = 0; i < kResultsKeyCount; ++i) {
    if (results_has_key(self, i)) keys.push_back(kResultsKeys[i]);
  }
  return keys;
}

// --- Slots shared by both classes, dispatching on the type -------------------------------------

bool is_hit(PyObject* self) { return Py_TYPE(self) == search_hit_type; }

PyObject* item(PyObject* self, PyObject* key) {
  return is_hit(self) ? hit_item(self, key) : results_item(self, key);
}

std::vector<std::string_view> present_keys(PyObject* self) {
  return is_hit(self) ? hit_keys(self) : results_keys(self);
}

PyObject* result_subscript(PyObject* self, PyObject* key) {
  return guarded([&]() -> PyObject* {
    std::optional<BorrowGuard> use = enter(self, BorrowGuard::Mode::kExclusive);
    if (!use) return nullptr;
    return item(self, key);
  });
}

char** keywords(const char** names) { return const_cast<char**>(names); }

PyObject* result_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"key", "default", nullptr};
    PyObject* key = nullptr;
    PyObject* fallback = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:get", keywords(names), &key, &fallback)) {
      return nullptr;
    }
    if (!state_of(self).binding.check(type_name_of(self))) return nullptr;
    PyObject* value = nullptr;
    if (std::optional<BorrowGuard> use = enter(self, BorrowGuard::Mode::kExclusive)) {
      value = item(self, key);
    }
    if (value != nullptr) return value;
    PyErr_Clear();
    return new_reference(fallback);
  });
}

PyObject* result_keys(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::optional<BorrowGuard> use = enter(self, BorrowGuard::Mode::kShared);
    if (!use) return nullptr;
    return make_list(present_keys(self));
  });
}

// As guarded(), for the slots that return a status or a length instead of an object.
template <typename Body>
auto guarded_status(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
}

Py_ssize_t result_length(PyObject* self) {
  return guarded_status([&]() -> Py_ssize_t {
    std::optional<BorrowGuard> use = enter(self, BorrowGuard::Mode::kShared);
    if (!use) return -1;
    return static_cast<Py_ssize_t>(present_keys(self).size());
  });
}

int result_contains(PyObject* self, PyObject* key) {
  return guarded_status([&]() -> int {
    std::optional<BorrowGuard> use = enter(self, BorrowGuard::Mode::kShared);
    if (!use) return -1;
    const int index = is_hit(self) ? key_index(key, kHitKeys) : key_index(key, kResultsKeys);
    if (index == -2) return -1;
    if (index == -1) return 0;
    return (is_hit(self) ? hit_has_key(self, index) : results_has_key(self, index)) ? 1 : 0;
  });
}

PyObject* result_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    std::optional<BorrowGuard> use = enter(self, BorrowGuard::Mode::kShared);
    if (!use) return nullptr;
    std::string text;
    if (is_hit(self)) {
      const Hit& hit = hit_of(self);
      text = "SearchHit(_score=" + format_float32(hit.score) +
             ", _doc_id=" + std::to_string(hit.doc) + ")";
    } else {
      const SearchResult& result = *state_of(self).result;
      const size_t aggregations = result.aggregations ? result.aggregations->size() : 0;
      text = "SearchResults(total_hits=" + std::to_string(result.total) +
             ", hits=" + std::to_string(result.hits.size()) +
             ", aggregations=" + std::to_string(aggregations) + ")";
    }
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

int result_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  for (PyObject* entry : as_result(self)->cache) Py_VISIT(entry);
  return 0;
}

int result_clear(PyObject* self) {
  // Only the owner thread lets go of the contents; a collection on another thread leaves the
  // cycle for a later collection on the owner thread.
  ResultState* state = as_result(self)->state;
  if (state != nullptr && !state->binding.on_owner_thread()) return 0;
  for (PyObject*& entry : as_result(self)->cache) Py_CLEAR(entry);
  return 0;
}

void result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  ResultState* state = as_result(self)->state;
  // Released only on the creating thread; elsewhere the contents are leaked on purpose.
  if (state == nullptr || state->binding.check_drop(type_name_of(self))) {
    for (PyObject*& entry : as_result(self)->cache) Py_CLEAR(entry);
    delete state;
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// The notebook display: an HTML table built by the pure-Python kesa._html module from the
// object's own keys, so it reads exactly what item access returns.
PyObject* result_repr_html(PyObject* self, PyObject*) {
  PyRef module = PyRef::steal(PyImport_ImportModule("kesa._html"));
  if (!module) return nullptr;
  return PyObject_CallMethod(module.get(), is_hit(self) ? "hit_html" : "results_html", "O",
                             self);
}

PyMethodDef results_methods[] = {
    {"keys", result_keys, METH_NOARGS,
     "keys($self)\n--\n\n"
     "Return [\"hits\", \"total_hits\"], plus \"aggregations\" when the request had any."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(result_get)),
     METH_VARARGS | METH_KEYWORDS,
     "get($self, key, default)\n--\n\n"
     "Return results[key], or `default` when that fails. Both arguments are required."},
    {"_repr_html_", result_repr_html, METH_NOARGS,
     "_repr_html_($self)\n--\n\n"
     "Return a compact HTML table of the hits (score, _id, a few source fields)."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef hit_methods[] = {
    {"keys", result_keys, METH_NOARGS,
     "keys($self)\n--\n\n"
     "Return the keys present for this hit, in the order \"_score\", \"_doc_id\", \"_id\",\n"
     "\"_source\", \"fields\", \"sort\", \"_explanation\", \"inner_hits\"."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(result_get)),
     METH_VARARGS | METH_KEYWORDS,
     "get($self, key, default)\n--\n\n"
     "Return hit[key], or `default` when that fails. Both arguments are required."},
    {"_repr_html_", result_repr_html, METH_NOARGS,
     "_repr_html_($self)\n--\n\n"
     "Return a compact HTML table of this hit's keys and values."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kSearchResultsDoc[] =
    "Python search results with dict-like access to \"hits\", \"total_hits\" and\n"
    "\"aggregations\". Values are converted on first access and cached.";

constexpr const char kSearchHitDoc[] =
    "A single search hit with lazy field access. \"_score\" and \"_doc_id\" are immediate;\n"
    "\"_source\" and \"fields\" are retrieved on demand through the segment's stored-document\n"
    "reader (SegmentStore). \"_id\" is the document's _id, read from the segment's _id column on\n"
    "first access.";

PyType_Slot search_results_slots[] = {
    {Py_tp_doc, const_cast<char*>(kSearchResultsDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(result_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(result_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_methods, results_methods},
    {Py_mp_subscript, reinterpret_cast<void*>(result_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(result_length)},
    {Py_sq_contains, reinterpret_cast<void*>(result_contains)},
    {0, nullptr},
};

PyType_Slot search_hit_slots[] = {
    {Py_tp_doc, const_cast<char*>(kSearchHitDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(result_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(result_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_methods, hit_methods},
    {Py_mp_subscript, reinterpret_cast<void*>(result_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(result_length)},
    {Py_sq_contains, reinterpret_cast<void*>(result_contains)},
    {0, nullptr},
};

PyType_Spec search_results_spec = {
    kSearchResultsTypeName, sizeof(ResultObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    search_results_slots,
};

PyType_Spec search_hit_spec = {
    kSearchHitTypeName, sizeof(ResultObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    search_hit_slots,
};

// Creates a type from `definition` and keeps a reference in `slot` for creating instances.
PyObject* make_type(PyObject* module, PyType_Spec* definition, PyTypeObject*& slot) {
  PyObject* type = PyType_FromModuleAndSpec(module, definition, nullptr);
  if (type == nullptr) return nullptr;
  Py_XDECREF(reinterpret_cast<PyObject*>(slot));
  Py_INCREF(type);
  slot = reinterpret_cast<PyTypeObject*>(type);
  return type;
}

}  // namespace

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  const char* name = type->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
  return nullptr;
}

PyObject* make_search_results_type(PyObject* module) {
  return make_type(module, &search_results_spec, search_results_type);
}

PyObject* make_search_hit_type(PyObject* module) {
  return make_type(module, &search_hit_spec, search_hit_type);
}

PyObject* wrap_search_result(SearchResult result) {
  auto shared = std::make_shared<const SearchResult>(std::move(result));
  PyRef object = PyRef::steal(search_results_type->tp_alloc(search_results_type, 0));
  if (!object) return nullptr;
  as_result(object.get())->state =
      new ResultState{std::move(shared), 0, ThreadBinding(), BorrowFlag()};
  return object.release();
}

}  // namespace kesa::py
