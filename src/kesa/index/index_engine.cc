#include "kesa/index/index_engine.h"

#include <utility>

#include "kesa/storage/file_system.h"
#include "kesa/storage/single_file.h"

namespace kesa {

IndexEngine::IndexEngine(std::unique_ptr<SingleFile> file, std::optional<Value> mapping,
                         uint64_t memory_budget)
    : file_(std::move(file)), mapping_(std::move(mapping)), memory_budget_(memory_budget) {}

IndexEngine::~IndexEngine() = default;

Result<std::unique_ptr<IndexEngine>> IndexEngine::create(const std::string& path,
                                                         std::optional<Value> mapping,
                                                         uint64_t memory_budget) {
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<SingleFile> file,
                        SingleFile::create(posix_file_system(), path));
  return std::unique_ptr<IndexEngine>(
      new IndexEngine(std::move(file), std::move(mapping), memory_budget));
}

Result<std::unique_ptr<IndexEngine>> IndexEngine::open(const std::string& path,
                                                       uint64_t memory_budget) {
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<SingleFile> file,
                        SingleFile::open(posix_file_system(), path));
  return std::unique_ptr<IndexEngine>(
      new IndexEngine(std::move(file), std::nullopt, memory_budget));
}

}  // namespace kesa
