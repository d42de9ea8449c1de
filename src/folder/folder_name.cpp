#include "folder/folder_name.h"

#include "base/text.h"

namespace fernlow::folder {

namespace {

constexpr std::string_view kInvalidCharacters = "/\\:*?\"|";

// A control character anywhere in the stored name, surrounding white
// space included: a tab or a line feed trimmed off for the other rules
// would still end up in the path.
bool HasControlCharacter(std::string_view name) {
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

Status ValidateFolderName(std::string_view name) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail(InvalidError("folder name cannot be empty"));
  if (trimmed == "." || trimmed == "..") return Fail(InvalidError("folder name cannot be . or .."));
  if (trimmed.size() > kMaxFolderNameBytes) return Fail(InvalidError("folder name too long (max 255 characters)"));
  if (trimmed.find_first_of(kInvalidCharacters) != std::string_view::npos || HasControlCharacter(name)) {
    return Fail(InvalidError("folder name contains invalid characters"));
  }
  return {};
}

}  // namespace fernlow::folder
