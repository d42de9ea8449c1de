/*
 * Turns address texts into one 16-byte form, so that IPv4 and IPv6 go through the same bit
 * comparison. HostOf strips a port, ParseIp builds the bytes, AddressSet::Parse stores each entry
 * as a base and a prefix length, and Contains looks for a range whose leading bits equal those of
 * the address. One bad entry fails the whole list.
 */
#include "http/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace fernlow::http {

std::optional<IpAddress> ParseIp(std::string_view text) {
  // inet_pton reads up to the first NUL: "1.2.3.4\0junk" must not pass as
  // 1.2.3.4.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  // The length test above keeps the text and its closing NUL within 46 bytes, well inside this
  // buffer.
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress ip;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, buf, &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, buf, &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

std::string_view HostOf(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    auto close = hostPort.find(']');
    if (close != std::string_view::npos) return hostPort.substr(1, close - 1);
    return hostPort;
  }
  auto colon = hostPort.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || hostPort.find(':') != colon) return hostPort;
  return hostPort.substr(0, colon);
}

Result<AddressSet> AddressSet::Parse(const std::vector<std::string>& entries) {
  AddressSet set;
  for (const auto& entry : entries) {
    std::string_view text = entry;
    int bits = -1;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
      auto len = text.substr(slash + 1);
      // Digits only: from_chars would take a minus sign, and "-1" would read
      // as a single address, "-0" as the whole address space.
      if (len.empty() || len[0] < '0' || len[0] > '9') return Fail(InvalidError("invalid CIDR range: " + entry));
      auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
      if (ec != std::errc() || p != len.data() + len.size()) return Fail(InvalidError("invalid CIDR range: " + entry));
      text = text.substr(0, slash);
    }
    auto ip = ParseIp(text);
    if (!ip) return Fail(InvalidError("invalid address: " + entry));
    int maxBits = ip->v4 ? 32 : 128;
    if (bits < 0) bits = maxBits;
    if (bits > maxBits) return Fail(InvalidError("invalid CIDR range: " + entry));
    set.ranges_.push_back(Range{*ip, ip->v4 ? bits + 96 : bits});
  }
  return set;
}

bool AddressSet::Contains(const IpAddress& ip) const {
  for (const auto& r : ranges_) {
    int bits = r.prefixBits;
    bool match = true;
    for (int i = 0; i < 16 && bits > 0 && match; ++i, bits -= 8) {
      // With 108 bits, thirteen bytes are compared in full; then 4 bits remain and the mask is
      // 0xf0. A length of 0 skips the loop and matches every address.
      uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
      match = (ip.bytes[i] & mask) == (r.base.bytes[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

bool AddressSet::Contains(std::string_view hostPort) const {
  // A text that does not parse as an address belongs to no set.
  auto ip = ParseIp(HostOf(hostPort));
  return ip && Contains(*ip);
}

}  // namespace fernlow::http
