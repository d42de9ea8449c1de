// A streaming reader of multipart/form-data bodies. The whole form is read as
// it arrives: text fields are kept in memory, file parts too while they fit
// in the memory budget (32 MiB by default), and the rest spill to temporary
// files. A body whose declared length exceeds the budget spills at once
// rather than after copying the budget's worth into memory first. A spilled
// part is hashed (SHA-256) and handed to the disk on its way there, so a
// caller can move it into a content store without reading it again.
// One caller at a time (a spilled part is hashed by a helper thread of its
// own); the form removes its temporary files when it is destroyed unless a
// file was taken over.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.h"
#include "base/result.h"
#include "base/string_map.h"

namespace fernlow::http {

class MultipartForm;

struct MultipartOptions {
  uint64_t maxMemory = 32ull << 20;      // file bytes held in memory, over all parts
  uint64_t maxValueBytes = 10ull << 20;  // text fields, over all parts
  // Parts of any kind: each costs a record, a file part perhaps a file, so
  // a form of millions of empty parts must stop early. A chunk-list upload
  // of the largest content sends about 33,000.
  size_t maxParts = 65536;
  std::string spillDir;  // where large parts go; empty: $TMPDIR or /tmp
  // Asked when a file part begins, with the fields read so far: true when
  // the caller will only rename the part's file into a staging area of its
  // own. Such a part goes to disk at once, neither held in memory, nor
  // hashed, nor written back early. Unset: never.
  std::function<bool(const MultipartForm& soFar)> moveOnly;
};

struct FormFile {
  std::string fieldName;
  std::string fileName;
  std::string contentType;
  uint64_t size = 0;
  // Lower-case hex SHA-256 of the part's bytes, computed on the way to the
  // spill file; empty for a part held in memory (hash it when needed) and
  // when the options turned hashing off.
  std::string sha256;
  std::string memory;    // the bytes, when held in memory
  std::string tempPath;  // the spill file, when not; empty when in memory

  bool InMemory() const { return tempPath.empty(); }
  // A fresh reader of the part's bytes.
  Result<std::unique_ptr<ByteSource>> Open() const;
};

class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(MultipartForm&&) noexcept = default;
  MultipartForm& operator=(MultipartForm&&) noexcept = default;
  ~MultipartForm();

  // The first value of a text field, "" when absent.
  std::string_view Value(std::string_view name) const;
  bool HasValue(std::string_view name) const;
  // The first file part of that name, or null. Parts are indexed by name
  // as they are added, so a form of many parts is looked up in constant
  // time per part.
  FormFile* File(std::string_view name);
  // Adds a file part after those read so far.
  FormFile& AddFile(FormFile file);

  // Leaves the part's spill file in place when the form is destroyed: the
  // caller has moved or will remove it.
  void Release(FormFile& f) { f.tempPath.clear(); }

  std::multimap<std::string, std::string, std::less<>> values;
  // In the order of the body; add with AddFile.
  std::vector<FormFile> files;

 private:
  // Where the first part of each name is in `files`.
  StringMap<size_t> firstFile_;
};

// The boundary of a "multipart/form-data; boundary=..." content type.
Result<std::string> MultipartBoundary(std::string_view contentType);

// Reads the whole form from `body`. Malformed input is an Invalid error.
Result<MultipartForm> ParseMultipartForm(ByteSource& body, std::string_view contentType,
                                         const MultipartOptions& options = {});

}  // namespace fernlow::http
