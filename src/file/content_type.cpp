/*
 * Maps a file name to a media type by binary search in a constant table, falling back to a generic
 * binary type. One comparison, LessFolded, serves the compile-time check of the table, the search
 * and the final equality test, so the three cannot disagree on the order. A new entry must go in
 * its sorted place, or the build stops.
 */
#include "file/content_type.h"

#include <algorithm>
#include <array>
#include <utility>

namespace fernlow::file {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Texts are UTF-8 by the server's own rule, so the textual types say so:
// a browser must not guess another charset for them.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";

// Both views point at string literals, which is why a type can be returned without a copy.
struct Entry {
  std::string_view extension;  // lower case, with its "."
  std::string_view type;
};

// Sorted by extension, byte order (checked below), for the binary search.
constexpr std::array kTypes = std::to_array<Entry>({
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", kHtml},
    {".html", kHtml},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", kJavaScript},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", kJavaScript},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
});

// Bytes outside 'A' to 'Z' pass unchanged, so the result depends on no locale and UTF-8 sequences
// stay whole.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// a < b in byte order, with a's ASCII letters taken in lower case (the
// table's side is lower case already).
constexpr bool LessFolded(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and sort before the ASCII
    // letters; the cast keeps plain byte order.
    auto x = static_cast<unsigned char>(LowerAscii(a[i]));
    auto y = static_cast<unsigned char>(LowerAscii(b[i]));
    if (x != y) return x < y;
  }
  // When one is a prefix of the other, the shorter comes first: ".htm" before ".html".
  return a.size() < b.size();
}

constexpr bool SortedAndLowerCase() {
  for (size_t i = 0; i < kTypes.size(); ++i) {
    for (char c : kTypes[i].extension) {
      if (c != LowerAscii(c)) return false;
    }
    // Requiring strictly less between neighbours rejects duplicates as well as misplaced entries.
    if (i > 0 && !LessFolded(kTypes[i - 1].extension, kTypes[i].extension)) return false;
  }
  return true;
}
static_assert(SortedAndLowerCase(), "kTypes must be lower case, sorted and free of duplicates");

}  // namespace

std::string_view ContentTypeForName(std::string_view name) {
  // The last dot counts, so "a.tar.gz" is looked up as ".gz". A name ending in a dot gives ".",
  // which matches no entry.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kOctetStream;
  std::string_view extension = name.substr(dot);
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), extension,
                             [](const Entry& e, std::string_view ext) { return LessFolded(e.extension, ext); });
  // The search yields the first entry not below the extension, which may be a larger one: ".jpe"
  // lands on ".jpeg" and is refused here because it is still less. ".JPG" lands on ".jpg" with
  // neither side less, which means equal. The end test must come first, as the end iterator cannot
  // be dereferenced.
  if (it == kTypes.end() || LessFolded(extension, it->extension)) return kOctetStream;
  return it->type;
}

}  // namespace fernlow::file
