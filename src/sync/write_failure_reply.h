// The replies to a write of file content that the service refused, shared
// by the endpoints that store content: 404 {"error":"folder not found"}
// when the folder went (or is being deleted) after the role check, 507
// {"error":"insufficient storage"} when the server's storage is full, else
// the endpoint's own 500 text.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "base/result.h"
#include "http/message.h"
#include "sync/service.h"

namespace fernlow::sync {

http::Response WriteFailureReply(const Error& cause, std::string_view message);

// The endpoint's 500 texts for each stage a StoreFile may stop at.
struct StoreFailureTexts {
  std::string_view content, createRow, updateRow;
};
http::Response WriteFailureReply(const StoreFailure& failure, const StoreFailureTexts& texts);

}  // namespace fernlow::sync
