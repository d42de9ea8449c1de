// IP address texts: validation, host/port splitting and membership in a list
// of trusted addresses or CIDR ranges. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace fernlow::http {

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into ::ffff:0:0/96).
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

// Parses a bare address: no port, no brackets, no blanks, no zone.
std::optional<IpAddress> ParseIp(std::string_view text);

// "1.2.3.4:5" → "1.2.3.4", "[::1]:5" → "::1"; a text without a port is
// returned unchanged.
std::string_view HostOf(std::string_view hostPort);

// A set of addresses and ranges ("127.0.0.0/8", "::1", "10.0.0.0/8").
class AddressSet {
 public:
  static Result<AddressSet> Parse(const std::vector<std::string>& entries);
  bool Contains(const IpAddress& ip) const;
  bool Contains(std::string_view hostPort) const;

 private:
  struct Range {
    IpAddress base;
    int prefixBits;  // over the 16-byte form
  };
  std::vector<Range> ranges_;
};

}  // namespace fernlow::http
