// A fresh folder for one test (or one benchmark), removed with everything in
// it when the owner goes. Needs no test framework, so benchmarks use it too.
// Not thread-safe to create and destroy at once; its paths can be read from
// any thread.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vendara_test {

// A folder made by mkdtemp as `<parent>/<prefix>XXXXXX`; the system's
// temporary folder unless a test needs another place. A folder that cannot
// be made throws, which fails the test that wanted it with the reason.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vendara_test_",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    const std::string want = (parent / (prefix + "XXXXXX")).string();
    std::string tmpl = want;  // mkdtemp fills it in, even when it fails
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + want + ": " + ::strerror(errno));
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder.
  const std::filesystem::path& path() const { return path_; }
  // The folder as text, or the path of `sub` (a file or folder, not made)
  // inside it.
  std::string str(const std::string& sub = "") const { return sub.empty() ? path_.string() : (path_ / sub).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vendara_test
