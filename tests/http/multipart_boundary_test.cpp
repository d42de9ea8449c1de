// The line after a boundary, where the reader used to wait for bytes that
// could never make it valid: a body whose boundary line ran past the read
// window (256 KiB) kept a handler thread spinning forever.
#include <gtest/gtest.h>

#include <string>

#include "base/byte_source.h"
#include "http/multipart.h"

namespace fernlow::http {
namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=XbndX";
const std::string kPart = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XbndX--\r\n";

TEST(MultipartBoundaryLineTest, RefusesLongOrMalformedBoundaryLinesWithoutWaiting) {
  const std::string filler(300000, 'a');
  const std::string blanks(300000, ' ');
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"dash then data past the window", "--XbndX-x" + filler},
      {"carriage return then data past the window", "--XbndX\rx" + filler},
      {"blanks past the window, no line break", "--XbndX" + blanks},
      {"blanks before the closing dashes", "--XbndX  --\r\n"},
      {"text after the boundary", "--XbndXtrailing\r\n" + kPart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringByteSource body(c.body);
    auto form = ParseMultipartForm(body, kType);
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error().kind, ErrorKind::Invalid);
  }
}

TEST(MultipartBoundaryLineTest, AcceptsPaddingAndBareLineFeeds) {
  const std::string bodies[] = {
      "--XbndX\r\n" + kPart,
      "--XbndX \t \r\n" + kPart,
      "--XbndX" + std::string(300000, ' ') + "\r\n" + kPart,
      "--XbndX\n" + kPart,
  };
  for (const std::string& raw : bodies) {
    StringByteSource body(raw);
    auto form = ParseMultipartForm(body, kType);
    ASSERT_TRUE(form.has_value()) << form.error().message;
    EXPECT_EQ(form->Value("a"), "v");
  }
}

}  // namespace
}  // namespace fernlow::http
