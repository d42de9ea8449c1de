/*
 * Builds the middlewares as functions that take the next handler and return one wrapping it. What
 * a request needs is settled before next runs, and the reply is altered on the way back. Their
 * order counts: the client address must be replaced before it is captured, and compression adds to
 * the Vary field that CORS sets further in.
 */
#include "http/middleware.h"

#include <execinfo.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "base/log.h"
#include "http/compression.h"

namespace fernlow::http {

namespace {

void PrintFault(std::string_view what) {
  Logf("panic: {}", what);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

// The fault text is copied out because the exception is gone after its catch block. Only the call
// to next is covered: a reply stream pulled later by the connection runs outside this try.
Middleware Recoverer() {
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
      PrintFault(fault);
      Response r;
      r.status = 500;
      return r;
    };
  };
}

Middleware RealClientAddress(AddressSet trustedProxies) {
  // Shared, because the middleware itself is gone once the chain is built.
  auto trusted = std::make_shared<const AddressSet>(std::move(trustedProxies));
  return [trusted](Handler next) -> Handler {
    return [trusted, next = std::move(next)](Request& req) -> Response {
      if (trusted->Contains(std::string_view(req.remoteAddr))) {
        std::string_view chosen = req.headers.Get("True-Client-IP");
        if (chosen.empty()) chosen = req.headers.Get("X-Real-IP");
        // The choice goes by presence, not validity: a malformed True-Client-IP is not passed over
        // for X-Real-IP, and the peer address then stays as it was. For a forwarded list "a, b"
        // the part before the comma, "a", is taken; without a comma, the whole value.
        if (chosen.empty()) {
          chosen = req.headers.Get("X-Forwarded-For");
          chosen = chosen.substr(0, chosen.find(','));
        }
        if (!chosen.empty() && ParseIp(chosen)) req.remoteAddr = std::string(chosen);
      }
      return next(req);
    };
  };
}

Middleware Compression(int level) {
  return [level](Handler next) -> Handler {
    return [level, next = std::move(next)](Request& req) -> Response {
      Encoding enc = ChooseEncoding(req.headers.Get("Accept-Encoding"));
      Response r = next(req);
      // A reply that already names an encoding is left alone, or it would be encoded twice.
      if (enc == Encoding::None || r.verbatim || r.headers.Has("Content-Encoding")) return r;
      auto type = r.headers.Get("Content-Type");
      if (type.empty() || !IsCompressibleType(type)) return r;
      if (r.stream) {
        r.stream = CompressStream(std::move(r.stream), enc, level);
      } else {
        auto packed = Compress(r.body, enc, level);
        // The headers are still untouched here, so a failed compression sends the plain reply
        // intact.
        if (!packed) return r;
        r.body = std::move(*packed);
      }
      r.headers.Set("Content-Encoding", EncodingName(enc));
      // Added rather than set, so a "Vary: Origin" from the CORS layer survives. Content-Length
      // goes because it would state the size before compression.
      r.headers.Add("Vary", "Accept-Encoding");
      r.headers.Remove("Content-Length");
      return r;
    };
  };
}

Middleware ClientAddressCapture() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req) -> Response {
      req.context["client_ip"] = std::string(HostOf(req.remoteAddr));
      return next(req);
    };
  };
}

Middleware Cors(std::set<std::string, std::less<>> allowedOrigins) {
  auto origins = std::make_shared<const std::set<std::string, std::less<>>>(std::move(allowedOrigins));
  return [origins](Handler next) -> Handler {
    return [origins, next = std::move(next)](Request& req) -> Response {
      auto origin = req.headers.Get("Origin");
      // The origin must equal an entry exactly. A request from another origin is still handled;
      // its reply just lacks Access-Control-Allow-Origin.
      bool allowed = !origin.empty() && origins->contains(origin);
      auto decorate = [&](Response& r) {
        if (allowed) {
          r.headers.Set("Access-Control-Allow-Origin", origin);
          r.headers.Set("Vary", "Origin");
        }
        r.headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        r.headers.Set("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Device-ID");
      };
      // OPTIONS never reaches the handlers below, so a route of their own for that method would
      // not be called.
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
