// Addresses from configuration and from X-Forwarded-For / X-Real-IP headers:
// the first line of the input is a list of entries (split at ','), the rest
// are peers ("host:port", "[v6]:port" or bare) checked against it. Checks:
// an address parses only when it is one whole address, every parsed address
// is inside the set made of itself, and a range's prefix length is within
// the family's width.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/address.h"

namespace {

using namespace fernlow::http;

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// The prefix length written after '/', if it is a plain decimal number.
bool PrefixWithin(std::string_view entry, const IpAddress& base) {
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) return true;
  auto digits = entry.substr(slash + 1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  int bits = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  return ec == std::errc() && bits <= (base.v4 ? 32 : 128);
}

void CheckAddress(std::string_view text) {
  auto ip = ParseIp(text);
  if (!ip) return;
  FUZZ_CHECK(text.find('\0') == std::string_view::npos, "address with a NUL byte accepted");
  auto self = AddressSet::Parse({std::string(text)});
  FUZZ_CHECK(self.has_value(), "parseIp accepts what AddressSet refuses: " + std::string(text));
  FUZZ_CHECK(self->Contains(*ip), "set of one address does not contain it: " + std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines = Split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  std::vector<std::string> entries = Split(lines[0], ',');
  auto set = AddressSet::Parse(entries);
  if (set) {
    for (const auto& entry : entries) {
      auto ip = ParseIp(std::string_view(entry).substr(0, entry.find('/')));
      FUZZ_CHECK(ip.has_value(), "entry accepted without an address: " + entry);
      FUZZ_CHECK(PrefixWithin(entry, *ip), "entry accepted with a bad prefix length: " + entry);
      FUZZ_CHECK(set->Contains(*ip), "set does not contain its own base address: " + entry);
    }
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view peer = lines[i];
    std::string_view host = HostOf(peer);
    FUZZ_CHECK(host.data() >= peer.data() && host.data() + host.size() <= peer.data() + peer.size(),
               "hostOf left its input: " + std::string(peer));
    CheckAddress(peer);
    CheckAddress(host);
    if (set) (void)set->Contains(peer);
  }
  return 0;
}
