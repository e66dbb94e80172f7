// The Index class: one Python object owning one IndexEngine. Every method binds its arguments,
// checks the calling thread, takes exclusive (or shared) use of the object, extracts scalar
// arguments, converts document arguments and only then calls the engine, releasing its use on
// every path.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversion.h"
#include "gil.h"
#include "kesa/index/index_engine.h"
#include "objects.h"
#include "py_ref.h"
#include "thread_binding.h"

namespace kesa::py {

namespace {

// The type's qualified name, used as the spec name and passed to the thread-binding checks in
// enter and index_dealloc.
constexpr const char* kIndexTypeName = "kesa._kesa.Index";
// Prefix of the ValueError raised when a Python argument does not convert into a Value and no
// Python exception of its own is pending.
constexpr const char* kDepythonizeFailed = "depythonize failed: ";

// Set by make_index_type, which keeps one strong reference here; wrap_engine allocates through it,
// so create and open work only after the type has been made.
PyTypeObject* index_type = nullptr;

// The C++ side of an Index, allocated separately so that its lifetime is plain C++.
struct IndexState {
  // Every method dereferences this without a null check; it is filled only by wrap_engine from a
  // successful create or open.
  std::unique_ptr<IndexEngine> engine;
  // Ties the object to the thread that made it: enter checks it before any work, and index_dealloc
  // frees the state only where check_drop agrees.
  ThreadBinding binding;
  // The use flag that BorrowGuard takes: exclusively for the methods that call the engine with the
  // lock released, shared for buffered_doc_count.
  BorrowFlag borrow;
};

// Only the object header and one pointer; tp_alloc zero-fills the memory, so `state` reads null
// until wrap_engine sets it, which index_dealloc relies on.
struct IndexObject {
  PyObject_HEAD
  IndexState* state;
};

// Assumes an IndexObject with its state set; every instance method reaches it through enter or
// after enter has passed.
IndexState& state_of(PyObject* self) { return *reinterpret_cast<IndexObject*>(self)->state; }

// Steps common to every instance method after argument binding: the thread check, then taking
// the object's use.
std::optional<BorrowGuard> enter(PyObject* self, BorrowGuard::Mode mode) {
  // A failed thread check returns nullopt, and each caller then returns nullptr at once without
  // touching the engine.
  IndexState& state = state_of(self);
  if (!state.binding.check(kIndexTypeName)) return std::nullopt;
  // The guard lives in the caller's optional, so the use ends when that optional is destroyed, on
  // every early return as well as on success.
  return BorrowGuard::acquire(state.borrow, mode);
}

// The default for all instance methods except buffered_doc_count.
std::optional<BorrowGuard> enter(PyObject* self) {
  return enter(self, BorrowGuard::Mode::kExclusive);
}

// Converts a document, query or mapping argument; raises "depythonize failed: {}" on failure.
// A request keeps its non-finite numbers for the engine to refuse.
std::optional<Value> convert_argument(PyObject* object, bool request = false) {
  // request=true keeps NaN and infinite floats so the request parser can refuse them with their
  // place; plain documents and mappings go through to_value.
  Result<Value> value = request ? to_request_value(object) : to_value(object);
  if (!value.ok()) {
    // A pending Python exception from the object's own code is kept; otherwise a ValueError
    // "depythonize failed: <message>" is raised.
    raise_conversion_failure(kDepythonizeFailed, value.error());
    return std::nullopt;
  }
  // Moves the converted Value out of the Result, since the Result is discarded right after.
  return std::move(value).value();
}

// Extracts an optional u64 argument: absent or None gives `fallback`.
bool extract_u64_or(PyObject* object, const char* name, uint64_t fallback, uint64_t& out) {
  // nullptr is an argument the caller left out (the optional slots start at nullptr); None is
  // treated the same. For example search(q) and search(q, size=None) both give kDefaultPageSize.
  if (object == nullptr || object == Py_None) {
    out = fallback;
    return true;
  }
  return extract_u64(object, name, out);
}

PyObject* wrap_engine(std::unique_ptr<IndexEngine> engine) {
  // tp_alloc returns a new reference, or null with an exception set, which the check below passes
  // on.
  PyRef object = PyRef::steal(index_type->tp_alloc(index_type, 0));
  if (!object) return nullptr;
  // Ownership of the engine moves into a heap IndexState; if allocation failed above, the engine
  // is still owned by this function's parameter and is destroyed on return.
  reinterpret_cast<IndexObject*>(object.get())->state =
      new IndexState{std::move(engine), ThreadBinding(), BorrowFlag()};
  // Hands the single new reference to the caller.
  return object.release();
}

// The parser's keyword list is declared non-const in the C API; it only reads the names, so the
// cast leaves the static arrays unchanged.
char** keywords(const char** names) { return const_cast<char**>(names); }

// A static method: no self and no enter. The steps are parse, extract the path and budget, convert
// the mapping, then create the engine with the lock released.
PyObject* index_create(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"path", "mapping", "memory_budget", nullptr};
    PyObject* path_arg = nullptr;
    // Defaults to None so that an omitted mapping and mapping=None both mean an index without
    // mapped fields.
    PyObject* mapping_arg = Py_None;
    PyObject* budget_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:create", keywords(names), &path_arg,
                                     &mapping_arg, &budget_arg)) {
      return nullptr;
    }
    std::string path;
    // Overwritten on every successful path by extract_u64_or, with kDefaultMemoryBudget when the
    // argument is absent or None.
    uint64_t memory_budget = 0;
    if (!extract_path(path_arg, "path", path) ||
        !extract_u64_or(budget_arg, "memory_budget", IndexEngine::kDefaultMemoryBudget,
                        memory_budget)) {
      return nullptr;
    }
    std::optional<Value> definition;
    // Converted only when given; definition stays empty otherwise and the engine gets a null
    // pointer.
    if (mapping_arg != Py_None) {
      definition = convert_argument(mapping_arg);
      if (!definition) return nullptr;
    }
    // The lambda reads only the C++ path, definition and budget, as the rule for code run without
    // the lock requires.
    Result<std::unique_ptr<IndexEngine>> engine =
        without_gil([&] {
          return IndexEngine::create(path, definition ? &*definition : nullptr, memory_budget);
        });
    if (!engine.ok()) {
      raise_engine_error(engine.error());
      return nullptr;
    }
    // Should wrapping fail on allocation, the new engine is destroyed with wrap_engine's parameter
    // and the MemoryError propagates.
    return wrap_engine(std::move(engine).value());
  });
}

