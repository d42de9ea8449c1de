/*
 * Negotiates a content coding from request header text and runs zlib over reply bodies. One-shot
 * and streamed compression both go through Deflater, which owns one zlib stream and appends its
 * output to a string. The streamed form pulls its source block by block, and only once the reader
 * has used up the earlier output.
 */
#include "http/compression.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace fernlow::http {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// gzip wraps the deflate stream in a gzip header; "deflate" in HTTP is the
// zlib format.
int WindowBits(Encoding e) { return e == Encoding::Gzip ? 15 + 16 : 15; }

class Deflater {
 public:
  Deflater(Encoding e, int level) {
    // Adding 16 to the window bits makes zlib write a gzip wrapper; ok_ tells the destructor
    // whether there is a state to free.
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, WindowBits(e), 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  // zlib's internal state points back at its z_stream, and a copy would also free that state
  // twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool Ok() const { return ok_; }

  // Appends the compressed form of `in` to `out`; `finish` ends the stream.
  bool Feed(std::string_view in, bool finish, std::string& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    std::array<char, 16384> buf;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = buf.size();
      int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is no failure: it comes back when the last round exactly filled buf and
      // nothing is left to write, and the test below then ends the loop.
      if (rc == Z_STREAM_ERROR) return false;
      out.append(buf.data(), buf.size() - z_.avail_out);
      // When finishing, only Z_STREAM_END proves the trailer is out. Otherwise a full buf may hide
      // more output, so spare room is required as well as consumed input.
      if (finish ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return true;
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class CompressingSource : public ByteSource {
 public:
  CompressingSource(std::shared_ptr<ByteSource> source, Encoding e, int level)
      : source_(std::move(source)), deflater_(e, level) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    // deflate may hold back a block's output, so the loop goes on until there are bytes to give:
    // returning 0 early would look like the end of the stream.
    while (pending_.size() == offset_ && !finished_) {
      pending_.clear();
      offset_ = 0;
      std::array<char, 65536> in;
      auto n = source_->Read(in.data(), in.size());
      if (!n) return Fail(n.error());
      // The empty read still goes to Feed, which flushes what zlib held back and writes the
      // trailer.
      finished_ = *n == 0;
      if (!deflater_.Feed(std::string_view(in.data(), *n), finished_, pending_))
        return Fail(InternalError("compress: deflate failed"));
    }
    size_t take = std::min(size, pending_.size() - offset_);
    std::copy_n(pending_.data() + offset_, take, buffer);
    offset_ += take;
    return take;
  }

 private:
  std::shared_ptr<ByteSource> source_;
  Deflater deflater_;
  // Bytes from offset_ on are compressed but not yet handed out.
  std::string pending_;
  size_t offset_ = 0;
  bool finished_ = false;
};

}  // namespace

Encoding ChooseEncoding(std::string_view acceptEncoding) {
  bool gzip = false, deflate = false;
  while (!acceptEncoding.empty()) {
    auto comma = acceptEncoding.find(',');
    auto item = Trim(acceptEncoding.substr(0, comma));
    acceptEncoding = comma == std::string_view::npos ? std::string_view{} : acceptEncoding.substr(comma + 1);
    auto semi = item.find(';');
    auto name = Trim(item.substr(0, semi));
    bool refused = false;
    if (semi != std::string_view::npos) {
      auto q = Trim(item.substr(semi + 1));
      // Only these spellings of zero refuse; other weights are not compared, so "gzip;q=0,
      // deflate" gives Deflate but "gzip;q=0.1, deflate" gives Gzip.
      refused = q == "q=0" || q == "q=0.0" || q == "q=0.00" || q == "q=0.000";
    }
    if (refused) continue;
    if (EqualsIgnoreCase(name, "gzip")) gzip = true;
    if (EqualsIgnoreCase(name, "deflate")) deflate = true;
  }
  return gzip ? Encoding::Gzip : deflate ? Encoding::Deflate : Encoding::None;
}

bool IsCompressibleType(std::string_view contentType) {
  static constexpr std::array<std::string_view, 10> kTypes = {"text/html",
                                                              "text/css",
                                                              "text/plain",
                                                              "text/javascript",
                                                              "application/javascript",
                                                              "application/x-javascript",
                                                              "application/json",
                                                              "application/atom+xml",
                                                              "application/rss+xml",
                                                              "image/svg+xml"};
  // Parameters are dropped first: "text/html; charset=utf-8" is looked up as "text/html".
  auto mediaType = Trim(contentType.substr(0, contentType.find(';')));
  return std::any_of(kTypes.begin(), kTypes.end(), [&](auto t) { return EqualsIgnoreCase(t, mediaType); });
}

std::string_view EncodingName(Encoding e) {
  switch (e) {
    case Encoding::Gzip:
      return "gzip";
    case Encoding::Deflate:
      return "deflate";
    case Encoding::None:
      break;
  }
  return "";
}

Result<std::string> Compress(std::string_view data, Encoding e, int level) {
  Deflater d(e, level);
  std::string out;
  if (!d.Ok() || !d.Feed(data, true, out)) return Fail(InternalError("compress: deflate failed"));
  return out;
}

std::shared_ptr<ByteSource> CompressStream(std::shared_ptr<ByteSource> source, Encoding e, int level) {
  return std::make_shared<CompressingSource>(std::move(source), e, level);
}

}  // namespace fernlow::http
