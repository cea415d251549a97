// A picture file that appears only whole: written under a temporary name in the same folder,
// flushed to storage and renamed onto its name. A run that dies before the rename leaves the
// previous file under the name; its temporary is removed by the next run that writes there.
#pragma once

#include <cstdio>
#include <string>

class PictureFile {
 public:
  PictureFile() = default;
  PictureFile(const PictureFile&) = delete;
  PictureFile& operator=(const PictureFile&) = delete;
  // An uncommitted file is removed: nothing of it reaches the name.
  ~PictureFile() { discard(); }

  // Removes the temporaries that runs which have ended left in path's folder, then creates this
  // run's. false with errno set when it cannot be created.
  bool open(const std::string& path);
  FILE* file() const { return file_; }
  // Flushes the file and its folder to storage with the file renamed onto its name. false (errno
  // set, the temporary removed, the name untouched) when any step fails.
  bool commit();
  void discard();

  const std::string& temporaryPath() const { return temp_; }

 private:
  std::string path_;
  std::string temp_;
  FILE* file_ = nullptr;
};

// The temporary a process writes path under: ".<name>.<pid>.part" in path's folder.
std::string pictureTemporaryPath(const std::string& path, long pid);
// Removes the temporaries in folder whose process has ended; how many were removed.
int removeStalePictureTemporaries(const std::string& folder);
