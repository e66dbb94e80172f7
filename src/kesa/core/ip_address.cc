/*
 * Parses IPv4 and IPv6 text with inet_pton into a 16-byte IpAddress and writes it back in
 * canonical form. One helper recognises IPv4-mapped IPv6 addresses (ten zero bytes, then 0xFF
 * 0xFF); canonical_text and ipv4_value both use it, so such addresses print and convert like plain
 * IPv4 addresses.
 */
#include "kesa/core/ip_address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace kesa {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_ipv4_mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

std::string dotted(const uint8_t* b) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buffer;
}

}  // namespace

std::string IpAddress::canonical_text() const {
  if (is_v4) return dotted(bytes.data());
  if (is_ipv4_mapped(bytes)) return "::ffff:" + dotted(bytes.data() + 12);
  uint16_t groups[8];
  // Groups are big-endian: bytes 0x20 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Only a strictly longer run replaces the best, so in 2001:db8:0:0:1:0:0:1 the run at group 2
    // wins over the equal run at group 5.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0", never as "::".
  if (best_length < 2) best_start = -1;
  std::string out;
  char buffer[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run; the next group needs no extra colon because out already ends in
      // ':'. The example above gives "2001:db8::1:0:0:1", and all zeros give "::".
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // %x prints lowercase hex without leading zeros, so a group of 0x0db8 is written "db8".
    std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
    out += buffer;
  }
  return out;
}

std::optional<uint32_t> IpAddress::ipv4_value() const {
  const uint8_t* b = nullptr;
  if (is_v4) {
    b = bytes.data();
  } else if (is_ipv4_mapped(bytes)) {
    b = bytes.data() + 12;
  } else {
    return std::nullopt;
  }
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string copy(text);  // inet_pton needs a terminated string
  IpAddress address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.is_v4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.is_v4 = false;
    return address;
  }
  return std::nullopt;
}

}  // namespace kesa
