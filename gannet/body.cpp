// Request bodies before they are parsed: their size and shape against the
// bounds of the route (the strict reader checks them, zvJsonCheck), NUL
// bytes in their texts, and the process-wide budget of memory that parses
// and replies in flight may hold.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gannet.h"

namespace gannet {

bool holdsNulEscape(const char* text, size_t length, size_t keptFromDepth) {
  bool inText = false;
  size_t depth = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (!inText) {
      inText = c == '"';
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && depth > 0) --depth;
    } else if (c == '\\') {
      if (depth < keptFromDepth && length - i >= 6 && std::memcmp(text + i + 1, "u0000", 5) == 0) return true;
      ++i;  // the escaped character never ends the text
    } else if (c == '"') {
      inText = false;
    }
  }
  return false;
}

BodyLimits limitsOf(const std::string& resource) {
  if (resource == "record") return BodyLimits{kMaxRecordBodyBytes, kMaxRecordBodyValues};
  if (resource == "index") return BodyLimits{kMaxIndexBodyBytes, kMaxDefinitionBodyValues};
  return BodyLimits{kMaxDefinitionBodyBytes, kMaxDefinitionBodyValues};
}

size_t parseCostOf(size_t length, size_t values) { return 2 * length + values * kParseBytesPerValue; }

// ---- the budget ----

// Building a reply holds about three times its size: a quarter of the budget
// leaves room for the request's parse beside it.
size_t maxReplyBytes() { return std::min(kMaxReplyBytes, MemoryBudget::process().limit() / 4); }

}  // namespace gannet
