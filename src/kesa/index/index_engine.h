// IndexEngine: the object behind one Python Index. It owns the index file (SingleFile) and the
// index's mapping, and will own the writer, the deletion sets and the merge settings. Not
// thread-safe: its owner serialises calls (the binding takes exclusive use of the Index object).
// Dropping the engine closes the file without committing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kesa/core/result.h"
#include "kesa/core/value.h"

namespace kesa {

class SingleFile;

class IndexEngine {
 public:
  // Bytes of stored sources buffered before an automatic flush to a new segment (64 MiB).
  static constexpr uint64_t kDefaultMemoryBudget = 64u << 20;

  ~IndexEngine();
  IndexEngine(const IndexEngine&) = delete;
  IndexEngine& operator=(const IndexEngine&) = delete;

  // Creates a new index file at `path`, which must not exist yet (Io error otherwise). `mapping`
  // is the mapping definition as given by the user, or nullopt for an index without one.
  static Result<std::unique_ptr<IndexEngine>> create(const std::string& path,
                                                     std::optional<Value> mapping,
                                                     uint64_t memory_budget);

  // Opens an existing index file; the header and root pointers are validated by the storage.
  static Result<std::unique_ptr<IndexEngine>> open(const std::string& path,
                                                   uint64_t memory_budget);

  // Documents added to the in-memory segment builder and not yet written to a segment.
  size_t buffered_doc_count() const { return 0; }

  // The mapping definition given at creation, if any.
  const std::optional<Value>& mapping() const { return mapping_; }

  // The flush threshold of this engine; not persisted.
  uint64_t memory_budget() const { return memory_budget_; }

 private:
  IndexEngine(std::unique_ptr<SingleFile> file, std::optional<Value> mapping,
              uint64_t memory_budget);

  std::unique_ptr<SingleFile> file_;
  std::optional<Value> mapping_;
  uint64_t memory_budget_;
};

}  // namespace kesa
