#pragma once

// A fresh temporary directory for one test, removed with its content when it
// goes out of scope.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace bf::testing {

class TempDir {
public:
  /// Made under the system's temporary directory (TMPDIR), named PREFIX-XXXXXX.
  explicit TempDir(const std::string& prefix = "bf-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  /// The path of NAME inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  /// Writes CONTENT to NAME inside the directory and returns its path.
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

private:
  std::string path_;
};

}  // namespace bf::testing
