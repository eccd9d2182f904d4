// Reading the members of "params" by the application's rules, and the
// error members of a reply.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "wren.h"
#include "yxlogon.h"

namespace wren {
namespace {

const json kMissing;

// A member missing or of another type, answered as the application words
// its refusals, with the type found ("type must be string, but is null").
// kind is what the member must be ("a string"), type its JSON type.
[[noreturn]] void wrongType(const char* name, const char* kind, const char* type, const json& value) {
  throw ZVException(-1,
                    std::string(name) + " missing or isn't " + kind + " (type must be " + type + ", but is " +
                        value.type_name() + ").",
                    "wren", __LINE__);
}

}  // namespace

std::string readText(const json& params, const char* name, const std::string& fallback) {
  auto member = params.find(name);
  if (member == params.end()) return fallback;
  if (!member->is_string()) wrongType(name, "a string", "string", *member);
  return checkedText(name, member->get<std::string>());
}

const json* readList(const json& params, const char* name) {
  auto member = params.find(name);
  if (member == params.end()) return nullptr;
  if (!member->is_array()) wrongType(name, "a list", "array", *member);
  return &*member;
}

std::string readRequiredText(const json& params, const char* name) {
  auto member = params.find(name);
  if (member == params.end() || !member->is_string())
    wrongType(name, "a string", "string", member == params.end() ? kMissing : *member);
  return checkedText(name, member->get<std::string>());
}

std::string checkedText(const std::string& what, std::string text) {
  // The engine and the SQL client take C texts: a NUL would end the text
  // there, and what follows would be dropped without a word.
  if (yx::hasNulByte(text.data(), text.size())) throw RequestRefused(what + " holds a NUL character.");
  return text;
}

int32_t readInt(const json& params, const char* name, int32_t fallback) {
  auto member = params.find(name);
  if (member == params.end()) return fallback;
  const json& value = *member;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) wrongType(name, "an integer", "number", value);
  double whole = value.is_number_float() ? std::trunc(value.get<double>()) : 0;
  bool inRange = value.is_number_unsigned()  ? value.get<uint64_t>() <= INT32_MAX
                 : value.is_number_integer() ? value.get<int64_t>() >= INT32_MIN && value.get<int64_t>() <= INT32_MAX
                                             : whole >= INT32_MIN && whole <= INT32_MAX;
  if (!inRange) throw std::out_of_range(std::string(name) + " is outside the 32-bit range");
  return value.is_number_float() ? static_cast<int32_t>(whole) : value.get<int32_t>();
}

int32_t readRequiredInt(const json& params, const char* name) {
  if (!params.contains(name)) wrongType(name, "an integer", "number", kMissing);
  return readInt(params, name, 0);
}

bool readBool(const json& params, const char* name, bool fallback) {
  auto member = params.find(name);
  if (member == params.end()) return fallback;
  if (!member->is_boolean()) wrongType(name, "a boolean", "boolean", *member);
  return member->get<bool>();
}

// The JSON library opens its texts with its own id ("[json.exception.
// type_error.302] type must be string, but is null"): a client reads what
// follows it.
std::string withoutLibraryId(const char* text) {
  static constexpr std::string_view kLibraryId = "[json.exception.";
  std::string_view view(text);
  size_t end = view.find("] ");
  if (view.substr(0, kLibraryId.size()) != kLibraryId || end == std::string_view::npos) return std::string(view);
  return std::string(view.substr(end + 2));
}

void setError(json& reply, int code, const std::string& message) {
  reply["result"]["errorCode"] = code;
  reply["result"]["errorMessage"] = message;
}

// One write of the whole line, past the C library's buffer: it leaves at
// once, as a flush would, without every caller queueing for the stream's
// lock (reads by id come by the hundred thousand a second).
void traceMethod(const char* name) {
  char line[160];
  int n = std::snprintf(line, sizeof line, "detected %s method\n", name);
  if (n <= 0) return;
  size_t length = std::min(size_t(n), sizeof line - 1);
  for (size_t done = 0; done < length;) {
    ssize_t wrote = ::write(STDOUT_FILENO, line + done, length - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // nowhere to write: the trace is lost, never the call
    done += size_t(wrote);
  }
}

bool checkRelativePath(json& reply, const std::string& path, const char* what) {
  bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\');
  bool climbs = false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) climbs = true;
    start = end + 1;
  }
  if (!absolute && !climbs) return true;
  setError(reply, -1, std::string(what) + " must be a relative path under the server's data directory.");
  return false;
}

}  // namespace wren