// Like create, but without a mapping: the mapping and settings come from the file.
PyObject* index_open(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"path", "memory_budget", nullptr};
    PyObject* path_arg = nullptr;
    PyObject* budget_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:open", keywords(names), &path_arg,
                                     &budget_arg)) {
      return nullptr;
    }
    std::string path;
    uint64_t memory_budget = 0;
    if (!extract_path(path_arg, "path", path) ||
        !extract_u64_or(budget_arg, "memory_budget", IndexEngine::kDefaultMemoryBudget,
                        memory_budget)) {
      return nullptr;
    }
    Result<std::unique_ptr<IndexEngine>> engine =
        without_gil([&] { return IndexEngine::open(path, memory_budget); });
    if (!engine.ok()) {
      raise_engine_error(engine.error());
      return nullptr;
    }
    // Holds a value only when open fell back from a damaged newest commit to an earlier one.
    if (std::optional<uint64_t> generation = (*engine)->opened_fallback_generation()) {
      // The newest commit is lost: say so, naming what was opened instead.
      const std::string message = path + ": the newest commit is damaged; opened the previous "
                                         "commit (generation " + std::to_string(*generation) + ")";
      // PyErr_WarnEx returns -1 when the warning filters turn the warning into an exception; the
      // open then fails and the engine is dropped.
      if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) return nullptr;
    }
    return wrap_engine(std::move(engine).value());
  });
}

// Binds the one `id` argument of get and delete.
bool bind_id(PyObject* args, PyObject* kwargs, const char* format, PyObject*& id_arg) {
  // One keyword list for both callers; `format` ("O:get" or "O:delete") names the method in the
  // parser's error messages.
  static const char* names[] = {"id", nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords(names), &id_arg) != 0;
}

// Order: bind arguments, enter, convert the document, then add with the lock released.
PyObject* index_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"doc", nullptr};
    PyObject* document_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add", keywords(names), &document_arg)) {
      return nullptr;
    }
    // The use is held across the conversion, which can run arbitrary Python code of the argument,
    // and across the engine call.
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    std::optional<Value> document = convert_argument(document_arg);
    if (!document) return nullptr;
    IndexEngine& engine = *state_of(self).engine;
    // `document` stays alive in this scope while the engine reads it without the lock.
    if (Result<void> added = without_gil([&] { return engine.add(*document); }); !added.ok()) {
      raise_engine_error(added.error());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// count and delete_by_query: one "query" argument in, a number of documents out. `format` is
// the argument format with the method's name ("O:count").
PyObject* query_to_document_count(PyObject* self, PyObject* args, PyObject* kwargs,
                                  const char* format,
                                  Result<uint64_t> (IndexEngine::*run)(const Value&)) {
  // Shared body of count and delete_by_query; the method pointer chooses which engine call runs.
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"query", nullptr};
    PyObject* query_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords(names), &query_arg)) {
      return nullptr;
    }
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    // Converted as a request, so non-finite numbers reach the query parser as they are.
    std::optional<Value> query = convert_argument(query_arg, true);
    if (!query) return nullptr;
    IndexEngine& engine = *state_of(self).engine;
    // The pointer-to-member call runs count or delete_by_query on the same engine with the lock
    // released.
    Result<uint64_t> documents = without_gil([&] { return (engine.*run)(*query); });
    if (!documents.ok()) {
      raise_engine_error(documents.error());
      return nullptr;
    }
    // The document count is a uint64_t, which an unsigned long long always holds.
    return PyLong_FromUnsignedLongLong(*documents);
  });
}

