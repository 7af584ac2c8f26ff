#pragma once

#include <filesystem>
#include <string>

namespace tavrel::testing {

// A private temporary folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& leaf) const { return path_ / leaf; }

 private:
  std::filesystem::path path_;
};

// Points TAVREL_HOME at a fresh temporary folder for the lifetime of the object and restores
// the previous value afterwards, so storage-touching tests never see the real user's files.
class ScopedTavrelHome {
 public:
  ScopedTavrelHome();
  ~ScopedTavrelHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace tavrel::testing
