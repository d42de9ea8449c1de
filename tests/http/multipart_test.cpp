#include "http/multipart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/hex.h"

namespace fernlow::http {
namespace {

// Hands out the body in small, uneven pieces, the way a socket does.
class TrickleSource : public ByteSource {
 public:
  explicit TrickleSource(std::string data, size_t step = 7) : data_(std::move(data)), step_(step) {}
  Result<size_t> read(char* buf, size_t n) override {
    n = std::min({n, data_.size() - pos_, step_ + pos_ % 5});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

std::string body(const std::string& boundary, const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string out = "preamble to ignore\r\n";
  for (const auto& [name, filename, content] : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) out += "; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + content + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

TEST(Multipart, ReadsFieldsAndFilesInAnyOrderAndPieceSize) {
  // Data that contains line breaks and near-misses of the delimiter.
  std::string data = "line1\r\nline2\r\n--XbndX-not-quite\r\n--Xbnd";
  data += std::string(70000, 'z');
  std::string raw = body("XbndX", {{"data", "a.bin", data}, {"upload_id", "", "upload:f1:/a b.txt"}, {"chunk_index", "", "2"}});
  for (size_t step : {1, 7, 4096, 1 << 20}) {
    TrickleSource src(raw, step);
    auto form = parseMultipartForm(src, "multipart/form-data; boundary=\"XbndX\"");
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_EQ(form->value("upload_id"), "upload:f1:/a b.txt");
    EXPECT_EQ(form->value("chunk_index"), "2");
    FormFile* f = form->file("data");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->fileName, "a.bin");
    EXPECT_TRUE(f->inMemory());
    EXPECT_EQ(f->memory, data);
    EXPECT_EQ(f->size, data.size());
    EXPECT_EQ(f->sha256, "");  // hashed only when spilled
  }
}

TEST(Multipart, LargePartsSpillToFilesThatAreRemovedWithTheForm) {
  std::string small(1000, 's'), large(300000, 'L');
  std::string raw = body("b", {{"first", "1", small}, {"second", "2", large}});
  TrickleSource src(raw, 65536);
  char dir[] = "/tmp/fernlow-mp-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  MultipartOptions opts;
  opts.maxMemory = 100000;
  opts.spillDir = dir;
  std::string spilled;
  {
    auto form = parseMultipartForm(src, "multipart/form-data; boundary=b", opts);
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_TRUE(form->file("first")->inMemory());
    FormFile* big = form->file("second");
    ASSERT_FALSE(big->inMemory());
    spilled = big->tempPath;
    EXPECT_EQ(big->sha256, sha256Hex(large));
    auto reader = big->open();
    ASSERT_TRUE(reader);
    std::string back(large.size() + 10, '\0');
    size_t got = 0;
    while (auto n = (*reader)->read(back.data() + got, back.size() - got)) {
      if (*n == 0) break;
      got += *n;
    }
    back.resize(got);
    EXPECT_EQ(back, large);
    struct stat st {};
    ASSERT_EQ(stat(spilled.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(access(spilled.c_str(), F_OK), 0);
  rmdir(dir);
}

TEST(Multipart, RefusesMalformedBodies) {
  struct Case {
    std::string contentType, raw;
  } cases[] = {
      {"application/json", body("b", {{"a", "", "1"}})},
      {"multipart/form-data", body("b", {{"a", "", "1"}})},
      {"multipart/form-data; boundary=b", "no boundary here at all"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nnever ends"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
      {"multipart/form-data; boundary=b", "--bX\r\n"},
      {"multipart/form-data; boundary=b", "--b\r\nno colon header\r\n\r\nx\r\n--b--"},
  };
  for (const auto& c : cases) {
    TrickleSource src(c.raw);
    EXPECT_FALSE(parseMultipartForm(src, c.contentType)) << c.contentType << " / " << c.raw;
  }
}

TEST(Multipart, EmptyFormAndEmptyFile) {
  TrickleSource empty("--b--\r\n");
  auto form = parseMultipartForm(empty, "multipart/form-data; boundary=b");
  ASSERT_TRUE(form);
  EXPECT_TRUE(form->files.empty());

  TrickleSource src(body("b", {{"data", "e.txt", ""}}));
  auto withFile = parseMultipartForm(src, "multipart/form-data; boundary=b");
  ASSERT_TRUE(withFile);
  ASSERT_NE(withFile->file("data"), nullptr);
  EXPECT_EQ(withFile->file("data")->size, 0u);
  EXPECT_TRUE(withFile->file("data")->inMemory());
}

}  // namespace
}  // namespace fernlow::http
