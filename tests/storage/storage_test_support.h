// Test support for code that works on files: the temporary directory of
// support/temp_dir.h, byte sources that fail or block on purpose, and small
// readers of files, directories and streams.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "support/temp_dir.h"

namespace fernlow::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Permission bits of a file or directory.
inline unsigned Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline unsigned CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Names directly inside a directory, sorted.
inline std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// Every regular file under a directory, as paths relative to it.
inline std::set<std::string> ListFilesRecursive(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) names.insert(std::filesystem::relative(it->path(), dir).string());
  }
  return names;
}

// Bytes that no simple pattern can fake.
inline std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

inline Result<std::string> ReadAll(ByteSource& source) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    auto n = source.Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

// Hands out `data` in small pieces, then fails with `error` instead of
// ending: a request body that breaks off.
class BrokenSource : public ByteSource {
 public:
  BrokenSource(std::string data, std::string error) : data_(std::move(data)), error_(std::move(error)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    if (offset_ == data_.size()) return Fail(InternalError(error_));
    size_t n = std::min({size, data_.size() - offset_, size_t{4096}});
    std::copy_n(data_.data() + offset_, n, buffer);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  std::string error_;
  size_t offset_ = 0;
};

// Calls `onFirstRead` before handing out its first byte, then reads like a
// StringByteSource: lets a test act while a copy is under way.
class HookedSource : public ByteSource {
 public:
  HookedSource(std::string data, std::function<void()> onFirstRead)
      : inner_(std::move(data)), onFirstRead_(std::move(onFirstRead)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    if (onFirstRead_) std::exchange(onFirstRead_, nullptr)();
    return inner_.Read(buffer, size);
  }

 private:
  StringByteSource inner_;
  std::function<void()> onFirstRead_;
};

}  // namespace fernlow::testing
