#include "store/blob_reference_counter.h"

#include <cstdint>
#include <functional>

namespace fernlow::store {

Result<bool> BlobReferenceCounter::operator()(std::string_view hash) {
  // Files first: most blobs that stay, stay for a file.
  const std::function<Result<int64_t>()> counts[] = {
      [&] { return files_.CountByHash(hash); },
      [&] { return versions_.CountByHash(hash); },
      [&] { return trash_.CountByHash(hash); },
  };
  for (const auto& count : counts) {
    auto n = count();
    if (!n) return Fail(n.error());
    if (*n != 0) return true;
  }
  return false;
}

}  // namespace fernlow::store
