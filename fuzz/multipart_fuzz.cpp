// Upload bodies: multipart/form-data read as it streams in, in pieces of a
// fuzzed size, with a memory budget small enough that file parts spill to
// temporary files, with or without a declared length, and with parts that
// the caller asks to have only moved (those after a field named "m").
// Checks: every refusal is an Invalid or TooLarge error; every file part's
// size, and the SHA-256 of a spilled part, match the bytes kept (in memory
// or in its spill file); a part to be moved is on disk and unhashed; and no
// spill file outlives the form, whether the body was read whole or refused
// halfway.
#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/hex.h"
#include "fuzz_check.h"
#include "http/multipart.h"
#include "support/piece_source.h"

namespace {

using namespace fernlow::http;

using fernlow::testing::PieceSource;

// A fresh directory per input, removed once found empty: libFuzzer ends
// with _Exit, so nothing registered with atexit would run.
std::string MakeSpillDir() {
  char pattern[] = "/tmp/fuzz-multipart-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void CheckFile(const FormFile& f, bool moved) {
  const std::string bytes = f.InMemory() ? f.memory : ReadFile(f.tempPath);
  FUZZ_CHECK(bytes.size() == f.size,
             "part " + f.fieldName + ": size " + std::to_string(f.size) + ", kept " + std::to_string(bytes.size()));
  if (moved) {
    FUZZ_CHECK(f.sha256.empty() && (!f.InMemory() || f.size == 0), "part " + f.fieldName + ": not moved as asked");
    return;
  }
  // Parts kept in memory are hashed by whoever needs it; spilled parts carry
  // the hash taken on the way to disk.
  if (!f.InMemory() || !f.sha256.empty())
    FUZZ_CHECK(fernlow::Sha256Hex(bytes) == f.sha256, "part " + f.fieldName + ": hash does not match its bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static constexpr std::array<const char*, 3> kTypes = {"multipart/form-data; boundary=XbndX",
                                                        "multipart/form-data; boundary=\"a b\\\"c\"",
                                                        "Multipart/Form-Data;boundary=-"};
  std::string contentType = in.ConsumeBool() ? in.ConsumeRandomLengthString(96) : in.PickValueInArray(kTypes);
  MultipartOptions options;
  options.maxMemory = in.ConsumeIntegralInRange<uint64_t>(0, 256);
  options.maxValueBytes = in.ConsumeIntegralInRange<uint64_t>(0, 4096);
  const std::string spillDir = MakeSpillDir();
  options.spillDir = spillDir;
  const size_t step = in.ConsumeIntegralInRange<size_t>(1, 300);
  const bool declared = in.ConsumeBool();
  std::vector<bool> moved;  // per file part: the caller asked to move it
  if (in.ConsumeBool()) {
    options.moveOnly = [&moved](const MultipartForm& soFar) {
      moved.resize(soFar.files.size());
      moved.back() = soFar.HasValue("m");
      return moved.back();
    };
  }
  PieceSource body(in.ConsumeRemainingBytesAsString(), step, declared);
  {
    auto form = ParseMultipartForm(body, contentType, options);
    if (form) {
      moved.resize(form->files.size());
      for (size_t i = 0; i < form->files.size(); ++i) CheckFile(form->files[i], moved[i]);
      size_t valueBytes = 0;
      for (const auto& [name, value] : form->values) valueBytes += value.size();
      FUZZ_CHECK(valueBytes <= options.maxValueBytes, "text fields beyond their bound");
    } else {
      FUZZ_CHECK(form.error().IsInvalid() || form.error().IsTooLarge(), form.error().message);
    }
  }
  FUZZ_CHECK(FilesIn(spillDir) == 0, "a spill file outlived its form");
  ::rmdir(spillDir.c_str());
  return 0;
}
