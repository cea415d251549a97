// Whole-or-nothing picture files: temporary, fsync of file and folder, rename.
#include "capture/encode/picture_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/stop_point.h"

namespace {

constexpr const char* kSuffix = ".part";
// A folder holds names of at most 255 bytes; the temporary adds a dot, a pid and the suffix.
constexpr size_t kMaxBaseInTemporary = 200;

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The pid in a temporary's name ".<base>.<pid>.part", or 0 when the name is not one of ours.
long temporaryPid(const char* name) {
  const size_t n = std::strlen(name), suffix = std::strlen(kSuffix);
  if (name[0] != '.' || n <= suffix + 3 || std::strcmp(name + n - suffix, kSuffix) != 0) return 0;
  const std::string stem(name, n - suffix);
  const size_t dot = stem.rfind('.');
  if (dot == 0 || dot == std::string::npos || dot + 1 == stem.size()) return 0;
  long pid = 0;
  for (size_t i = dot + 1; i < stem.size(); ++i) {
    if (stem[i] < '0' || stem[i] > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (stem[i] - '0');
  }
  return pid;
}

void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

}  // namespace

std::string pictureTemporaryPath(const std::string& path, long pid) {
  const std::string folder = folderOf(path);
  std::string base = baseOf(path).substr(0, kMaxBaseInTemporary);
  std::string prefix = path.rfind('/') == std::string::npos ? "" : (folder == "/" ? "/" : folder + "/");
  return prefix + "." + base + "." + std::to_string(pid) + kSuffix;
}

int removeStalePictureTemporaries(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  const int fd = dirfd(d);
  while (const dirent* e = readdir(d)) {
    const long pid = temporaryPid(e->d_name);
    // A temporary of a process still running is being written: only the dead's are leftovers.
    if (pid <= 0 || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    if (unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

bool PictureFile::open(const std::string& path) {
  discard();
  if (path.empty() || path.back() == '/') {
    errno = path.empty() ? ENOENT : EISDIR;
    return false;
  }
  removeStalePictureTemporaries(folderOf(path));
  path_ = path;
  temp_ = pictureTemporaryPath(path, getpid());
  const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    temp_.clear();
    return false;
  }
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    const int saved = errno;
    ::close(fd);
    unlink(temp_.c_str());
    temp_.clear();
    errno = saved;
    return false;
  }
  platform_stop_point("picture_opened");
  return true;
}

bool PictureFile::commit() {
  if (file_ == nullptr) {
    errno = EBADF;
    return false;
  }
  errno = 0;
  int err = 0;
  if (std::fflush(file_) != 0 || std::ferror(file_)) err = errno != 0 ? errno : EIO;
  platform_stop_point("picture_written");
  if (err == 0 && fsync(fileno(file_)) != 0) err = errno;
  if (std::fclose(file_) != 0 && err == 0) err = errno;
  file_ = nullptr;
  if (err == 0) {
    platform_stop_point("picture_synced");
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
  }
  if (err != 0) {
    discard();
    errno = err;
    return false;
  }
  temp_.clear();
  platform_stop_point("picture_renamed");
  // The whole picture is under its name now; a folder that cannot be synced only leaves the rename
  // to the file system's own schedule, and is no reason to call the picture lost.
  syncFolder(folderOf(path_));
  return true;
}

void PictureFile::discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
}
