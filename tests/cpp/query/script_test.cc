// The script language of script_score: every construct, malformed input and hostile input.
#include "kesa/query/script.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kesa {
namespace {

double run(std::string_view source, double score,
           const std::unordered_map<std::string, double>& params = {}) {
  const CompiledScript script = CompiledScript::compile(source, params);
  std::vector<double> stack(script.stack_size());
  return script.evaluate(score, stack);
}

TEST(Script, ExpressionsAndTheirValues) {
  const struct {
    std::string source;
    double score;
    double expected;
  } cases[] = {
      {"_score * 2 + 1", 3, 7},
      {"Math.log(0)", 1, 0},
      {"Math.log(_score)", std::exp(2.0) - 1, 2},  // ln(x + 1)
      {"Math.ln(1)", 1, 0},
      {"Math.log10(1000)", 0, 3},
      {"Math.sqrt(16) + Math.abs(-2.5)", 0, 6.5},
      {"Math.pow(2, 10)", 0, 1024},
      {"Math.min(_score, 2)", 5, 2},
      {"10 / 0", 1, 0},
      {"7 % 0", 1, 0},
      {"7 % 3", 1, 1},
      {"-7 % 3", 1, -1},
      {"7.5 % -2", 1, 1.5},
      {"Math.max(_score, 2)", 1, 2},
      {"doc['price'].value", 9, 0},
      {"", 4, 0},
      {"2 3", 4, 2},
      {"(1 + 2", 4, 3},
      {"1 - 2 - 3", 0, -4},  // left-associative
      {"8 / 4 / 2", 0, 1},
      {"2 + 3 * 4", 0, 14},
      {"(2 + 3) * 4", 0, 20},
      {"-_score", 3, -3},
      {"- -1", 0, 0},  // the second minus is a primary of its own: -(0)
      {"-(1 + 2) * 2", 0, -6},
      {"1.5e3", 0, 1.5},  // "1.5", then the identifier e3 is left over
      {"1.2.3 + 1", 0, 1},
      {". + 1", 0, 1},
      {".5 * 4", 0, 2},
      {"Math.foo(3) + 1", 0, 1},
      {"Math.(3) + 1", 0, 0},
      {"Math", 0, 0},
      {"Math.max(1", 0, 1},
      {"_score\r\n*\t2", 3, 6},
      {"\"_score\" * 2", 3, 6},  // quotes make no token
      {"_score \xc3\xa9 + 1", 3, 4},
      {"Math.sqrt(-1)", 0, std::nan("")},
      {"Math.max(Math.sqrt(-1), 2)", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const double got = run(c.source, c.score);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_DOUBLE_EQ(got, c.expected);
    }
  }
}

TEST(Script, ParametersByBareName) {
  const std::unordered_map<std::string, double> params = {{"factor", 2}, {"base_1", 0.5}};
  EXPECT_EQ(run("factor * _score", 3, params), 6);
  EXPECT_EQ(run("factor * _score", 3), 0);
  EXPECT_EQ(run("base_1 + factor", 0, params), 2.5);
  EXPECT_EQ(run("params.factor", 0, params), 0);
}

TEST(Script, HostileInputIsBounded) {
  // Deep parentheses: the levels past the bound read as 0, and nothing recurses without bound.
  const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_EQ(run(deep, 0), 0);
  const std::string allowed = std::string(kMaxScriptDepth - 1, '(') + "1" +
                              std::string(kMaxScriptDepth - 1, ')');
  EXPECT_EQ(run(allowed, 0), 1);
  // The too-deep expression reads as 0 and ends the script; what came before it still counts.
  EXPECT_EQ(run("1 + " + deep, 0), 1);
  EXPECT_EQ(run("_score * 2 - " + deep + " + 100", 3), 6);
  const std::string calls = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "Math.abs(";
    return s + "-1";
  }();
  EXPECT_EQ(run(calls, 0), 0);
  // A million tokens in a left-associative chain run without recursion.
  std::string chain = "1";
  for (int i = 0; i < 500000; ++i) chain += "+1";
  EXPECT_EQ(run(chain, 0), 500001);
  std::string negations;
  for (int i = 0; i < 100000; ++i) negations += "-";
  // "- -" reads as -0, and then "- - -" subtracts another -0: the last "- - 1" subtracts -1.
  EXPECT_EQ(run(negations + "1", 0), 1);
  // Random bytes never fail.
  uint32_t state = 1;
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
      state = state * 1103515245u + 12345u;
      bytes += static_cast<char>("()+-*/%,._ 0123456789aMth\x80['"[(state >> 16) % 29]);
    }
    run(bytes, 1.5);
  }
  // Any byte at all, in long runs.
  std::mt19937 generator(7);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(1 + generator() % 4000, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    run(bytes, 2.5);
  }
}

}  // namespace
}  // namespace kesa
