#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "base/file_io.h"
#include "base/hex.h"
#include "base/scratch_buffer.h"
#include "base/trailing_hasher.h"
#include "http/message.h"

namespace fernlow::http {

namespace {

constexpr size_t kBufferSize = ScratchBuffer::kBytes;
constexpr size_t kMaxHeaderBytes = 16 << 10;

Error Malformed(std::string_view what) { return InvalidError("multipart: " + std::string(what)); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits `value; a=b; c="d"` into its leading token and its parameters
// (names lower-cased, quoted values unescaped).
std::string_view ParseParams(std::string_view header, std::map<std::string, std::string>& params) {
  auto semi = header.find(';');
  std::string_view head = Trim(header.substr(0, semi));
  while (semi != std::string_view::npos) {
    header.remove_prefix(semi + 1);
    auto eq = header.find('=');
    if (eq == std::string_view::npos) break;
    std::string name(Trim(header.substr(0, eq)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    header.remove_prefix(eq + 1);
    header = Trim(header);
    std::string value;
    if (!header.empty() && header.front() == '"') {
      size_t i = 1;
      for (; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value.push_back(header[i]);
      }
      header.remove_prefix(std::min(i + 1, header.size()));
      semi = header.find(';');
    } else {
      semi = header.find(';');
      value = std::string(Trim(header.substr(0, semi)));
    }
    params[name] = std::move(value);
  }
  return head;
}

// A window over the body: bytes [start, end) of `buf` are unread.
class Window {
 public:
  explicit Window(ByteSource& src) : src_(src) {}

  std::string_view View() const { return {buf_.Data() + start_, end_ - start_}; }
  void Consume(size_t n) {
    start_ += n;
    consumed_ += n;
  }
  bool Eof() const { return eof_; }
  uint64_t Consumed() const { return consumed_; }  // bytes of the body used up so far

  // Reads more after compacting; false at the end of the body.
  Result<bool> More() {
    if (eof_) return false;
    if (start_ > 0) {
      std::memmove(buf_.Data(), buf_.Data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == kBufferSize) return true;  // full: the caller consumes first
    auto n = src_.Read(buf_.Data() + end_, kBufferSize - end_);
    if (!n) return Fail(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
    return *n > 0;
  }

 private:
  ByteSource& src_;
  ScratchBuffer buf_;
  size_t start_ = 0, end_ = 0;
  uint64_t consumed_ = 0;
  bool eof_ = false;
};

// Where the bytes of one file part go: memory while the budget allows, then
// a spill file. Counts everything; hashes what it spills when asked to,
// in a thread of its own that reads the file behind the writes.
class FileSink {
 public:
  struct Plan {
    bool spillAtOnce = false;    // too large for memory, or only to be moved
    uint64_t expectedBytes = 0;  // room to reserve in memory up front, if any
    bool storeSpilled = true;    // hash and write back what is spilled
  };

  FileSink(FormFile& file, uint64_t& memoryLeft, const std::string& spillDir, Plan plan)
      : file_(file), memoryLeft_(memoryLeft), spillDir_(spillDir), plan_(plan) {}

  Status Write(std::string_view data) {
    file_.size += data.size();
    if (!Spilled() && !plan_.spillAtOnce && file_.memory.size() + data.size() <= memoryLeft_) {
      // One allocation of the expected size instead of a doubling series.
      if (file_.memory.empty()) file_.memory.reserve(std::min(plan_.expectedBytes, memoryLeft_));
      file_.memory.append(data);
      return {};
    }
    if (!Spilled()) {
      if (auto st = Spill(); !st) return st;
    }
    return ToDisk(data);
  }

  Status Finish() {
    if (!Spilled()) {
      memoryLeft_ -= file_.memory.size();
      return {};
    }
    if (hasher_) {
      auto hash = hasher_->Finish(written_);
      hasher_.reset();
      if (!hash) return Fail(WrapError("multipart: hash spill file", hash.error()));
      file_.sha256 = std::move(*hash);
    }
    if (!fd_.Reset()) {
      const int err = errno;
      return Fail(ErrnoError("multipart: close spill file: " + ErrnoText(err), err));
    }
    return {};
  }

 private:
  bool Spilled() const { return !file_.tempPath.empty(); }

  Status Spill() {
    std::string pattern = spillDir_ + "/multipart-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      return Fail(ErrnoError("multipart: create spill file: " + ErrnoText(err), err));
    }
    fd_ = Fd(fd);
    file_.tempPath = pattern;
    if (plan_.storeSpilled) {
      hasher_ = std::make_unique<TrailingHasher>(fd, file_.tempPath);
      writeBehind_.emplace(fd);
    }
    std::string held = std::move(file_.memory);
    file_.memory.clear();
    return ToDisk(held);
  }

  Status ToDisk(std::string_view data) {
    if (data.empty()) return {};
    if (auto st = fernlow::WriteAll(fd_.Get(), data, file_.tempPath); !st) return st;
    written_ += data.size();
    if (hasher_) hasher_->Advance(written_);
    if (writeBehind_) writeBehind_->Wrote(static_cast<int64_t>(written_));
    return {};
  }

  FormFile& file_;
  uint64_t& memoryLeft_;
  const std::string& spillDir_;
  Plan plan_;
  Fd fd_{-1};
  // Both only for a spill file that is to be stored. The hasher reads from
  // fd_ and is declared after it, so it is gone before fd_ closes.
  std::unique_ptr<TrailingHasher> hasher_;
  std::optional<WriteBehind> writeBehind_;
  uint64_t written_ = 0;
};

class Parser {
 public:
  Parser(ByteSource& body, const std::string& boundary, const MultipartOptions& options)
      : in_(body),
        dashBoundary_("--" + boundary),
        delimiter_("\r\n--" + boundary),
        searcher_(delimiter_.begin(), delimiter_.end()),
        memoryLeft_(options.maxMemory),
        valueLeft_(options.maxValueBytes),
        partsLeft_(options.maxParts),
        spillDir_(options.spillDir),
        bodyLength_(body.Length()),
        moveOnly_(options.moveOnly) {
    if (spillDir_.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      spillDir_ = tmp && *tmp ? tmp : "/tmp";
    }
  }

  Result<MultipartForm> Run() {
    MultipartForm form;
    if (auto st = SkipPreamble(); !st) return Fail(st.error());
    for (;;) {
      auto last = AfterBoundary();
      if (!last) return Fail(last.error());
      if (*last) return form;
      if (partsLeft_ == 0) return Fail(Malformed("too many parts"));
      --partsLeft_;
      if (auto st = ReadPart(form); !st) return Fail(st.error());
    }
  }

 private:
  // Everything up to the first "--boundary" at the start of a line.
  Status SkipPreamble() {
    for (;;) {
      auto v = in_.View();
      size_t pos = 0;
      while ((pos = v.find(dashBoundary_, pos)) != std::string_view::npos) {
        if (pos == 0 || v[pos - 1] == '\n') {
          in_.Consume(pos + dashBoundary_.size());
          return {};
        }
        ++pos;
      }
      // Keep a tail that may hold the start of the boundary.
      size_t keep = std::min(v.size(), dashBoundary_.size());
      in_.Consume(v.size() - keep);
      auto more = in_.More();
      if (!more) return Fail(more.error());
      if (!*more && in_.Eof()) return Fail(Malformed("no boundary found"));
    }
  }

  // Reads what follows a boundary: "--" ends the form (true); otherwise
  // optional blanks and a line break begin the next part (false). Blanks are
  // dropped as they are read and any other byte is refused at once, so the
  // loop never waits on a full window: a long boundary line cannot stall it.
  Result<bool> AfterBoundary() {
    bool padded = false;  // blanks seen: "--" can no longer follow
    for (;;) {
      auto v = in_.View();
      if (!padded && v.starts_with("--")) {
        in_.Consume(2);
        return true;
      }
      size_t i = 0;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      if (i > 0) {
        in_.Consume(i);
        v.remove_prefix(i);
        padded = true;
      }
      if (v.starts_with("\r\n")) {
        in_.Consume(2);
        return false;
      }
      if (v.starts_with('\n')) {
        in_.Consume(1);
        return false;
      }
      // Only a lone "\r", or a lone "-" right after the boundary, may still
      // become valid with the next bytes.
      const bool incomplete = v == "\r" || (!padded && v == "-");
      if (!v.empty() && !incomplete) return Fail(Malformed("malformed boundary line"));
      auto more = in_.More();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(Malformed("unexpected end of body"));
    }
  }

  Status ReadPart(MultipartForm& form) {
    std::string headers;
    for (;;) {
      auto v = in_.View();
      auto end = v.find("\r\n\r\n");
      if (v.starts_with("\r\n")) end = 0;  // a part without headers
      if (end != std::string_view::npos) {
        headers.assign(v.substr(0, end));
        in_.Consume(end + (end == 0 ? 2 : 4));
        break;
      }
      if (v.size() > kMaxHeaderBytes) return Fail(Malformed("part header too large"));
      auto more = in_.More();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(Malformed("unexpected end of body"));
    }

    std::string name, fileName, contentType;
    bool isFile = false;
    for (std::string_view rest = headers; !rest.empty();) {
      auto eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return Fail(Malformed("malformed part header"));
      std::string_view key = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
      if (EqualsIgnoreCase(key, "Content-Disposition")) {
        std::map<std::string, std::string> params;
        ParseParams(value, params);
        name = params["name"];
        if (auto it = params.find("filename"); it != params.end()) {
          isFile = !it->second.empty();
          fileName = it->second;
        }
      } else if (EqualsIgnoreCase(key, "Content-Type")) {
        contentType = std::string(value);
      }
    }

    if (!isFile) {
      std::string value;
      auto st = ReadBody([&](std::string_view data) -> Status {
        if (data.size() > valueLeft_) return Fail(TooLargeError("multipart: message too large"));
        valueLeft_ -= data.size();
        value.append(data);
        return {};
      });
      if (!st) return st;
      if (!name.empty()) form.values.emplace(std::move(name), std::move(value));
      return {};
    }

    FormFile& file = form.AddFile(FormFile{name, fileName, contentType});
    const bool moveOnly = moveOnly_ && moveOnly_(form);
    // The first file part held in memory gets room for what is left of a
    // declared body at once (an upload form has one); later ones grow.
    uint64_t expected = 0;
    if (bodyLength_ && !reserved_ && *bodyLength_ > in_.Consumed()) {
      expected = *bodyLength_ - in_.Consumed();
      reserved_ = true;
    }
    FileSink::Plan plan{.spillAtOnce = moveOnly || (bodyLength_ && *bodyLength_ > memoryLeft_),
                        .expectedBytes = expected,
                        .storeSpilled = !moveOnly};
    FileSink sink(file, memoryLeft_, spillDir_, plan);
    if (auto st = ReadBody([&](std::string_view data) { return sink.Write(data); }); !st) return st;
    return sink.Finish();
  }

  // Hands the part's bytes to `sink` up to the next delimiter, which it
  // consumes.
  Status ReadBody(const std::function<Status(std::string_view)>& sink) {
    for (;;) {
      auto v = in_.View();
      size_t from = 0;
      size_t safe = v.size() >= delimiter_.size() ? v.size() - (delimiter_.size() - 1) : 0;
      while (from < v.size()) {
        auto it = std::search(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), searcher_);
        if (it == v.end()) break;
        size_t at = static_cast<size_t>(it - v.begin());
        // A delimiter counts only when "--" or a blank or line break follows;
        // otherwise it is part of the data.
        size_t after = at + delimiter_.size();
        if (after + 2 > v.size() && !in_.Eof()) {
          safe = at;  // decide once more bytes are in
          break;
        }
        char c1 = after < v.size() ? v[after] : '\0', c2 = after + 1 < v.size() ? v[after + 1] : '\0';
        if ((c1 == '-' && c2 == '-') || c1 == ' ' || c1 == '\t' || c1 == '\r' || c1 == '\n') {
          if (auto st = sink(v.substr(0, at)); !st) return st;
          in_.Consume(after);
          return {};
        }
        from = at + 1;
      }
      // Everything but a tail that may begin the delimiter is part data.
      if (safe > 0) {
        if (auto st = sink(v.substr(0, safe)); !st) return st;
        in_.Consume(safe);
      }
      auto more = in_.More();
      if (!more) return Fail(more.error());
      if (!*more && in_.Eof()) return Fail(Malformed("unexpected end of body"));
    }
  }

  Window in_;
  std::string dashBoundary_;
  std::string delimiter_;
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  uint64_t memoryLeft_;
  uint64_t valueLeft_;
  size_t partsLeft_;
  std::string spillDir_;
  std::optional<uint64_t> bodyLength_;  // declared length of the whole body
  bool reserved_ = false;               // a part had memory reserved up front
  std::function<bool(const MultipartForm&)> moveOnly_;
};

}  // namespace

Result<std::unique_ptr<ByteSource>> FormFile::Open() const {
  if (InMemory()) return std::unique_ptr<ByteSource>(std::make_unique<StringByteSource>(memory));
  auto f = FileByteSource::Open(tempPath);
  if (!f) return Fail(f.error());
  return std::unique_ptr<ByteSource>(std::move(*f));
}

MultipartForm::~MultipartForm() {
  for (const auto& f : files)
    if (!f.tempPath.empty()) ::unlink(f.tempPath.c_str());
}

std::string_view MultipartForm::Value(std::string_view name) const {
  auto it = values.lower_bound(name);  // the first of the name
  return it == values.end() || it->first != name ? std::string_view{} : std::string_view(it->second);
}

bool MultipartForm::HasValue(std::string_view name) const { return values.find(name) != values.end(); }

FormFile* MultipartForm::File(std::string_view name) {
  auto it = firstFile_.find(name);
  return it == firstFile_.end() ? nullptr : &files[it->second];
}

FormFile& MultipartForm::AddFile(FormFile file) {
  firstFile_.try_emplace(file.fieldName, files.size());  // a later part of the name is not found by name
  return files.emplace_back(std::move(file));
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
  std::map<std::string, std::string> params;
  std::string_view type = ParseParams(contentType, params);
  if (!EqualsIgnoreCase(type, "multipart/form-data"))
    return Fail(InvalidError("request Content-Type isn't multipart/form-data"));
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty() || it->second.size() > 70)
    return Fail(InvalidError("no multipart boundary param in Content-Type"));
  return it->second;
}

Result<MultipartForm> ParseMultipartForm(ByteSource& body, std::string_view contentType,
                                         const MultipartOptions& options) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) return Fail(boundary.error());
  return Parser(body, *boundary, options).Run();
}

}  // namespace fernlow::http
