// The bounds of a request body, checked on its text before it is parsed: a
// parse costs many times the text, so only bodies of the size the
// workbench's methods need are parsed at all.
#include <string>

#include "plover.h"

namespace plover {

std::string bodyTooLong(size_t limit) {
  return "ploverRouter -> The request body is longer than " + std::to_string(limit) + " bytes";
}

size_t bodyLimit() { return anySessionOpen() ? kMaxBodyBytes : kMaxBodyBeforeSession; }

std::string bodyRefusal(const char* text, size_t length) {
  if (length > kMaxBodyBytes) return bodyTooLong(kMaxBodyBytes);
  // Too deep a body is not JSON to the system's reader: the parse refuses
  // it as it refuses any other, so only the count is a refusal of its own.
  if (zvJsonCheck(text, length, nullptr, kMaxBodyDepth, kMaxBodyValues).error == VOKT_JSON_TOO_LARGE)
    return "ploverRouter -> The request holds more than " + std::to_string(kMaxBodyValues) + " values";
  return "";
}

}  // namespace plover
