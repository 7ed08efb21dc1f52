// A fresh folder under $TMPDIR for one test, removed with everything in it
// when the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace tarvik::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path() joined with `relative`.
  std::string at(const std::string& relative) const { return (path_ / relative).string(); }

  // Creates a file (and its parent folders) holding `contents`.
  void write_file(const std::string& relative, const std::string& contents) const;
  std::string read_file(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tarvik::testing
