// Reply compression: picks gzip or deflate from Accept-Encoding, decides by
// content type, and compresses a text body at once or a streamed body as it is
// pulled. Compressor objects are single-threaded; the functions are pure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"

namespace fernlow::http {

enum class Encoding { None, Gzip, Deflate };

// gzip when the client accepts it, else deflate, else none ("q=0" refuses).
Encoding ChooseEncoding(std::string_view acceptEncoding);

// Whether a reply of this Content-Type is worth compressing.
bool IsCompressibleType(std::string_view contentType);

std::string_view EncodingName(Encoding e);

// One-shot compression at the given zlib level.
Result<std::string> Compress(std::string_view data, Encoding e, int level);

// A stream that yields the compressed form of `source`.
std::shared_ptr<ByteSource> CompressStream(std::shared_ptr<ByteSource> source, Encoding e, int level);

}  // namespace fernlow::http
