#include "http/middleware.h"

#include <execinfo.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "base/log.h"
#include "http/compression.h"

namespace fernlow::http {

namespace {

void printFault(std::string_view what) {
  logf("panic: {}", what);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

Middleware recoverer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req) -> Response {
      std::string fault;
      try {
        return next(req);
      } catch (const std::exception& e) {
        fault = e.what();
      } catch (...) {
        fault = "unknown fault";
      }
      printFault(fault);
      Response r;
      r.status = 500;
      return r;
    };
  };
}

Middleware realClientAddress(AddressSet trustedProxies) {
  // Shared, because the middleware itself is gone once the chain is built.
  auto trusted = std::make_shared<const AddressSet>(std::move(trustedProxies));
  return [trusted](Handler next) -> Handler {
    return [trusted, next = std::move(next)](Request& req) -> Response {
      if (trusted->contains(std::string_view(req.remoteAddr))) {
        std::string_view chosen = req.headers.get("True-Client-IP");
        if (chosen.empty()) chosen = req.headers.get("X-Real-IP");
        if (chosen.empty()) {
          chosen = req.headers.get("X-Forwarded-For");
          chosen = chosen.substr(0, chosen.find(','));
        }
        if (!chosen.empty() && parseIp(chosen)) req.remoteAddr = std::string(chosen);
      }
      return next(req);
    };
  };
}

Middleware compression(int level) {
  return [level](Handler next) -> Handler {
    return [level, next = std::move(next)](Request& req) -> Response {
      Encoding enc = chooseEncoding(req.headers.get("Accept-Encoding"));
      Response r = next(req);
      if (enc == Encoding::None || r.headers.has("Content-Encoding")) return r;
      auto type = r.headers.get("Content-Type");
      if (type.empty() || !isCompressibleType(type)) return r;
      if (r.stream) {
        r.stream = compressStream(std::move(r.stream), enc, level);
      } else {
        auto packed = compress(r.body, enc, level);
        if (!packed) return r;
        r.body = std::move(*packed);
      }
      r.headers.set("Content-Encoding", encodingName(enc));
      r.headers.add("Vary", "Accept-Encoding");
      r.headers.remove("Content-Length");
      return r;
    };
  };
}

Middleware clientAddressCapture() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req) -> Response {
      req.context["client_ip"] = std::string(hostOf(req.remoteAddr));
      return next(req);
    };
  };
}

Middleware cors(std::set<std::string, std::less<>> allowedOrigins) {
  auto origins = std::make_shared<const std::set<std::string, std::less<>>>(std::move(allowedOrigins));
  return [origins](Handler next) -> Handler {
    return [origins, next = std::move(next)](Request& req) -> Response {
      auto origin = req.headers.get("Origin");
      bool allowed = !origin.empty() && origins->contains(origin);
      auto decorate = [&](Response& r) {
        if (allowed) {
          r.headers.set("Access-Control-Allow-Origin", origin);
          r.headers.set("Vary", "Origin");
        }
        r.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        r.headers.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
      };
      if (req.method == "OPTIONS") {
        Response r;
        decorate(r);
        return r;
      }
      Response r = next(req);
      decorate(r);
      return r;
    };
  };
}

}  // namespace fernlow::http
