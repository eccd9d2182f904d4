// File and directory helpers of the administration application.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "admin.h"
#include "osprey_replace_file.h"
#include "yxutil.h"

namespace fs = std::filesystem;

namespace osprey::admin {

namespace {

// Returned by yxCheckDir when the directory already existed, so callers can tell it apart from 0,
// which means it was created by this call.
constexpr int32_t kAlreadyThere = 183;

// The path is formatted into a buffer of kMessageSize bytes, so snprintf may truncate the message.
// The code is passed on unchanged as the system error.
[[noreturn]] void throwErrno(const char* function, int code, const char* format, const std::string& path) {
  char prefix[kMessageSize];
  snprintf(prefix, sizeof prefix, format, path.c_str());
  yxThrowSysError(function, code, prefix, __FILE__, __LINE__);
}

[[noreturn]] void throwInvalid(const char* function, const char* format, const std::string& path) {
  char message[kMessageSize];
  snprintf(message, sizeof message, format, path.c_str());
  YX_THROW(function, YX_KIND_ARGUMENT, kErrInvalid, message);
}

// The output must hold kPathBufferSize bytes: text up to kPathBufferSize - 1 characters is copied
// with its terminator, and anything longer throws before output is touched.
void copyToBuffer(const char* function, const std::string& text, char* output) {
  if (text.size() >= kPathBufferSize) throwInvalid(function, "Path too long [%.200s...]", text);
  std::memcpy(output, text.c_str(), text.size() + 1);
}

}  // namespace

// Returns kAlreadyThere or 0 and throws in every other case. Mode 0700 is applied only to a path
// this call created, not to one that already existed.
int32_t yxCheckDir(const char* path) {
  std::error_code error;
  if (fs::is_directory(path, error)) return kAlreadyThere;
  if (fs::create_directories(path, error)) {
    // The history of configurations holds credentials: for this account only.
    chmod(path, 0700);
    return 0;
  }
  // Creation can report nothing made and no error when the directory appeared between the two
  // checks, so it is tested again. Whatever is still not a directory is reported as ENOTDIR.
  if (!error && fs::is_directory(path, error)) return kAlreadyThere;
  throwErrno("yxCheckDir", error ? error.value() : ENOTDIR, "Couldn't check directory tree [%s]", path);
}

// A path that does not exist counts as deleted and raises nothing.
void yxDeleteFileDir(const char* path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error && error != std::errc::no_such_file_or_directory)
    throwErrno("yxDeleteFileDir", error.value(), "Couldn't delete file/directory [%s]", path);
}

// The whole source is read into memory first, then written through writeFileWhole with mode 0600,
// so the target is replaced as one piece.
void yxCopyFile(const char* source, const char* target) {
  std::string contents;
  std::string message;
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(source, "rb"), fclose);
  if (!file) throwErrno("yxCopyFile", errno, "Couldn't find source file [%s]", source);
  char chunk[8192];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file.get())) > 0) contents.append(chunk, got);
  // fread errors need not set errno, so EIO stands in when errno is 0.
  if (ferror(file.get())) throwErrno("yxCopyFile", errno != 0 ? errno : EIO, "Couldn't read source file [%s]", source);
  writeFileWhole(target, contents, 0600);
}

// The path must exist. It is overwritten in place with its absolute form, with links resolved, and
// the buffer must hold kPathBufferSize bytes.
void yxValidatePath(char* path) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr)
    throwErrno("yxValidatePath", errno, "Not able to check directory [%s]", path);
  copyToBuffer("yxValidatePath", resolved, path);
}

