/*
 * Turns script text into postfix operations and runs them. The Tokenizer keeps one token of
 * lookahead, which the Parser reads by recursive descent (expression, term, unary, primary, call).
 * The Parser appends operations straight into the script's operation list and replaces parameter
 * names with their values as it goes. compile then walks that list once to size the value stack,
 * and evaluate replays it for each score on a stack the caller supplies, so evaluation neither
 * recurses nor allocates. Every expression the Parser reads, including the 0 that stands for
 * unknown or malformed text, leaves exactly one value on the stack.
 */
#include "kesa/query/script.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kesa {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Token {
  enum class Kind : uint8_t { kEnd, kSymbol, kDot, kNumber, kIdentifier };
  Kind kind = Kind::kEnd;
  char symbol = 0;        // kSymbol: one of + - * / % ( ) ,
  double number = 0;      // kNumber
  std::string_view text = {};  // kIdentifier
};

// Reads tokens one at a time, skipping separators and bytes that make no token.
class Tokenizer {
 public:
  // The first token is scanned here, so peek and at_symbol are valid before any take.
  explicit Tokenizer(std::string_view source) : source_(source) { current_ = scan(); }
  const Token& peek() const { return current_; }
  // Consumes the current token (nothing at the end) and returns it.
  Token take() {
    Token token = current_;
    if (token.kind != Token::Kind::kEnd) current_ = scan();
    return token;
  }
  bool at_symbol(char symbol) const {
    return current_.kind == Token::Kind::kSymbol && current_.symbol == symbol;
  }
  // After this every take yields kEnd, so the parser's remaining reads all fall to the 0 of an end
  // token.
  void skip_all() { current_ = Token(); at_ = source_.size(); }

 private:
  Token scan() {
    while (at_ < source_.size()) {
      const char c = source_[at_];
      const bool letter_follows = at_ + 1 < source_.size() && is_letter(source_[at_ + 1]);
      // A dot is the member dot only when a letter follows it, as in Math.sqrt; any other dot
      // belongs to a number.
      if (c == '.' && letter_follows) {
        ++at_;
        return Token{Token::Kind::kDot};
      }
      // A run of digits and dots is one number and must parse whole: for "1.2.3" parsing stops
      // after "1.2", so the token's value is 0.
      if (is_digit(c) || c == '.') {
        const size_t start = at_;
        while (at_ < source_.size() && (is_digit(source_[at_]) || source_[at_] == '.')) ++at_;
        Token token{Token::Kind::kNumber};
        const char* first = source_.data() + start;
        const char* last = source_.data() + at_;
        const auto [end, error] = std::from_chars(first, last, token.number);
        if (error != std::errc() || end != last) token.number = 0;
        return token;
      }
      if (is_letter(c) || c == '_') {
        const size_t start = at_;
        while (at_ < source_.size() &&
               (is_letter(source_[at_]) || is_digit(source_[at_]) || source_[at_] == '_')) {
          ++at_;
        }
        Token token{Token::Kind::kIdentifier};
        token.text = source_.substr(start, at_ - start);
        return token;
      }
      // The byte is consumed before the switch, so a byte such as ^ is dropped and scanning goes
      // on; "2^3" thus reads as 2, with the 3 left over and ignored.
      ++at_;
      switch (c) {
        case '+': case '-': case '*': case '/': case '%': case '(': case ')': case ',': {
          Token token{Token::Kind::kSymbol};
          token.symbol = c;
          return token;
        }
        default: break;  // separators and bytes without a token
      }
    }
    return Token();
  }

  std::string_view source_;
  size_t at_ = 0;
  Token current_;
};

using Op = CompiledScript::Op;
using Operation = CompiledScript::Operation;

// Recursive descent over the tokens, emitting postfix operations as it goes.
class Parser {
 public:
  Parser(std::string_view source, const std::unordered_map<std::string, double>& params,
         std::vector<Operation>& out)
      : tokens_(source), params_(params), out_(out) {}

  void expression() {
    // depth_ counts nested expression calls: the top level, each parenthesis and each function
    // argument.
    if (++depth_ > kMaxScriptDepth) {
      // Too deep: this expression and the rest of the script read as 0.
      tokens_.skip_all();
      push(0);
      --depth_;
      return;
    }
    term();
    while (tokens_.at_symbol('+') || tokens_.at_symbol('-')) {
      const char symbol = tokens_.take().symbol;
      term();
      // Operands come before their operator, so "1-2-3" emits 1 2 - 3 -, keeping subtraction
      // left-associative.
      out_.push_back({symbol == '+' ? Op::kAdd : Op::kSubtract});
    }
    --depth_;
  }

 private:
  void term() {
    unary();
    while (tokens_.at_symbol('*') || tokens_.at_symbol('/') || tokens_.at_symbol('%')) {
      const char symbol = tokens_.take().symbol;
      unary();
      out_.push_back({symbol == '*' ? Op::kMultiply
                      : symbol == '/' ? Op::kDivide
                                      : Op::kRemainder});
    }
  }

  void unary() {
    // Unary minus applies to a primary only, so "-2*3" negates 2 before multiplying.
    if (tokens_.at_symbol('-')) {
      tokens_.take();
      primary();
      out_.push_back({Op::kNegate});
      return;
    }
    primary();
  }

