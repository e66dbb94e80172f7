/*
 * Builds error text: an Io error from an errno value, with the system's text and the number
 * appended, and the display text that puts a kind's prefix before the message.
 */
#include "kesa/core/error.h"

#include <cstring>

namespace kesa {

Error Error::from_errno(int errnum) {
  // strerror_r (GNU form) may return a static string instead of filling the buffer.
  char buffer[256];
  // The returned pointer may point into buffer or to a static string, so it is copied into message
  // at once, while buffer is still alive.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  std::string message(text);
  message += " (os error " + std::to_string(errnum) + ")";
  return io(std::move(message));
}

std::string Error::display() const {
  std::string_view prefix;
  switch (kind_) {
    case ErrorKind::kIo:
      prefix = "I/O error: ";
      break;
    case ErrorKind::kIndexNotFound:
      prefix = "index not found: ";
      break;
    case ErrorKind::kIndexCorrupted:
      prefix = "index corrupted: ";
      break;
    case ErrorKind::kUnsupportedQuery:
      prefix = "unsupported query type: ";
      break;
    case ErrorKind::kInvalidQuery:
      prefix = "invalid query: ";
      break;
    // InvalidDefinition messages already carry their own context, so prefix stays empty and the
    // message is shown unchanged.
    case ErrorKind::kInvalidDefinition:
      break;
  }
  std::string text(prefix);
  text += message_;
  return text;
}

}  // namespace kesa
