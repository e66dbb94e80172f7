// IP address values of "ip" fields: parsing of IPv4 and IPv6 text and the canonical text form
// (dotted quad; RFC 5952 for IPv6, with IPv4-mapped addresses as ::ffff:a.b.c.d).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesa {

struct IpAddress {
  bool is_v4 = true;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  std::string canonical_text() const;
  // The IPv4 value as an unsigned 32-bit number, also for an IPv4-mapped IPv6 address.
  std::optional<uint32_t> ipv4_value() const;
};

// Trims surrounding whitespace, cuts the text at the first "/" (a CIDR suffix), and parses what
// remains as an IPv4 or IPv6 address.
std::optional<IpAddress> parse_ip(std::string_view text);

}  // namespace kesa
