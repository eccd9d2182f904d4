/* Replacing a file the operator keeps (a configuration, the broker's
 * credentials, a tool's JSON file) in one step, as every writer of such a file
 * does: the contents go to a hidden temporary file beside it, synced, then
 * renamed over it, so that a failed write leaves the old file and no reader
 * ever meets a cut one.
 *
 * The file keeps its owner and mode: a file the operator gave to a service's
 * account, or made readable to others, stays so when root or another account
 * rewrites it. A new file gets newMode. A link at path is replaced by the file
 * (resolve it first to write through it). C++ only. */
#ifndef OSPREY_REPLACE_FILE_H
#define OSPREY_REPLACE_FILE_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace ospreyfile {

/* "<folder>/.<name>.XXXXXX<extension>": hidden, and with the target's
 * extension, so that a pattern hiding the target ("**.set$") hides it too. */
inline std::string temporaryTemplate(const std::string& path, size_t* suffixLength) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot != 0;
  const std::string extension = hasExtension ? name.substr(dot) : "";
  *suffixLength = extension.size();
  return folder + "." + (hasExtension ? name.substr(0, dot) : name) + ".XXXXXX" + extension;
}

inline bool writeWhole(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

/* 0 when path holds the data, else the errno of the failure (the file as it
 * was, no temporary left). An owner this account cannot give the file (only
 * root gives files away) is left as the system makes it. */
inline int replaceFile(const std::string& path, const void* data, size_t size, mode_t newMode) {
  size_t suffixLength = 0;
  std::string temporary = temporaryTemplate(path, &suffixLength);
  const int fd = mkostemps(temporary.data(), static_cast<int>(suffixLength), O_CLOEXEC);
  if (fd < 0) return errno != 0 ? errno : EIO;
  struct stat existing;
  const bool replacing = stat(path.c_str(), &existing) == 0;
  int failure = 0;
  if (replacing && (existing.st_uid != geteuid() || existing.st_gid != getegid()) &&
      fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM)
    failure = errno;
  if (failure == 0 && fchmod(fd, replacing ? existing.st_mode & 07777 : newMode) != 0) failure = errno;
  if (failure == 0 && (!writeWhole(fd, static_cast<const char*>(data), size) || fsync(fd) != 0))
    failure = errno != 0 ? errno : EIO;
  if (close(fd) != 0 && failure == 0) failure = errno != 0 ? errno : EIO;
  if (failure == 0 && rename(temporary.c_str(), path.c_str()) != 0) failure = errno != 0 ? errno : EIO;
  if (failure != 0) unlink(temporary.c_str());
  return failure;
}

}  // namespace ospreyfile

#endif /* OSPREY_REPLACE_FILE_H */