PyObject* index_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  return query_to_document_count(self, args, kwargs, "O:count", &IndexEngine::count);
}

PyObject* index_delete_by_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return query_to_document_count(self, args, kwargs, "O:delete_by_query",
                                 &IndexEngine::delete_by_query);
}

// Converts an engine value into a Python object, raising "pythonize failed: {}" on failure.
PyObject* pythonize(const Value& value) {
  // to_python leaves no Python exception set, so the raise below always produces ValueError
  // "pythonize failed: <message>".
  Result<PyRef> converted = to_python(value);
  if (!converted.ok()) {
    raise_conversion_failure("pythonize failed: ", converted.error());
    return nullptr;
  }
  // Releases the PyRef's new reference to the caller.
  return std::move(converted).value().release();
}

PyObject* index_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* id_arg = nullptr;
    // The id is bound first and extracted only after enter, so a wrong thread is reported before a
    // wrong id type.
    if (!bind_id(args, kwargs, "O:get", id_arg)) return nullptr;
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    std::string id;
    if (!extract_str(id_arg, "id", id)) return nullptr;
    IndexEngine& engine = *state_of(self).engine;
    // An empty optional inside a successful Result means no live document has that id.
    Result<std::optional<Value>> source = without_gil([&] { return engine.get(id); });
    if (!source.ok()) {
      raise_engine_error(source.error());
      return nullptr;
    }
    // Py_RETURN_NONE returns a new reference to None.
    if (!*source) Py_RETURN_NONE;
    // {"_id": id, "_source": source}, converted like every document value.
    Object found;
    // The id string is no longer needed here, so it moves into the result.
    found.insert_or_assign("_id", Value(std::move(id)));
    // Unwraps Result, then optional, and moves the stored document in without a copy.
    found.insert_or_assign("_source", std::move(**source));
    // For example get("a") on a document {"x": 1} gives {"_id": "a", "_source": {"x": 1}}.
    return pythonize(Value(std::move(found)));
  });
}

PyObject* index_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* id_arg = nullptr;
    if (!bind_id(args, kwargs, "O:delete", id_arg)) return nullptr;
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    std::string id;
    if (!extract_str(id_arg, "id", id)) return nullptr;
    IndexEngine& engine = *state_of(self).engine;
    Result<bool> deleted = without_gil([&] { return engine.delete_document(id); });
    if (!deleted.ok()) {
      raise_engine_error(deleted.error());
      return nullptr;
    }
    // True when a document with the id existed and was deleted, False otherwise.
    return PyBool_FromLong(*deleted ? 1 : 0);
  });
}

// The documents of a bulk's list, converted a chunk at a time with the interpreter lock taken
// back for the chunk, and handed to the engine one by one: the batch is never held converted as
// a whole, and the lock changes hands once per chunk rather than once per document. A failed
// conversion leaves its Python error set and stops the bulk.
class ListDocuments final : public DocumentSource {
 public:
  // `list` is borrowed from the call's arguments, which keep it alive for the whole bulk;
  // `released` must outlive this object, which index_bulk ensures by declaring it first.
  ListDocuments(PyObject* list, ReleasedGil& released) : list_(list), released_(released) {}

  // Called by engine.bulk with the lock released; the returned pointer stays valid until the call
  // that refills the chunk clears it.
  Result<const Value*> next() override {
    // Refills only when every converted document has been handed out; the first call starts at 0
    // == 0 and converts the first chunk.
    if (position_ == chunk_.size()) {
      chunk_.clear();
      position_ = 0;
      convert_chunk();
      // The engine gets an Error naming the item; the Python exception raised in convert_chunk is
      // what the caller reports. A bad third item gives "bulk item 2", since next_index_ was not
      // advanced.
      if (failed_) return Error::invalid_query("bulk item " + std::to_string(next_index_));
      // A null pointer ends the stream once the list is exhausted: 600 items convert as 256, 256
      // and 88, and the fourth refill finds nothing.
      if (chunk_.empty()) return static_cast<const Value*>(nullptr);
    }
    // Hands out the next converted document and advances past it.
    return &chunk_[position_++];
  }

  // Read by index_bulk after the engine returns, so a conversion failure is reported instead of
  // the engine's result.
  bool failed() const { return failed_; }

 private:
  // Documents converted per lock round: a 1000-item list takes the lock back four times rather
  // than 1000.
  static constexpr size_t kChunk = 256;

