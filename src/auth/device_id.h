// The device a request names, and the actor of a request. A client may name
// the device it runs on in the header X-Device-ID of any API request (and,
// on the WebSocket handshake, in the query parameter device_id, which the
// hub reads itself): changes the request makes are then announced to the
// user's other devices too, while the naming device hears nothing of them.
//
// A device ID is 1 to 64 characters of A-Z a-z 0-9 "." "_" "-". The
// middleware refuses any other X-Device-ID value, an empty one or a header
// given twice included, with 400 {"error":"invalid device id"}, and stores a
// valid one in the request context under "device_id".
//
// Everything here is thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.h"
#include "model/actor.h"

namespace fernlow::auth {

inline constexpr std::string_view kDeviceIDKey = "device_id";
inline constexpr size_t kMaxDeviceIDLength = 64;

// 1 to 64 characters of A-Z a-z 0-9 "." "_" "-".
bool IsValidDeviceID(std::string_view deviceID);

// The device the request named; empty when it named none.
std::string GetDeviceID(const http::Request& req);

// The caller and the device he named, as the use cases that change files
// take them.
model::Actor GetActor(const http::Request& req);

// Checks X-Device-ID and stores it in the context; a request without the
// header passes unchanged.
http::Middleware DeviceIDMiddleware();

}  // namespace fernlow::auth