// Failures come back as a code instead of an exception: errno from getcwd, or the code of the
// exception from yxValidatePath.
int32_t yxGetCurrentDir(char* buffer) {
  if (getcwd(buffer, kPathBufferSize) == nullptr) return errno;
  try {
    yxValidatePath(buffer);
  } catch (const YXException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

// Leading "./" is dropped and each leading "../" removes the last element of base. For example,
// base "/a/b/" with "../c" gives "/a/" and then "/a/c". Base "/a" with "../x" finds its separator
// at 0 and throws. A null base leaves output untouched.
void yxJoinPath(const char* base, const char* relative, char* output) {
  if (base == nullptr) return;
  std::string joined = base;
  std::string rest = relative != nullptr ? relative : "";
  size_t at = 0;
  for (;;) {
    if (rest.compare(at, 2, "./") == 0 || rest.compare(at, 2, ".\\") == 0) {
      at += 2;
    } else if (rest.compare(at, 3, "../") == 0 || rest.compare(at, 3, "..\\") == 0) {
      at += 3;
      // One level off, keeping the separator before it; never the root.
      while (!joined.empty() && (joined.back() == '/' || joined.back() == '\\')) joined.pop_back();
      size_t separator = joined.find_last_of("/\\");
      if (separator == std::string::npos || separator == 0)
        throwInvalid("yxJoinPath", "Relative path climbs above the root [%s]", rest);
      joined.erase(separator + 1);
    } else {
      break;
    }
  }
  rest.erase(0, at);
  // What is left may not climb either.
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find_first_of("/\\", start);
    if (end == std::string::npos) end = rest.size();
    if (rest.compare(start, end - start, "..") == 0 && end - start == 2)
      throwInvalid("yxJoinPath", "Relative path climbs above the root [%s]", rest);
    start = end + 1;
  }
  if (!rest.empty()) {
    // A separator is added only when base does not already end with one.
    if (!joined.empty() && joined.back() != '/' && joined.back() != '\\') joined += '/';
    joined += rest;
  }
  copyToBuffer("yxJoinPath", joined, output);
}

void yxBuildFullPath(const char* relative, char* output) {
  char current[kPathBufferSize];
  int32_t code = yxGetCurrentDir(current);
  if (code != 0) YX_THROW("yxBuildFullPath", YX_KIND_SYSTEM, code, "Couldn't retrieve current working directory");
  yxJoinPath(current, relative, output);
}

void writeFileWhole(const std::string& path, const std::string& contents, mode_t newMode) {
  // replaceFile returns 0 on success and otherwise an errno-style code, which is used as the code
  // of the exception.
  if (int failure = ospreyfile::replaceFile(path, contents.data(), contents.size(), newMode))
    throwErrno("writeFileWhole", failure, "Couldn't replace the file [%s]", path);
}

// Returns false with *message set. On failure *contents may hold part of the file. An empty file
// also fails.
bool readFileWhole(const std::string& path, size_t maxBytes, std::string* contents, std::string* message) {
  char text[kMessageSize];
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
  if (!file) {
    snprintf(text, sizeof text, "Not able to open service configuration file [%s]", path.c_str());
    *message = text;
    return false;
  }
  contents->clear();
  char chunk[8192];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    // The limit is checked before appending, so *contents never grows past maxBytes.
    if (contents->size() + got > maxBytes) {
      snprintf(text, sizeof text, "Not able to allocate service configuration buffer. Buffer size [%zu]",
               contents->size() + got);
      *message = text;
      return false;
    }
    contents->append(chunk, got);
  }
  if (ferror(file.get()) || contents->empty()) {
    snprintf(text, sizeof text, "Not able to load service configuration from file [%s]", path.c_str());
    *message = text;
    return false;
  }
  return true;
}

// Any error while resolving either path gives false. Paths are compared element by element, so
// "/srv/wwwx" is not under "/srv/www", and a path equal to root counts as under it.
bool pathIsUnder(const std::string& path, const std::string& root) {
  std::error_code error;
  fs::path resolvedRoot = fs::weakly_canonical(fs::absolute(root, error), error);
  if (error) return false;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) return false;
  auto mismatch = std::mismatch(resolvedRoot.begin(), resolvedRoot.end(), resolved.begin(), resolved.end());
  // A trailing separator of the root is an empty last element.
  return mismatch.first == resolvedRoot.end() ||
         (std::next(mismatch.first) == resolvedRoot.end() && mismatch.first->empty());
}

}  // namespace osprey::admin
