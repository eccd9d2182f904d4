// Files made whole under a temporary name and renamed into place: a server's
// catalog and every database file.
#include "rl_core.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace ravlink_detail {

namespace {

constexpr const char* kMakingSuffix = ".making";
// What SQLite keeps beside a file it writes.
constexpr const char* kSidecars[] = {"-wal", "-shm", "-journal"};

bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void removeSidecars(const std::string& file) {
  for (const char* suffix : kSidecars) ::unlink((file + suffix).c_str());
}

// Whether fd is still the file at path: a maker that ended its work
// unlinks the file it held, and another may have made a new one there.
bool stillAt(int fd, const std::string& path) {
  struct stat held {}, named {};
  return fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// rename(2) that never replaces a file at `to`: false with EEXIST when one is there.
bool renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails as well when `to` is there.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

void syncFolderOf(const std::string& file) {
  int dir = ::open(std::filesystem::path(file).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

}  // namespace

bool PendingFile::isTemporary(const std::string& fileName) {
  if (endsWith(fileName, kMakingSuffix)) return true;
  for (const char* suffix : kSidecars)
    if (endsWith(fileName, std::string(kMakingSuffix) + suffix)) return true;
  return false;
}

std::string PendingFile::temporaryPath(const std::string& finalPath) { return finalPath + kMakingSuffix; }

std::string PendingFile::finalPathOf(const std::string& temporaryFile) {
  std::string path = temporaryFile;
  for (const char* suffix : kSidecars)
    if (endsWith(path, suffix)) path.resize(path.size() - std::strlen(suffix));
  if (endsWith(path, kMakingSuffix)) path.resize(path.size() - std::strlen(kMakingSuffix));
  return path;
}

PendingFile::PendingFile(const std::string& finalPath, int waitMs, bool wait)
    : final_(finalPath), temporary_(temporaryPath(finalPath)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) fail(RL_STORAGE_ERROR, "Not able to make the file [" + temporary_ + "] - " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      if (stillAt(fd_, temporary_)) break;
    } else if (errno != EWOULDBLOCK) {
      const int error = errno;
      release();
      fail(RL_STORAGE_ERROR, "Not able to lock the file [" + temporary_ + "] - " + std::strerror(error));
    } else if (!wait || std::chrono::steady_clock::now() >= deadline) {
      release();
      fail(RL_BUSY, "The file [" + final_ + "] is being made by another session");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    release();
  }
  // Only a file of this name alone is made again: one with other names (a
  // hard link put here by hand) is some other file, and emptying it would
  // empty that file too.
  struct stat held {};
  if (fstat(fd_, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1) {
    release();
    fail(RL_STORAGE_ERROR, "The file [" + temporary_ +
                               "] is no file in the making (it is another file's name too): "
                               "remove it to make [" +
                               final_ + "]");
  }
  // What a maker that ended before it finished left here is made again from nothing.
  if (::ftruncate(fd_, 0) != 0) {
    const int error = errno;
    discard();
    fail(RL_STORAGE_ERROR, "Not able to empty the file [" + temporary_ + "] - " + std::strerror(error));
  }
  removeSidecars(temporary_);
}

PendingFile::~PendingFile() {
  if (fd_ >= 0 && !published_) discard();
}

void PendingFile::discard() {
  ::unlink(temporary_.c_str());  // first: a waiter that then takes the lock sees the file gone
  removeSidecars(temporary_);
  release();
}

void PendingFile::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PendingFile::publish() {
  // SQLite removed its log on closing the file; an index of it may stay.
  ::unlink((temporary_ + "-shm").c_str());
  struct stat log {};
  if (::stat((temporary_ + "-wal").c_str(), &log) == 0 && log.st_size > 0)
    fail(RL_STORAGE_ERROR, "The new file [" + temporary_ + "] was not closed whole");
  removeSidecars(temporary_);
  if (::fsync(fd_) != 0) fail(RL_STORAGE_ERROR, "Not able to write [" + temporary_ + "] - " + std::strerror(errno));
  if (!renameNoReplace(temporary_, final_)) {
    if (errno == EEXIST) return false;
    fail(RL_STORAGE_ERROR, "Not able to put [" + final_ + "] in place - " + std::strerror(errno));
  }
  published_ = true;
  syncFolderOf(final_);
  release();
  return true;
}

}  // namespace ravlink_detail
