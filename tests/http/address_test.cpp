/*
 * Checks how textual IP addresses and prefix ranges are parsed, and which peers a parsed set
 * contains. Tables of entries go through AddressSet::Parse and Contains, and single addresses
 * through ParseIp. Malformed text has to be refused as a whole, not read up to its first bad
 * character.
 */
#include "http/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernlow::http {
namespace {

using namespace std::string_literals;

TEST(AddressSetTest, AcceptsAddressesAndRangesRefusesMalformedPrefixes) {
  struct Case {
    std::string entry;
    bool accepted;
  };
  // The s suffix keeps the bytes after an embedded NUL; without it the string would end there and
  // the case would test a plain address.
  const Case cases[] = {
      {"10.0.0.0/8", true},
      {"10.0.0.1", true},
      {"::1", true},
      {"fd00::/8", true},
      {"0.0.0.0/0", true},
      {"1.2.3.4/32", true},
      {"::/128", true},
      {"1.2.3.4/33", false},
      {"::/129", false},
      {"1.2.3.4/", false},
      {"1.2.3.4/x", false},
      // A sign is not a prefix length: "-1" used to read as a single address
      // and "-0" as every IPv4 address.
      {"1.2.3.4/-1", false},
      {"1.2.3.4/-0", false},
      {"::1/-8", false},
      {"1.2.3.4/+8", false},
      // An embedded NUL used to end the address early for inet_pton.
      {"1.2.3.4\0junk"s, false},
      {"1.2.3.4\0/8"s, false},
  };
  for (const Case& c : cases) {
    auto set = AddressSet::Parse({c.entry});
    EXPECT_EQ(set.has_value(), c.accepted) << c.entry;
  }
}

TEST(AddressSetTest, MatchesPeersByRangeAndFamily) {
  // An entry without a prefix matches that one address only: ::1 is inside and ::2 is not.
  auto set = AddressSet::Parse({"10.0.0.0/8", "::1", "192.168.1.7"});
  ASSERT_TRUE(set.has_value());
  struct Case {
    std::string peer;
    bool inside;
  };
  const Case cases[] = {
      {"10.200.3.4:5555", true},
      {"11.0.0.1:80", false},
      {"[::1]:8080", true},
      {"::1", true},
      {"::2", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"garbage", false},
      {"10.0.0.1\0:80"s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(set->Contains(std::string_view(c.peer)), c.inside) << c.peer;
}

TEST(ParseIpTest, WholeAddressesOnly) {
  EXPECT_TRUE(ParseIp("127.0.0.1").has_value());
  EXPECT_TRUE(ParseIp("2001:db8::1").has_value());
  // Unlike a peer given to Contains, an address here may not have brackets.
  for (std::string bad : {"127.0.0.1\0"s, "127.0.0.1\0x"s, "::1\0"s, ""s, "1.2.3.4 "s, "[::1]"s}) {
    EXPECT_FALSE(ParseIp(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace fernlow::http
