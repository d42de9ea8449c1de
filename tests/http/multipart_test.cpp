/*
 * Feeds generated multipart bodies to ParseMultipartForm and checks the parsed fields, the file
 * parts and where their bytes are kept. Body builds the raw text, PieceSource hands it over in
 * pieces of a chosen size, and ReadWhole reads a part back whether it lies in memory or on disk.
 * Spill files belong to the form: the tests inspect them while it lives and expect an empty
 * directory once it is gone.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <tuple>
#include <vector>

#include "base/hex.h"
#include "support/piece_source.h"
#include "support/temp_dir.h"

namespace fernlow::http {
namespace {

using fernlow::testing::PieceSource;

// Returns a part's bytes for comparison. If the part cannot be opened, it returns the error text
// in angle brackets, so the failed comparison shows the reason.
std::string ReadWhole(const FormFile& f) {
  auto reader = f.Open();
  if (!reader) return "<" + reader.error().message + ">";
  // The ten spare bytes expose a part that holds more than its size claims, and they leave room
  // for the final read that returns 0. With an exact buffer that read would ask for zero bytes and
  // prove nothing.
  std::string out(f.size + 10, '\0');
  size_t got = 0;
  // A failed read ends the loop like the end of data does; the text is then short and the caller's
  // comparison fails.
  while (auto n = (*reader)->Read(out.data() + got, out.size() - got)) {
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Builds a body from (name, filename, content) triples. An empty filename makes a text field, any
// other a file part. The text before the first boundary is there for the parser to skip.
std::string Body(const std::string& boundary,
                 const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string out = "preamble to ignore\r\n";
  for (const auto& [name, filename, content] : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) out += "; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream";
    // The blank line ends the headers. The line break after the content belongs to the next
    // delimiter, so it must not show up in the parsed data.
    out += "\r\n\r\n" + content + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

TEST(Multipart, ReadsFieldsAndFilesInAnyOrderAndPieceSize) {
  // Data that contains line breaks and near-misses of the delimiter.
  std::string data = "line1\r\nline2\r\n--XbndX-not-quite\r\n--Xbnd";
  // The text before this ends in "--Xbnd", a true prefix of the delimiter that the first z breaks,
  // so bytes held back as a possible match must return to the data. Earlier, "--XbndX-not-quite"
  // even holds the full boundary and one closing dash.
  data += std::string(70000, 'z');
  std::string raw =
      Body("XbndX", {{"data", "a.bin", data}, {"upload_id", "", "upload:f1:/a b.txt"}, {"chunk_index", "", "2"}});
  // One byte at a time splits every delimiter and header, 7 is the length of "--XbndX", and 1 MiB
  // delivers the whole body of about 70 kB at once.
  for (size_t step : {1, 7, 4096, 1 << 20}) {
    PieceSource src(raw, step);
    // The boundary is quoted here but bare in the body, so the quotes have to be stripped.
    auto form = ParseMultipartForm(src, "multipart/form-data; boundary=\"XbndX\"");
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_EQ(form->Value("upload_id"), "upload:f1:/a b.txt");
    EXPECT_EQ(form->Value("chunk_index"), "2");
    FormFile* f = form->File("data");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->fileName, "a.bin");
    EXPECT_TRUE(f->InMemory());
    EXPECT_EQ(f->memory, data);
    EXPECT_EQ(f->size, data.size());
    EXPECT_EQ(f->sha256, "");  // hashed only when spilled
  }
}

TEST(Multipart, LargePartsSpillToFilesThatAreRemovedWithTheForm) {
  std::string small(1000, 's'), large(300000, 'L');
  std::string raw = Body("b", {{"first", "1", small}, {"second", "2", large}});
  PieceSource src(raw, 65536);
  fernlow::testing::TempDir dir;
  MultipartOptions opts;
  // The 1000-byte part fits this budget and the 300000-byte part does not, so a single form holds
  // both kinds.
  opts.maxMemory = 100000;
  opts.spillDir = dir.Path();
  std::string spilled;
  {
    auto form = ParseMultipartForm(src, "multipart/form-data; boundary=b", opts);
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_TRUE(form->File("first")->InMemory());
    FormFile* big = form->File("second");
    ASSERT_FALSE(big->InMemory());
    // The path is copied out because the form and its parts end with this block, and the check for
    // removal comes after it.
    spilled = big->tempPath;
    EXPECT_EQ(big->sha256, Sha256Hex(large));
    EXPECT_EQ(ReadWhole(*big), large);
    struct stat st{};
    ASSERT_EQ(stat(spilled.c_str(), &st), 0);
    // Only the owner may read or write the spilled upload.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(access(spilled.c_str(), F_OK), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// Where a file part goes is settled when it begins: a body declared larger
// than the memory budget spills at once, and a part the caller will only
// move goes to disk unhashed. Either way the bytes are the same.
TEST(Multipart, SpillPlanFollowsDeclaredLengthAndTheCallersWish) {
  fernlow::testing::TempDir dir;
  // Over 4 MiB so that a hash thread following a spill file is woken more
  // than once; near-misses of the delimiter across read boundaries.
  std::string big;
  while (big.size() < (9u << 20)) big += "0123456789\r\n--b-no" + std::to_string(big.size());
  // Only four bytes, yet with boundaries and headers the body exceeds 64. Declared, it spills
  // under that budget; undeclared, it stays in memory.
  const std::string small = "tiny";
  struct Case {
    const char* what;
    std::string content;
    bool declared;
    uint64_t maxMemory;
    // Order decides here, because moveOnly sees only the parts parsed so far. When chunk_index
    // follows the file part, the callback answers false as that part begins, and the normal plan
    // applies.
    bool indexFirst;  // chunk_index comes before the file part
    bool inMemory, hashed;
  } cases[] = {
      {"declared body within budget stays in memory", small, true, 1 << 20, false, true, false},
      {"declared body over budget spills at once", small, true, 64, false, false, true},
      {"undeclared small body stays in memory", small, false, 64, false, true, false},
      {"large declared body spills and is hashed", big, true, 1 << 20, false, false, true},
      {"large undeclared body spills and is hashed", big, false, 1 << 20, false, false, true},
      {"a part to be moved goes to disk unhashed", small, true, 1 << 20, true, false, false},
      {"a large part to be moved too", big, false, 1 << 20, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::tuple<std::string, std::string, std::string>> parts;
    if (c.indexFirst) parts.emplace_back("chunk_index", "", "3");
    parts.emplace_back("data", "d.bin", c.content);
    if (!c.indexFirst) parts.emplace_back("chunk_index", "", "3");
    PieceSource src(Body("b", parts), 100000, c.declared);
    MultipartOptions opts;
    opts.maxMemory = c.maxMemory;
    opts.spillDir = dir.Path();
    opts.moveOnly = [](const MultipartForm& soFar) { return soFar.HasValue("chunk_index"); };
    auto form = ParseMultipartForm(src, "multipart/form-data; boundary=b", opts);
    ASSERT_TRUE(form) << form.error().message;
    FormFile* f = form->File("data");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->InMemory(), c.inMemory);
    // An empty sha256 means the part was not hashed, which is expected for parts kept in memory
    // and for those to be moved.
    EXPECT_EQ(f->sha256, c.hashed ? Sha256Hex(c.content) : "");
    EXPECT_EQ(f->size, c.content.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print more than 9 MiB of content.
    EXPECT_TRUE(ReadWhole(*f) == c.content);
  }
  // Each round's form has ended by now, so the shared directory must be empty again.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(Multipart, RefusesMalformedBodies) {
  struct Case {
    // The first two bodies are well formed, so only the content type can be at fault: a wrong
    // type, then a missing boundary. The others lack a boundary, end inside the content, end
    // inside the headers, continue the boundary with another character, or have a header line
    // without a colon.
    std::string contentType, raw;
  } cases[] = {
      {"application/json", Body("b", {{"a", "", "1"}})},
      {"multipart/form-data", Body("b", {{"a", "", "1"}})},
      {"multipart/form-data; boundary=b", "no boundary here at all"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nnever ends"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
      {"multipart/form-data; boundary=b", "--bX\r\n"},
      {"multipart/form-data; boundary=b", "--b\r\nno colon header\r\n\r\nx\r\n--b--"},
  };
  for (const auto& c : cases) {
    PieceSource src(c.raw);
    EXPECT_FALSE(ParseMultipartForm(src, c.contentType)) << c.contentType << " / " << c.raw;
  }
}

TEST(Multipart, EmptyFormAndEmptyFile) {
  // A closing delimiter alone is a valid form with no parts, not an error.
  PieceSource empty("--b--\r\n");
  auto form = ParseMultipartForm(empty, "multipart/form-data; boundary=b");
  ASSERT_TRUE(form);
  EXPECT_TRUE(form->files.empty());

  // A file part without bytes must still be found, with size 0, rather than be taken for a missing
  // one.
  PieceSource src(Body("b", {{"data", "e.txt", ""}}));
  auto withFile = ParseMultipartForm(src, "multipart/form-data; boundary=b");
  ASSERT_TRUE(withFile);
  ASSERT_NE(withFile->File("data"), nullptr);
  EXPECT_EQ(withFile->File("data")->size, 0u);
  EXPECT_TRUE(withFile->File("data")->InMemory());
}

TEST(Multipart, PartsAreFoundByNameTheFirstOfEachName) {
  // Parts of one name repeated, between others; the first of each name is
  // the one found, for file parts and text fields alike. Among enough
  // parts that the form outgrows its first storage, so a lookup that kept
  // pointers into it would see moved parts.
  std::vector<std::tuple<std::string, std::string, std::string>> parts;
  for (int i = 0; i < 3000; ++i) parts.emplace_back("chunk_" + std::to_string(i), "c", "first " + std::to_string(i));
  // Repeats every seventh name from 0 to 2996, which makes 429 more file parts.
  for (int i = 0; i < 3000; i += 7) parts.emplace_back("chunk_" + std::to_string(i), "c", "again");
  parts.emplace_back("field", "", "one");
  parts.emplace_back("field", "", "two");
  parts.emplace_back("both", "", "text");
  parts.emplace_back("both", "f", "file");
  PieceSource src(Body("b", parts), 4096);
  auto form = ParseMultipartForm(src, "multipart/form-data; boundary=b");
  ASSERT_TRUE(form) << form.error().message;
  // Repeated parts stay in files even though File returns only the first. The last 1 is the file
  // part named "both"; text fields are not counted.
  EXPECT_EQ(form->files.size(), 3000u + 429u + 1u);
  for (int i = 0; i < 3000; ++i) {
    FormFile* f = form->File("chunk_" + std::to_string(i));
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->memory, "first " + std::to_string(i));
  }
  EXPECT_EQ(form->File("chunk_3000"), nullptr);
  EXPECT_EQ(form->File("field"), nullptr);  // a text field is not a file part
  EXPECT_EQ(form->Value("field"), "one");
  // A text field and a file part may share a name, and neither lookup hides the other's result.
  EXPECT_EQ(form->Value("both"), "text");
  ASSERT_NE(form->File("both"), nullptr);
  EXPECT_EQ(form->File("both")->memory, "file");

  // A form moved elsewhere finds its parts as before.
  MultipartForm moved = std::move(*form);
  // The lookup must work from the new object, with nothing still pointing into the one moved from.
  ASSERT_NE(moved.File("chunk_2999"), nullptr);
  EXPECT_EQ(moved.File("chunk_2999")->memory, "first 2999");
}

TEST(Multipart, StopsAtTheBoundOnParts) {
  // Empty text parts and empty file parts alike count.
  for (const char* filename : {"", "f"}) {
    // Exactly 65536 parts are accepted; the one appended further down makes 65537 and must be
    // refused.
    std::vector<std::tuple<std::string, std::string, std::string>> parts(65536, {"p", filename, ""});
    MultipartOptions options;
    {
      PieceSource atBound(Body("b", parts), 1 << 16);
      EXPECT_TRUE(ParseMultipartForm(atBound, "multipart/form-data; boundary=b", options)) << filename;
    }
    parts.emplace_back("p", filename, "");
    PieceSource beyond(Body("b", parts), 1 << 16);
    auto form = ParseMultipartForm(beyond, "multipart/form-data; boundary=b", options);
    ASSERT_FALSE(form) << filename;
    // The message is checked so that a refusal for some other reason does not pass.
    EXPECT_EQ(form.error().message, "multipart: too many parts");
  }
}

}  // namespace
}  // namespace fernlow::http