  void primary() {
    // A token that cannot start a value reads as 0, and so does an identifier that is neither
    // _score, Math nor a parameter name.
    const Token token = tokens_.take();
    switch (token.kind) {
      case Token::Kind::kNumber: push(token.number); return;
      case Token::Kind::kIdentifier:
        if (token.text == "_score") {
          out_.push_back({Op::kScore});
        } else if (token.text == "Math") {
          call();
        } else if (const auto it = params_.find(std::string(token.text)); it != params_.end()) {
          push(it->second);
        } else {
          push(0);
        }
        return;
      case Token::Kind::kSymbol:
        if (token.symbol == '(') {
          expression();
          tokens_.take();  // the closing parenthesis, whatever it is
          return;
        }
        push(0);
        return;
      default: push(0); return;
    }
  }

  void call() {
    tokens_.take();  // the dot
    if (tokens_.peek().kind != Token::Kind::kIdentifier) {
      push(0);
      return;
    }
    const std::string_view name = tokens_.take().text;
    // start marks where the first argument's operations begin, so an unknown function can discard
    // them.
    const size_t start = out_.size();
    tokens_.take();  // the opening parenthesis
    expression();
    static constexpr std::pair<std::string_view, Op> kTwo[] = {
        {"pow", Op::kPow}, {"max", Op::kMax}, {"min", Op::kMin}};
    static constexpr std::pair<std::string_view, Op> kOne[] = {
        {"log", Op::kLog}, {"log10", Op::kLog10}, {"sqrt", Op::kSqrt},
        {"abs", Op::kAbs}, {"ln", Op::kLn}};
    // A two-argument function emits both arguments and then its operation: Math.pow(2,3) becomes 2
    // 3 pow.
    for (const auto& [known, op] : kTwo) {
      if (name != known) continue;
      tokens_.take();  // the comma
      expression();
      tokens_.take();  // the closing parenthesis
      out_.push_back({op});
      return;
    }
    tokens_.take();  // the closing parenthesis
    for (const auto& [known, op] : kOne) {
      if (name != known) continue;
      out_.push_back({op});
      return;
    }
    // An unknown function: its argument was read, its value is 0.
    out_.resize(start);
    push(0);
  }

  void push(double value) { out_.push_back({Op::kPush, value}); }

  Tokenizer tokens_;
  const std::unordered_map<std::string, double>& params_;
  std::vector<Operation>& out_;
  uint32_t depth_ = 0;
};

}  // namespace

CompiledScript CompiledScript::compile(std::string_view source,
                                       const std::unordered_map<std::string, double>& params) {
  CompiledScript script;
  // The single top-level expression call is the whole parse; any tokens it does not consume are
  // ignored.
  Parser(source, params, script.operations_).expression();
  // The deepest the value stack gets: pushes add one, binary operations take one.
  size_t depth = 0;
  for (const Operation& operation : script.operations_) {
    switch (operation.op) {
      case Op::kPush:
      // Unary operations leave the depth unchanged. For "1+2*3" the operations 1 2 3 * + reach
      // depths 1, 2, 3, 2, 1, so stack_size_ is 3.
      case Op::kScore: script.stack_size_ = std::max(script.stack_size_, ++depth); break;
      case Op::kAdd: case Op::kSubtract: case Op::kMultiply: case Op::kDivide:
      case Op::kRemainder: case Op::kPow: case Op::kMax: case Op::kMin: --depth; break;
      default: break;
    }
  }
  return script;
}

double CompiledScript::evaluate(double score, std::span<double> stack) const {
  size_t top = 0;  // the number of values on the stack
  for (const Operation& operation : operations_) {
    switch (operation.op) {
      case Op::kPush: stack[top++] = operation.value; continue;
      case Op::kScore: stack[top++] = score; continue;
      default: break;
    }
    // Every operation past this point has at least one operand on the stack, which the parser's
    // one-value-per-expression rule guarantees.
    double& x = stack[top - 1];
    switch (operation.op) {
      case Op::kNegate: x = -x; continue;
      // log is ln(x + 1), so Math.log(0) is 0, unlike ln.
      case Op::kLog: x = std::log(x + 1); continue;
      case Op::kLog10: x = std::log10(x); continue;
      case Op::kSqrt: x = std::sqrt(x); continue;
      case Op::kAbs: x = std::fabs(x); continue;
      case Op::kLn: x = std::log(x); continue;
      default: break;
    }
    // A binary operation pops its right operand and overwrites the left one with the result.
    const double right = stack[--top];
    double& left = stack[top - 1];
    switch (operation.op) {
      case Op::kAdd: left += right; break;
      case Op::kSubtract: left -= right; break;
      case Op::kMultiply: left *= right; break;
      // Division and remainder by zero yield 0 rather than an infinity or NaN.
      case Op::kDivide: left = right == 0 ? 0 : left / right; break;
      case Op::kRemainder: left = right == 0 ? 0 : std::fmod(left, right); break;
      case Op::kPow: left = std::pow(left, right); break;
      case Op::kMax: left = std::fmax(left, right); break;
      case Op::kMin: left = std::fmin(left, right); break;
      default: break;
    }
  }
  return stack[0];
}

}  // namespace kesa
