// TempDir: a fresh directory for one test's files, made with mkdtemp and
// removed with everything in it when the object goes. Tests that need a
// file system (databases, the content store, chunk staging, spilled
// uploads, configuration files) work in one of these, on the real file
// system, never in a shared place.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace fernlow::testing {

class TempDir {
 public:
  // A directory under `parent` (another file system, such as /dev/shm,
  // when a test needs one). A failure is reported to the running test and
  // leaves the path empty.
  explicit TempDir(const std::string& parent = "/tmp") {
    std::string pattern = parent + "/fernlow-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed under " << parent;
      return;
    }
    path_ = std::move(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // <path>/<name>; `name` may hold further "/"-separated parts.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace fernlow::testing
