// The engine's one error type: a kind plus a message. Errors are values; engine code never throws.
// Messages compose by wrapping: an outer message embeds the inner error's display() text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kesa {

enum class ErrorKind : uint8_t {
  kIo,                // operating-system failures, short reads or writes of the index file
  kIndexNotFound,     // a segment id missing from the directory
  kIndexCorrupted,    // invalid header, directory, metadata or segment bytes
  kUnsupportedQuery,  // an unknown aggregation type
  kInvalidQuery,      // malformed requests, mappings, analysis settings, documents, ...
  // A mapping or analysis settings given to create that do not parse. The message carries its
  // own context ("invalid mapping: {}", "invalid analysis settings: {}") and is displayed as
  // it stands.
  kInvalidDefinition,
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error io(std::string message) { return {ErrorKind::kIo, std::move(message)}; }
  static Error index_not_found(std::string message) {
    return {ErrorKind::kIndexNotFound, std::move(message)};
  }
  static Error index_corrupted(std::string message) {
    return {ErrorKind::kIndexCorrupted, std::move(message)};
  }
  static Error unsupported_query(std::string message) {
    return {ErrorKind::kUnsupportedQuery, std::move(message)};
  }
  static Error invalid_query(std::string message) {
    return {ErrorKind::kInvalidQuery, std::move(message)};
  }
  static Error invalid_definition(std::string message) {
    return {ErrorKind::kInvalidDefinition, std::move(message)};
  }
  // A request for something whose engine is not built yet ("knn", "geo_distance query"): the
  // InvalidQuery "{feature} is not supported yet", so that it never looks like an empty answer.
  static Error not_supported_yet(std::string_view feature) {
    return invalid_query(std::string(feature) + " is not supported yet");
  }
  // An Io error carrying the operating system's text for errno value `errnum`.
  static Error from_errno(int errnum);

  ErrorKind kind() const { return kind_; }
  // The payload, without the kind's prefix.
  const std::string& message() const { return message_; }
  // The display text: the kind's template filled with the message, e.g. "I/O error: {}".
  std::string display() const;

  bool operator==(const Error& other) const = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

}  // namespace kesa