  void convert_chunk() {
    // Restores this thread's state for the chunk; leaving the scope, also through the early
    // return, releases the lock again.
    ReleasedGil::Held held(released_);
    // Converting an element may run Python code that changes the list: re-read its size and
    // hold each element while it converts.
    while (chunk_.size() < kChunk && next_index_ < PyList_GET_SIZE(list_)) {
      // A reference of its own keeps the element alive even if conversion code removes it from the
      // list.
      PyRef element = PyRef::borrow(PyList_GET_ITEM(list_, next_index_));
      // Converted as a document, not a request, so non-finite floats follow to_value's rules.
      Result<Value> document = to_value(element.get());
      if (!document.ok()) {
        // The prefix names the failing position, e.g. "bulk item 5: ", before the conversion's own
        // message.
        raise_conversion_failure("bulk item " + std::to_string(next_index_) + ": ",
                                 document.error());
        // Makes the error stick: the Error above is returned and next_index_ keeps the failing
        // position.
        failed_ = true;
        return;
      }
      // Moves the converted document into the chunk, which owns it until the next refill clears
      // it.
      chunk_.push_back(std::move(document).value());
      // Advanced only after success, so it counts the items converted so far.
      ++next_index_;
    }
  }

  PyObject* list_;
  ReleasedGil& released_;
  std::vector<Value> chunk_;
  // Index in chunk_ of the next document to hand out.
  size_t position_ = 0;
  // Index in the list of the next element to convert.
  Py_ssize_t next_index_ = 0;
  bool failed_ = false;
};

// Order: bind, enter, check for a list, then stream the documents through the engine with the lock
// released except while converting.
PyObject* index_bulk(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"docs", nullptr};
    PyObject* docs_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:bulk", keywords(names), &docs_arg)) {
      return nullptr;
    }
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    // Only an actual list is accepted (a tuple or generator is refused), and with ValueError, as
    // the docstring says.
    if (!PyList_Check(docs_arg)) {
      PyErr_SetString(PyExc_ValueError, "bulk() requires a list of documents");
      return nullptr;
    }
    // Filled inside the block, while the lock is released, and read after the block has taken the
    // lock back.
    std::optional<Result<BulkResult>> result;
    bool conversion_failed = false;
    {
      IndexEngine& engine = *state_of(self).engine;
      // Destroyed after `documents` at the end of the block, since it is declared first, so the
      // lock is reacquired only after the list source is gone.
      ReleasedGil released;
      ListDocuments documents(docs_arg, released);
      // bulk pulls documents through next() until it returns null or an Error.
      result.emplace(engine.bulk(documents));
      // Read before `documents` goes out of scope.
      conversion_failed = documents.failed();
    }
    // A conversion failure wins over whatever the engine returned, so the Python error of the item
    // is what the caller sees.
    if (conversion_failed) return nullptr;  // the conversion's Python error is set
    if (!result->ok()) {
      raise_engine_error(result->error());
      return nullptr;
    }
    // Keys in byte order, as every dict built from a document value: "count", then "took".
    PyRef count = PyRef::steal(PyLong_FromUnsignedLongLong((*result)->count));
    PyRef took = PyRef::steal(PyLong_FromUnsignedLongLong((*result)->took_millis));
    PyRef dict = PyRef::steal(PyDict_New());
    // On any failure the exception of the failing call stays set and the PyRefs release whatever
    // was built.
    if (!count || !took || !dict || PyDict_SetItemString(dict.get(), "count", count.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "took", took.get()) < 0) {
      return nullptr;
    }
    return dict.release();
  });
}

// Order: bind, enter, extract the id, convert the document, then update with the lock released.
PyObject* index_update(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"id", "doc", nullptr};
    PyObject* id_arg = nullptr;
    PyObject* doc_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:update", keywords(names), &id_arg,
                                     &doc_arg)) {
      return nullptr;
    }
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    std::string id;
    if (!extract_str(id_arg, "id", id)) return nullptr;
    std::optional<Value> document = convert_argument(doc_arg);
    if (!document) return nullptr;
    IndexEngine& engine = *state_of(self).engine;
    Result<bool> updated = without_gil([&] { return engine.update(id, *document); });
    if (!updated.ok()) {
      raise_engine_error(updated.error());
      return nullptr;
    }
    // True when a document with that id existed and was updated.
    return PyBool_FromLong(*updated ? 1 : 0);
  });
}

// The request body and page size of search() and _search_with_statistics(), converted while the
// interpreter lock is held.
struct SearchCall {
  // The converted request, read by the engine without the lock.
  Value body;
  // Page size handed to the engine; a size inside the request body takes precedence, per the
  // docstring.
  uint64_t size = 0;
};

// Shared by search and _search_with_statistics; the size is checked before the body, so a bad size
// raises without converting the query.
std::optional<SearchCall> convert_search_call(PyObject* query_arg, PyObject* size_arg) {
  SearchCall call;
  // kDefaultPageSize when size is absent or None.
  if (!extract_u64_or(size_arg, "size", kDefaultPageSize, call.size)) return std::nullopt;
  std::optional<Value> body = convert_argument(query_arg, true);
  if (!body) return std::nullopt;
  call.body = std::move(*body);
  return call;
}

