// The media type of a file name: the extension after the last ".", in any
// letter case, looked up in the built-in table.
#include "file/content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace fernlow::file {
namespace {

TEST(ContentTypeTest, ByExtension) {
  struct Case {
    std::string name;
    std::string type;
  };
  const Case cases[] = {
      // No extension, or none the table knows.
      {"README", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"notes.", "application/octet-stream"},   // an empty extension
      {".bashrc", "application/octet-stream"},  // a dot file's whole name is its extension
      {"archive.unknownext", "application/octet-stream"},
      {"a.pn", "application/octet-stream"},              // a prefix of an entry
      {"a.pngx", "application/octet-stream"},            // an entry as a prefix
      {"a.png ", "application/octet-stream"},            // no trimming
      {"a.\xef\xbc\xb0NG", "application/octet-stream"},  // only ASCII letters fold
      // Letter case of the extension does not matter.
      {"photo.PNG", "image/png"},
      {"photo.Png", "image/png"},
      {"page.HtMl", "text/html; charset=utf-8"},
      // The last extension counts.
      {"a.tar.gz", "application/gzip"},
      {"a.gz.tar", "application/x-tar"},
      {"photo.png.txt", "text/plain; charset=utf-8"},
      // Both ends of the table and entries sharing a prefix.
      {"a.7z", "application/x-7z-compressed"},
      {"a.zip", "application/zip"},
      {"a.htm", "text/html; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.doc", "application/msword"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.tif", "image/tiff"},
      {"a.tiff", "image/tiff"},
      {"a.jpeg", "image/jpeg"},
      {"a.jpg", "image/jpeg"},
      // The rest of the required entries.
      {"a.avif", "image/avif"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.gif", "image/gif"},
      {"a.pdf", "application/pdf"},
      {"a.svg", "image/svg+xml"},
      {"a.wasm", "application/wasm"},
      {"a.webp", "image/webp"},
      {"a.xml", "text/xml; charset=utf-8"},
      {"a.csv", "text/csv; charset=utf-8"},
      {"a.md", "text/markdown; charset=utf-8"},
      {"a.mp3", "audio/mpeg"},
      {"a.mp4", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.wav", "audio/wav"},
      {"a.ogg", "audio/ogg"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"a.bmp", "image/bmp"},
      {"a.ttf", "font/ttf"},
      {"a.otf", "font/otf"},
      {"a.rtf", "application/rtf"},
      {"a.xls", "application/vnd.ms-excel"},
      {"a.ppt", "application/vnd.ms-powerpoint"},
      {"a.epub", "application/epub+zip"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentTypeForName(c.name), c.type) << c.name;
  }
}

}  // namespace
}  // namespace fernlow::file
