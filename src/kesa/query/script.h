// The arithmetic language of script_score: numbers, the query's score (_score), parameters by
// their bare names, + - * / %, unary minus, parentheses and the functions Math.log, log10, sqrt,
// abs, ln, pow, max and min. Compiling never fails: unknown identifiers and functions and
// malformed text read as 0, and tokens left over after the expression are ignored. A script is
// compiled once per search into postfix operations (parameters resolved to their values), and
// evaluated per document with an explicit stack, so a long script costs no recursion when it
// runs. Parentheses and calls nest at most kMaxScriptDepth levels: the expression that would
// open one level more reads as 0, together with the rest of the script.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesa {

inline constexpr uint32_t kMaxScriptDepth = 500;

class CompiledScript {
 public:
  enum class Op : uint8_t {
    kPush,  // the operation's value
    kScore,
    kAdd,
    kSubtract,
    kMultiply,
    kDivide,
    kRemainder,
    kNegate,
    kLog,  // ln(x + 1)
    kLog10,
    kSqrt,
    kAbs,
    kLn,
    kPow,
    kMax,
    kMin,
  };
  struct Operation {
    Op op;
    double value = 0;  // kPush only
  };

  static CompiledScript compile(std::string_view source,
                                const std::unordered_map<std::string, double>& params);

  // The script's value for a query score; `stack` holds at least stack_size() values.
  double evaluate(double score, std::span<double> stack) const;
  size_t stack_size() const { return stack_size_; }
  const std::vector<Operation>& operations() const { return operations_; }

 private:
  std::vector<Operation> operations_;  // postfix; never empty
  size_t stack_size_ = 1;
};

}  // namespace kesa