// Order: bind, enter, extract size and convert body, then search with the lock released.
PyObject* index_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"query", "size", nullptr};
    PyObject* query_arg = nullptr;
    PyObject* size_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:search", keywords(names), &query_arg,
                                     &size_arg)) {
      return nullptr;
    }
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    std::optional<SearchCall> call = convert_search_call(query_arg, size_arg);
    if (!call) return nullptr;
    IndexEngine& engine = *state_of(self).engine;
    Result<SearchResult> result =
        without_gil([&] { return engine.search(call->body, call->size); });
    if (!result.ok()) {
      raise_engine_error(result.error());
      return nullptr;
    }
    // The engine's SearchResult moves into the Python result object returned to the caller.
    return wrap_search_result(std::move(result).value());
  });
}

PyObject* index_force_merge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"max_segments", nullptr};
    PyObject* max_segments_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:force_merge", keywords(names),
                                     &max_segments_arg)) {
      return nullptr;
    }
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    uint64_t max_segments = 0;
    // Defaults to 1; an explicit 0 is passed to the engine as is.
    if (!extract_u64_or(max_segments_arg, "max_segments", 1, max_segments)) return nullptr;
    IndexEngine& engine = *state_of(self).engine;
    if (Result<void> merged = without_gil([&] { return engine.force_merge(max_segments); });
        !merged.ok()) {
      raise_engine_error(merged.error());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* index_buffered_doc_count(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Shared use and no lock release: this only reads a counter of the engine.
    std::optional<BorrowGuard> use = enter(self, BorrowGuard::Mode::kShared);
    if (!use) return nullptr;
    // The count is a size_t, hence PyLong_FromSize_t.
    return PyLong_FromSize_t(state_of(self).engine->buffered_doc_count());
  });
}

PyObject* index_stats(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    IndexEngine& engine = *state_of(self).engine;
    // The stats are gathered with the lock released, then converted with it held.
    Result<IndexStats> stats = without_gil([&] { return engine.stats(); });
    if (!stats.ok()) {
      raise_engine_error(stats.error());
      return nullptr;
    }
    // IndexStats becomes a Value first, then a dict through the same conversion as every document
    // value.
    return pythonize(stats->to_value());
  });
}

// The statistics a request scores with on this index, as a dict (see
// IndexEngine::scoring_statistics); a sharded index sums them over its shards.
PyObject* index_scoring_statistics(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Binds only `query`, which is converted as a request so non-finite numbers reach the parser
  // unchanged.
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"query", nullptr};
    PyObject* query_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_scoring_statistics", keywords(names),
                                     &query_arg)) {
      return nullptr;
    }
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    std::optional<Value> body = convert_argument(query_arg, true);
    if (!body) return nullptr;
    IndexEngine& engine = *state_of(self).engine;
    Result<ScoringStatistics> statistics =
        without_gil([&] { return engine.scoring_statistics(*body); });
    if (!statistics.ok()) {
      raise_engine_error(statistics.error());
      return nullptr;
    }
    // The statistics leave as a dict, the shape that _search_with_statistics takes back through
    // ScoringStatistics::from_value.
    return pythonize(statistics->to_value());
  });
}

// search() scoring with the given statistics; returns (SearchResults, partials) where partials
// is the bytes of the aggregation partials, or None for a request without aggregations.
PyObject* index_search_with_statistics(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Order: bind, enter, size and body, the statistics dict, its parse into ScoringStatistics, then
  // the search.
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"query", "statistics", "size", nullptr};
    PyObject* query_arg = nullptr;
    PyObject* statistics_arg = nullptr;
    PyObject* size_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:_search_with_statistics",
                                     keywords(names), &query_arg, &statistics_arg, &size_arg)) {
      return nullptr;
    }
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    std::optional<SearchCall> call = convert_search_call(query_arg, size_arg);
    if (!call) return nullptr;
    // The statistics are plain data, so they convert with to_value rather than as a request.
    std::optional<Value> statistics_value = convert_argument(statistics_arg);
    if (!statistics_value) return nullptr;
    // A dict of the wrong shape fails here and raises the engine-style ValueError, without the
    // depythonize prefix.
    Result<ScoringStatistics> statistics = ScoringStatistics::from_value(*statistics_value);
    if (!statistics.ok()) {
      raise_engine_error(statistics.error());
      return nullptr;
    }
    IndexEngine& engine = *state_of(self).engine;
    Result<SearchResult> result = without_gil(
        [&] { return engine.search(call->body, *statistics, call->size, true); });
    if (!result.ok()) {
      raise_engine_error(result.error());
      return nullptr;
    }
    // Taken out before the result moves into the wrapper, after which its members must not be
    // read.
    std::optional<std::string> partials = std::move(result->aggregation_partials);
    PyRef results = PyRef::steal(wrap_search_result(std::move(result).value()));
    if (!results) return nullptr;
    // Both branches own a reference: a new bytes object, or a reference of its own to None.
    PyRef blob = partials ? PyRef::steal(PyBytes_FromStringAndSize(
                                partials->data(), static_cast<Py_ssize_t>(partials->size())))
                          : PyRef::borrow(Py_None);
    // Only the bytes branch can be null, when PyBytes_FromStringAndSize fails.
    if (!blob) return nullptr;
    // PyTuple_Pack takes its own references to both items, so the PyRefs can release theirs on
    // return; on failure it returns null with an exception set.
    return PyTuple_Pack(2, results.get(), blob.get());
  });
}

