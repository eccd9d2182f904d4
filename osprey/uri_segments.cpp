// The URI segment iterator. The REST application compiles this unit in too,
// so it depends on nothing but the C library.
#include "osprey.h"

#include <cstdlib>
#include <cstring>

// Copies the URI so that segments can be cut from it; false only when the heap copy cannot be
// allocated, and a null or empty URI leaves text null, so no segment is ever returned.
bool uriSegmentsOpen(UriSegments* it, const char* uri, size_t length) {
  it->text = nullptr;
  it->length = 0;
  it->position = 0;
  it->segment = nullptr;
  it->segmentCapacity = 0;
  if (uri == nullptr || length == 0) return true;
  // The inline buffer is used only when the terminator also fits; longer URIs get their own heap
  // copy, which close frees.
  it->text = length < sizeof it->shortText ? it->shortText : static_cast<char*>(std::malloc(length + 1));
  if (it->text == nullptr) return false;
  std::memcpy(it->text, uri, length);
  it->text[length] = '\0';
  it->length = length;
  return true;
}

// Frees only the heap buffers, never the inline ones, and nulls them, so a second close frees
// nothing more.
void uriSegmentsClose(UriSegments* it) {
  if (it->text != it->shortText) std::free(it->text);
  if (it->segment != it->shortSegment) std::free(it->segment);
  it->text = nullptr;
  it->segment = nullptr;
  it->segmentCapacity = 0;
}

// The text from the last separator on: after "a" of "/a/bc", it is "/bc".
const char* uriSegmentsRest(const UriSegments* it) {
  if (it->text == nullptr || it->position < 0 || static_cast<size_t>(it->position) >= it->length) return "";
  return it->text + it->position;
}

char* nextUriSegment(UriSegments* it) {
  if (it->text == nullptr || it->position < 0) return nullptr;
  // Position always sits on a separator, and the first call treats byte 0 as one: "/a/bc" gives
  // "a", then "bc", then null.
  size_t start = static_cast<size_t>(it->position) + 1;  // past the separator
  if (start >= it->length) return nullptr;
  const char* slash = static_cast<const char*>(std::memchr(it->text + start, '/', it->length - start));
  size_t end = slash != nullptr ? static_cast<size_t>(slash - it->text) : it->length;
  size_t segmentLength = end - start;
  // An empty segment, as in "//", ends the iteration.
  if (segmentLength == 0) return nullptr;
  // The segment buffer is reused while it fits, so each returned segment holds only until the next
  // call or close.
  if (it->segmentCapacity < segmentLength + 1) {
    const bool fitsShort = segmentLength < sizeof it->shortSegment;
    char* grown = fitsShort ? it->shortSegment : static_cast<char*>(std::malloc(segmentLength + 1));
    if (grown == nullptr) return nullptr;
    if (it->segment != it->shortSegment) std::free(it->segment);
    it->segment = grown;
    it->segmentCapacity = fitsShort ? sizeof it->shortSegment : segmentLength + 1;
  }
  std::memcpy(it->segment, it->text + start, segmentLength);
  it->segment[segmentLength] = '\0';
  it->position = static_cast<ptrdiff_t>(end);
  return it->segment;
}
