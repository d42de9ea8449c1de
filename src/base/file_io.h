// Small file-system helpers with the server's error texts ("mkdir /x/y: not
// a directory"), shared by the database, the content store and the chunk
// staging area. Pure functions over the file system; thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/result.h"

namespace fernlow {

// "<op> <path>: <reason>", of kind NotFound for ENOENT, else Internal.
Error osError(std::string_view op, std::string_view path, int err);

// Creates `path` and its missing parents with `mode`; an existing directory
// is fine. Answers whether the last element was created by this call.
Result<bool> mkdirAll(const std::string& path, mode_t mode);

// Writes all of `data`, retrying short writes and interruptions.
Status writeAll(int fd, std::string_view data, const std::string& path);

// Copies `length` bytes of `in` from `inOffset` to `out` at `outOffset`
// inside the kernel (copy_file_range), or by reads and writes where that is
// not offered. False on any failure, including a source that is too short.
bool copyFileRange(int in, int64_t inOffset, int out, int64_t outOffset, int64_t length);

// Feeds `length` bytes of `fd` from `offset` to `digest`; a file that ends
// sooner is an error.
Status hashFileRange(int fd, int64_t offset, int64_t length, Sha256& digest, const std::string& path);

}  // namespace fernlow