// Merges the aggregation partials (bytes) of several searches of one request into its final
// aggregations, as a dict by name.
PyObject* index_merge_aggregation_partials(PyObject*, PyObject* args, PyObject* kwargs) {
  // A static method: no self, so no thread check and no use is taken.
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"query", "partials", nullptr};
    PyObject* query_arg = nullptr;
    PyObject* partials_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_merge_aggregation_partials",
                                     keywords(names), &query_arg, &partials_arg)) {
      return nullptr;
    }
    // Strictly a list; a tuple or other iterable raises TypeError.
    if (!PyList_Check(partials_arg)) {
      PyErr_SetString(PyExc_TypeError, "argument 'partials': expected a list of bytes");
      return nullptr;
    }
    std::vector<std::string> blobs;
    // Each blob is copied into a std::string while the lock is held, because the merge runs
    // without the lock and must not read Python memory.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(partials_arg); ++i) {
      PyObject* item = PyList_GET_ITEM(partials_arg, i);
      // Only bytes objects pass: a bytearray or memoryview raises the same TypeError.
      if (!PyBytes_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "argument 'partials': expected a list of bytes");
        return nullptr;
      }
      blobs.emplace_back(PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item)));
    }
    // Converted after the blobs have been checked, so a bad partials list raises before the query
    // is looked at.
    std::optional<Value> body = convert_argument(query_arg, true);
    if (!body) return nullptr;
    Result<std::vector<NamedAggResult>> merged =
        without_gil([&] { return IndexEngine::merge_aggregation_partials(*body, blobs); });
    if (!merged.ok()) {
      raise_engine_error(merged.error());
      return nullptr;
    }
    // to_json turns the named aggregation results into one Value, a dict by name once converted.
    return pythonize(to_json(*merged));
  });
}

PyObject* index_verify(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    IndexEngine& engine = *state_of(self).engine;
    // verify returns its report directly, not a Result: what it finds is part of the report, so
    // nothing here raises for a damaged file.
    return pythonize(without_gil([&] { return engine.verify(); }).to_value());
  });
}

// Runs field_analyzer and analyze with the lock held; neither call goes through without_gil.
PyObject* index_analyze(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* names[] = {"text", "analyzer", "field", nullptr};
    PyObject* text_arg = nullptr;
    PyObject* analyzer_arg = Py_None;
    PyObject* field_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:analyze", keywords(names), &text_arg,
                                     &analyzer_arg, &field_arg)) {
      return nullptr;
    }
    std::optional<BorrowGuard> use = enter(self);
    if (!use) return nullptr;
    std::string text;
    // Used when neither `analyzer` nor `field` is given.
    std::string analyzer = "standard";
    std::string field;
    if (!extract_str(text_arg, "text", text)) return nullptr;
    if (analyzer_arg != Py_None && !extract_str(analyzer_arg, "analyzer", analyzer)) {
      return nullptr;
    }
    IndexEngine& engine = *state_of(self).engine;
    // A given `field` replaces the analyzer even when `analyzer` was also passed.
    if (field_arg != Py_None) {
      if (!extract_str(field_arg, "field", field)) return nullptr;
      // Fails, raising the engine's error, when the field does not resolve to an analyzer.
      Result<std::string> of_field = engine.field_analyzer(field);
      if (!of_field.ok()) {
        raise_engine_error(of_field.error());
        return nullptr;
      }
      analyzer = std::move(of_field).value();
    }
    Result<TokenList> tokens = engine.analyze(analyzer, text);
    if (!tokens.ok()) {
      raise_engine_error(tokens.error());
      return nullptr;
    }
    // One dict per token, e.g. "hello world" with the standard analyzer could give {"token":
    // "hello", "start_offset": 0, "end_offset": 5, "position": 0} first.
    Array values;
    values.reserve(tokens->size());
    for (const Token& token : *tokens) {
      Object entry;
      entry.insert_or_assign("token", Value(token.text));
      entry.insert_or_assign("start_offset", token.start_offset);
      entry.insert_or_assign("end_offset", token.end_offset);
      entry.insert_or_assign("position", token.position);
      values.emplace_back(std::move(entry));
    }
    // Converted as one array Value into a list of dicts.
    return pythonize(Value(std::move(values)));
  });
}

