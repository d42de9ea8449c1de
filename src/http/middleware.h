// The global middlewares every request passes, in this order below the
// request log: fault recoverer, real client address, compression, client
// address capture, CORS. Each is built once at start-up; all are thread-safe.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "http/address.h"
#include "http/message.h"

namespace fernlow::http {

// A fault (exception) below becomes a 500 with an empty body, logged with a
// stack trace; a request with "Connection: Upgrade" gets no reply body at all.
Middleware Recoverer();

// Takes True-Client-IP, else X-Real-IP, else the first X-Forwarded-For entry
// as the peer address when it is a valid IP, but only when the connection's
// own peer is in `trustedProxies`.
Middleware RealClientAddress(AddressSet trustedProxies);

// gzip/deflate of compressible replies at `level`; a verbatim reply (a
// stored content) never.
Middleware Compression(int level);

// Stores the client address, without port, under the context key "client_ip".
Middleware ClientAddressCapture();

// CORS headers for every request; OPTIONS is answered here with 200.
Middleware Cors(std::set<std::string, std::less<>> allowedOrigins);

}  // namespace fernlow::http
