/*
 * Tests parse_ip against a table of inputs. Each input either fails to parse, or yields a
 * canonical text form and, for IPv4 and IPv4-mapped addresses, the 32-bit value.
 */
#include "kesa/core/ip_address.h"

#include <gtest/gtest.h>

namespace kesa {
namespace {

TEST(IpAddress, ParsesAndWritesCanonicalText) {
  struct Case {
    const char* input;
    const char* canonical;  // nullptr: does not parse
    // std::nullopt here means the address has no IPv4 value, as for plain IPv6 addresses.
    std::optional<uint32_t> ipv4;
  };
  // As the rows show, surrounding spaces and a prefix length such as "/8" are dropped, and hex
  // digits are written in lowercase. Of two equal runs of zeros, only the first becomes "::", and
  // a single zero group is kept as written. A mapped address written in hex comes out in dotted
  // form.
  const Case cases[] = {
      {"192.168.0.1", "192.168.0.1", 0xC0A80001},
      {"  10.0.0.1/8 ", "10.0.0.1", 0x0A000001},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", std::nullopt},
      {"2001:db8:0:1:0:0:1:1", "2001:db8:0:1::1:1", std::nullopt},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", std::nullopt},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1", std::nullopt},
      {"::", "::", std::nullopt},
      {"::1", "::1", std::nullopt},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 0x01020304},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 0x01020304},
      {"256.1.1.1", nullptr, std::nullopt},
      {"1.2.3", nullptr, std::nullopt},
      {"not an ip", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"/24", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    auto address = parse_ip(c.input);
    // Rows that must not parse only check that no address is returned.
    if (c.canonical == nullptr) {
      EXPECT_FALSE(address.has_value()) << c.input;
      continue;
    }
    ASSERT_TRUE(address.has_value()) << c.input;
    EXPECT_EQ(address->canonical_text(), c.canonical);
    EXPECT_EQ(address->ipv4_value(), c.ipv4) << c.input;
  }
}

}  // namespace
}  // namespace kesa
