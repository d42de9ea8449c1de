// The media type a file is served under, chosen from its name's extension
// by a table built into the program: the same answer on every machine,
// whatever the host's MIME configuration says. Pure function over constant
// data; thread-safe.
#pragma once

#include <string_view>

namespace fernlow::file {

// The media type for the extension of `name` (from its last "."), the
// extension compared without regard to ASCII letter case;
// "application/octet-stream" when the name has no extension or the table no
// entry for it. The text is static: it outlives every call.
std::string_view ContentTypeForName(std::string_view name);

}  // namespace fernlow::file
