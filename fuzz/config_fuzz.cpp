// The YAML configuration loader on any file content: it either gives a
// configuration that start-up can use as it is, or an error naming the file.
// "Usable" is checked against the consumers: the trusted proxies must be
// accepted by the HTTP layer's address set, the bounded integers within
// their bounds, the rate-limit intervals positive.
//
// Load takes a path, so each input is written to one memory file that is
// reopened through /proc/self/fd: no disk, no temp files left behind.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "fuzz_check.h"
#include "http/address.h"

namespace {

const std::string& InputPath() {
  static const std::string path = [] {
    int fd = memfd_create("fuzz-config", MFD_CLOEXEC);
    if (fd < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

int InputFd() {
  static const int fd = std::stoi(InputPath().substr(sizeof("/proc/self/fd/") - 1));
  return fd;
}

void WriteInput(const uint8_t* data, size_t size) {
  if (ftruncate(InputFd(), 0) != 0 || pwrite(InputFd(), data, size, 0) != static_cast<ssize_t>(size)) {
    std::perror("write memory file");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteInput(data, size);
  auto loaded = fernlow::config::Load(InputPath());
  if (!loaded) {
    FUZZ_CHECK(loaded.error().message.starts_with("parse " + InputPath() + ": "), loaded.error().message);
    return 0;
  }
  const fernlow::config::Config& c = *loaded;
  FUZZ_CHECK(c.Server.HandlerThreads >= 0 && c.Server.HandlerThreads <= 1024, std::to_string(c.Server.HandlerThreads));
  FUZZ_CHECK(c.Server.MaxBodyBytes > 0, std::to_string(c.Server.MaxBodyBytes));
  FUZZ_CHECK(c.Server.MaxHeaderBytes >= 1024 && c.Server.MaxHeaderBytes <= (1 << 20),
             std::to_string(c.Server.MaxHeaderBytes));
  FUZZ_CHECK(c.Server.MaxConnections >= 1 && c.Server.MaxConnections <= 1000000,
             std::to_string(c.Server.MaxConnections));
  FUZZ_CHECK(c.Uploads.MaxPendingPerUser > 0, std::to_string(c.Uploads.MaxPendingPerUser));
  FUZZ_CHECK(c.Uploads.MaxPendingTotal > 0, std::to_string(c.Uploads.MaxPendingTotal));
  for (auto timeout : {c.Server.ReadHeaderTimeout, c.Server.IdleTimeout, c.Server.BodyTimeout, c.Server.WSTicketTTL})
    FUZZ_CHECK(timeout.count() > 0, std::to_string(timeout.count()));
  auto proxies = fernlow::http::AddressSet::Parse(c.Server.TrustedProxies);
  FUZZ_CHECK(proxies.has_value(), "trusted_proxies accepted by Load, refused by the HTTP layer: " +
                                      (proxies ? std::string() : proxies.error().message));
  FUZZ_CHECK(c.RateLimit.Auth.ParseInterval().count() > 0, c.RateLimit.Auth.Interval);
  FUZZ_CHECK(c.RateLimit.API.ParseInterval().count() > 0, c.RateLimit.API.Interval);
  return 0;
}