// Runs on whatever thread drops the last reference, which need not be the creating one.
void index_dealloc(PyObject* self) {
  // Read before tp_free, since the type reference held by the instance is dropped only after the
  // memory is freed.
  PyTypeObject* type = Py_TYPE(self);
  IndexState* state = reinterpret_cast<IndexObject*>(self)->state;
  // Released only on the creating thread; elsewhere the engine is leaked on purpose.
  if (state != nullptr && state->binding.check_drop(kIndexTypeName)) delete state;
  // Frees the object memory whether or not the state was deleted.
  type->tp_free(self);
  // Each instance of a heap type holds a reference to its type, released here.
  Py_DECREF(type);
}

// Methods taking keywords have a three-argument signature; PyMethodDef stores them as PyCFunction.
#define KESA_KW_METHOD(function) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

// Three entries are static (create, open, _merge_aggregation_partials); buffered_doc_count, stats
// and verify take no arguments and use the plain two-argument signature.
PyMethodDef index_methods[] = {
    {"create", KESA_KW_METHOD(index_create), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "create(path, mapping=None, memory_budget=None)\n--\n\n"
     "Create a new index file at `path`, which must not exist yet.\n\n"
     "`mapping` may take one of three shapes:\n"
     "  {\"properties\": {...}}\n"
     "  {\"mappings\": {\"properties\": {...}}}\n"
     "  {\"settings\": {\"analysis\": {...}}, \"mappings\": {\"properties\": {...}}}\n"
     "It may be omitted (None) for an index without mapped fields.\n\n"
     "`memory_budget` is the budget in bytes of buffered documents before an automatic flush\n"
     "to a new segment, 64 MB (67108864) by default. It is not persisted and applies only to\n"
     "the writes made through the returned Index object."},
    {"open", KESA_KW_METHOD(index_open), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "open(path, memory_budget=None)\n--\n\n"
     "Open an existing index file. The mappings and analysis settings are loaded from the\n"
     "index file. The first write takes the file's writer lock, held until this Index is\n"
     "released; meanwhile writes through any other Index raise ValueError (\"I/O error: index\n"
     "is locked by another writer: {path}\"). `memory_budget` (bytes before an automatic flush, 67108864 by default)\n"
     "applies only to this Index object."},
    {"add", KESA_KW_METHOD(index_add), METH_VARARGS | METH_KEYWORDS,
     "add($self, doc)\n--\n\n"
     "Add one document (a dict) and auto-commit: the document is searchable as soon as the\n"
     "call returns. A document whose string \"_id\" exists replaces the old one."},
    {"bulk", KESA_KW_METHOD(index_bulk), METH_VARARGS | METH_KEYWORDS,
     "bulk($self, docs)\n--\n\n"
     "Add a list of documents and commit once: all of them, or none when one is invalid.\n"
     "Each replaces the live document with its _id; the last of one _id in the list wins.\n"
     "Returns {\"count\": number of documents, \"took\": elapsed milliseconds}.\n"
     "Raises ValueError if `docs` is not a list or a document is invalid."},
    {"get", KESA_KW_METHOD(index_get), METH_VARARGS | METH_KEYWORDS,
     "get($self, id)\n--\n\n"
     "Return {\"_id\": id, \"_source\": document} for the live document with that _id, or None."},
    {"delete", KESA_KW_METHOD(index_delete), METH_VARARGS | METH_KEYWORDS,
     "delete($self, id)\n--\n\n"
     "Delete the document with that _id and commit. Returns True if it was found, False\n"
     "otherwise."},
    {"update", KESA_KW_METHOD(index_update), METH_VARARGS | METH_KEYWORDS,
     "update($self, id, doc)\n--\n\n"
     "Shallow-merge `doc` into the stored document with that _id and commit. Returns True if\n"
     "the document existed and was updated, False if no document has that _id."},
    {"search", KESA_KW_METHOD(index_search), METH_VARARGS | METH_KEYWORDS,
     "search($self, query, size=10)\n--\n\n"
     "Search the index and return a lazy SearchResults. Source decompression, JSON parsing\n"
     "and aggregation serialization happen on first access through dict-style keys\n"
     "(results[\"hits\"], results[\"total_hits\"], results[\"aggregations\"]).\n\n"
     "`query` may be a bare query ({\"match\": {\"title\": \"hello\"}}) or a request with\n"
     "\"query\" and \"size\" keys; `size` is the page size unless the request gives one."},
    {"count", KESA_KW_METHOD(index_count), METH_VARARGS | METH_KEYWORDS,
     "count($self, query)\n--\n\n"
     "Return the number of live documents matching the query clause."},
    {"delete_by_query", KESA_KW_METHOD(index_delete_by_query), METH_VARARGS | METH_KEYWORDS,
     "delete_by_query($self, query)\n--\n\n"
     "Delete every live document matching the query clause, commit, and return how many\n"
     "were deleted."},
    {"force_merge", KESA_KW_METHOD(index_force_merge), METH_VARARGS | METH_KEYWORDS,
     "force_merge($self, max_segments=1)\n--\n\n"
     "Merge segments until at most `max_segments` remain."},
    {"buffered_doc_count", index_buffered_doc_count, METH_NOARGS,
     "buffered_doc_count($self)\n--\n\n"
     "Return the number of documents buffered in memory and not yet written to a segment."},
    {"stats", index_stats, METH_NOARGS,
     "stats($self)\n--\n\n"
     "Return the committed segments (id, documents, deleted documents, bytes, blocks), the\n"
     "file's blocks (total and free) and the mapping as a dict."},
    {"verify", index_verify, METH_NOARGS,
     "verify($self)\n--\n\n"
     "Read the whole index file and check it: both roots, the directories, every segment of\n"
     "the commit in use with each component's checksum, every posting list, column and stored\n"
     "source, and the references between them. Returns {\"ok\": bool, \"problems\": [...],\n"
     "\"generation\", \"fell_back\" and counts}; what it finds is reported, never raised."},
    {"_scoring_statistics", KESA_KW_METHOD(index_scoring_statistics),
     METH_VARARGS | METH_KEYWORDS,
     "_scoring_statistics($self, query)\n--\n\n"
     "The statistics the request scores with on this index (used by kesa.sharded)."},
    {"_search_with_statistics", KESA_KW_METHOD(index_search_with_statistics),
     METH_VARARGS | METH_KEYWORDS,
     "_search_with_statistics($self, query, statistics, size=10)\n--\n\n"
     "Search scoring with the given statistics; returns (SearchResults, aggregation partials\n"
     "as bytes or None) (used by kesa.sharded)."},
    {"_merge_aggregation_partials", KESA_KW_METHOD(index_merge_aggregation_partials),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "_merge_aggregation_partials(query, partials)\n--\n\n"
     "The final aggregations of `query` from the aggregation partials (bytes) of several\n"
     "searches (used by kesa.sharded)."},
    {"analyze", KESA_KW_METHOD(index_analyze), METH_VARARGS | METH_KEYWORDS,
     "analyze($self, text, analyzer=None, field=None)\n--\n\n"
     "Return the tokens an analyzer of this index makes of `text`, as dicts with \"token\",\n"
     "\"start_offset\", \"end_offset\" and \"position\". `field` selects the analyzer of a\n"
     "mapped text field; otherwise `analyzer` names one (\"standard\" by default)."},
    {nullptr, nullptr, 0, nullptr},
};

