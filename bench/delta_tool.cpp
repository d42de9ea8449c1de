// Runs one delta function over files and prints how long it took and the
// process's peak resident memory, for bench/load_delta.sh to set beside
// reference tools:
//
//   delta_tool signature FILE BLOCK   block signatures of FILE
//   delta_tool cdc FILE               chunk list of FILE, declared at its size
//   delta_tool diff OLD NEW           line diff of two texts (read whole, as
//                                     the text delta endpoint holds them)
//
// Output: "seconds <elapsed> peak_rss_kib <kib> <what was produced>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "delta/cdc.h"
#include "delta/line_diff.h"
#include "delta/signature.h"

namespace {

using fernlow::ByteSource;
using fernlow::FileByteSource;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "delta_tool: %s\n", message.c_str());
  std::exit(1);
}

std::unique_ptr<FileByteSource> OpenFile(const std::string& path) {
  auto file = FileByteSource::Open(path);
  if (!file) Die(file.error().message);
  return std::move(*file);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string RunSignature(const std::string& path, int64_t block) {
  auto file = OpenFile(path);
  fernlow::delta::SignatureReader reader(*file, block);
  int64_t blocks = 0;
  uint32_t fold = 0;  // keeps the work observable
  for (;;) {
    auto next = reader.Next();
    if (!next) Die(next.error().message);
    if (!*next) break;
    fold ^= (*next)->Weak ^ static_cast<uint32_t>((*next)->Strong[0]);
    ++blocks;
  }
  return "blocks " + std::to_string(blocks) + " bytes " + std::to_string(reader.FileSize()) + " fold " +
         std::to_string(fold);
}

std::string RunCdc(const std::string& path) {
  auto file = OpenFile(path);
  const auto size = static_cast<int64_t>(file->Length().value_or(0));
  auto result = fernlow::delta::FastCDC(*file, size);
  if (!result) Die(result.error().message);
  return "chunks " + std::to_string(result->Chunks.size());
}

std::string RunDiff(const std::string& oldPath, const std::string& newPath) {
  const std::string oldText = ReadWhole(oldPath), newText = ReadWhole(newPath);
  const auto ops = fernlow::delta::DiffLines(oldText, newText);
  size_t lines = 0;
  for (const auto& op : ops) lines += op.Lines.Count;
  return "ops " + std::to_string(ops.size()) + " lines " + std::to_string(lines);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  const auto start = std::chrono::steady_clock::now();
  std::string produced;
  if (command == "signature" && argc == 4) {
    produced = RunSignature(argv[2], std::atoll(argv[3]));
  } else if (command == "cdc" && argc == 3) {
    produced = RunCdc(argv[2]);
  } else if (command == "diff" && argc == 4) {
    produced = RunDiff(argv[2], argv[3]);
  } else {
    std::fprintf(stderr, "usage: delta_tool signature FILE BLOCK | cdc FILE | diff OLD NEW\n");
    return 2;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("seconds %.3f peak_rss_kib %ld %s\n", elapsed.count(), PeakRssKib(), produced.c_str());
  return 0;
}
