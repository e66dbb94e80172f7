// Shared by the geo tests: JSON text to a Value, failing the test on malformed text.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "kesa/core/json.h"

namespace kesa::geo_test {

inline Value json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : Value();
}

}  // namespace kesa::geo_test