// The class docstring, shown by help(kesa.Index).
constexpr const char kIndexDoc[] =
    "A search index stored in one file: created or opened, it receives documents, commits\n"
    "them and searches them.\n\n"
    "Example:\n"
    "    import kesa\n"
    "    index = kesa.Index.create(\"data.kesa\", {\n"
    "        \"properties\": {\n"
    "            \"title\": {\"type\": \"text\"},\n"
    "            \"tag\": {\"type\": \"keyword\"},\n"
    "        }\n"
    "    })\n"
    "    index.add({\"title\": \"hello world\", \"tag\": \"greeting\"})\n"
    "    results = index.search({\"match\": {\"title\": \"hello\"}})\n\n"
    "    # An index without a mapping: give only the path.\n"
    "    plain = kesa.Index.create(\"plain.kesa\")\n\n"
    "    # Reopen the file; the mappings are loaded from disk.\n"
    "    index = kesa.Index.open(\"data.kesa\")";

// wrap_engine allocates through tp_alloc directly, so making an Index never goes through
// Py_tp_new.
PyType_Slot index_slots[] = {
    {Py_tp_doc, const_cast<char*>(kIndexDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_methods, index_methods},
    {0, nullptr},
};

// The basic size holds the header and the state pointer, with no per-item storage; without
// Py_TPFLAGS_BASETYPE the class cannot be subclassed.
PyType_Spec index_spec = {
    kIndexTypeName,
    sizeof(IndexObject),
    0,
    Py_TPFLAGS_DEFAULT,
    index_slots,
};

}  // namespace

// Builds the heap type bound to `module` and returns a new reference to it.
PyObject* make_index_type(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &index_spec, nullptr);
  if (type == nullptr) return nullptr;
  // A repeated call drops the reference to the previous type before storing the new one.
  Py_XDECREF(reinterpret_cast<PyObject*>(index_type));
  // One reference stays in index_type for wrap_engine, the other goes to the caller.
  Py_INCREF(type);
  index_type = reinterpret_cast<PyTypeObject*>(type);
  return type;
}

}  // namespace kesa::py
