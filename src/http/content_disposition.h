// The Content-Disposition of a downloaded file: "attachment" with its name
// twice, as RFC 6266 advises, so that every client finds one it reads: an
// ASCII stand-in in filename="…" for the old ones, the exact name in
// filename*=UTF-8''… (RFC 5987's percent-encoding) for the rest. Pure
// function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace fernlow::http {

// attachment; filename="<ASCII>"; filename*=UTF-8''<percent-encoded>. The
// ASCII stand-in has "_" for every character that is not ASCII, for the
// quote, the backslash and control characters; a byte that is not UTF-8
// counts as one character and is U+FFFD in the exact name.
std::string AttachmentDisposition(std::string_view name);

}  // namespace fernlow::http
