// The attachment header of a downloaded file: an ASCII stand-in and the
// exact name, percent-encoded.
#include "http/content_disposition.h"

#include <gtest/gtest.h>

#include <string>

namespace fernlow::http {
namespace {

TEST(ContentDisposition, AsciiStandInAndExactNameATable) {
  const struct {
    std::string name, ascii, encoded;
  } cases[] = {
      {"report.pdf", "report.pdf", "report.pdf"},
      {"a b.txt", "a b.txt", "a%20b.txt"},
      // One "_" per character, however many bytes it takes.
      {"r\xc3\xa9sum\xc3\xa9.pdf", "r_sum_.pdf", "r%C3%A9sum%C3%A9.pdf"},
      {"\xe6\x97\xa5\xe6\x9c\xac.txt", "__.txt", "%E6%97%A5%E6%9C%AC.txt"},
      {"\xf0\x9f\x98\x80", "_", "%F0%9F%98%80"},
      // What would end or escape the quoted name, and control characters.
      {"say \"hi\".txt", "say _hi_.txt", "say%20%22hi%22.txt"},
      {"back\\slash", "back_slash", "back%5Cslash"},
      {"tab\there\x7f", "tab_here_", "tab%09here%7F"},
      // Characters that stand for themselves in filename*, and some that do not.
      {"!#$&+-.^_`|~", "!#$&+-.^_`|~", "!#$&+-.^_`|~"},
      {"a%b;c'd*e(f)=g,h", "a%b;c'd*e(f)=g,h", "a%25b%3Bc%27d%2Ae%28f%29%3Dg%2Ch"},
      // A byte that is not UTF-8 is one character, U+FFFD in the exact name.
      {"x\xff.bin", "x_.bin", "x%EF%BF%BD.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttachmentDisposition(c.name), "attachment; filename=\"" + c.ascii + "\"; filename*=UTF-8''" + c.encoded);
  }
}

}  // namespace
}  // namespace fernlow::http
