// The partition rule: its parser and its evaluation over a row.
#include "rl_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>


using namespace ravlink_detail;

namespace ravlink_detail {

// ---- partition rules --------------------------------------------------------

static const char* kRuleFunctions[] = {"YEAR", "MONTH",  "DAY",    "DAYOFMONTH", "DAYOFYEAR",
                                       "HOUR", "MINUTE", "SECOND", "DAYOFWEEK"};

// Moves p past whitespace and may leave it at t.size(), so every caller checks p against the size
// before reading t[p].
static void skipBlanks(const std::string& t, size_t& p) {
  while (p < t.size() && isspace(static_cast<unsigned char>(t[p]))) ++p;
}

// Parentheses and unary minus signs recurse without adding a node first, so
// the node limit alone does not bound the parser's stack.
constexpr int kMaxRuleDepth = 200;

// Nodes are appended children first, so each operand's index is below its parent's, and the top
// expression's node becomes root_. The whole text must be used: in "YEAR(d) x" the parse stops
// after ')', the blank is skipped, and the parse fails at 8.
void PartitionRule::parse(const std::string& text, const TableDef& def) {
  nodes_.clear();
  depth_ = 0;
  size_t p = 0;
  root_ = parseExpr(text, p, def);
  skipBlanks(text, p);
  if (p != text.size()) fail(RL_BAD_RULE, "Partition rule [" + text + "] has unexpected text at " + std::to_string(p));
}

// Sums are left-associative: "10 - 3 - 2" builds (10 - 3) - 2 = 5, not 10 - (3 - 2) = 3. Each
// operator node holds its two operands' node indexes.
int PartitionRule::parseExpr(const std::string& t, size_t& p, const TableDef& def) {
  int left = parseTerm(t, p, def);
  for (;;) {
    skipBlanks(t, p);
    if (p >= t.size() || (t[p] != '+' && t[p] != '-')) return left;
    char op = t[p++];
    int right = parseTerm(t, p, def);
    nodes_.push_back(Node{op, 0, 0, -1, left, right});
    left = int(nodes_.size()) - 1;
  }
}

// Products bind tighter than sums because each term is parsed whole before a '+' or '-' is looked
// at: "2 + 3 * 4" gives 14.
int PartitionRule::parseTerm(const std::string& t, size_t& p, const TableDef& def) {
  int left = parseFactor(t, p, def);
  for (;;) {
    skipBlanks(t, p);
    if (p >= t.size() || (t[p] != '*' && t[p] != '/' && t[p] != '%')) return left;
    char op = t[p++];
    int right = parseFactor(t, p, def);
    nodes_.push_back(Node{op, 0, 0, -1, left, right});
    left = int(nodes_.size()) - 1;
  }
}

// An operand is a parenthesised expression, a unary minus, an unsigned decimal integer, or
// FUNCTION(field). A minus takes a single factor, so "-2 * 3" is (-2) * 3.
int PartitionRule::parseFactor(const std::string& t, size_t& p, const TableDef& def) {
  skipBlanks(t, p);
  // Covers empty text and text ending after an operator, such as "YEAR(d) +".
  if (p >= t.size()) fail(RL_BAD_RULE, "Partition rule [" + t + "] ends too early");
  if (nodes_.size() > 1000) fail(RL_BAD_RULE, "Partition rule is too long");
  char c = t[p];
  // Only '(' and '-' raise the depth, because they recurse without adding a node first.
  if ((c == '(' || c == '-') && depth_ >= kMaxRuleDepth) fail(RL_BAD_RULE, "Partition rule is nested too deeply");
  if (c == '(') {
    ++p;
    ++depth_;
    // Parentheses add no node: the inner expression's index is returned as it is.
    int inner = parseExpr(t, p, def);
    --depth_;
    skipBlanks(t, p);
    if (p >= t.size() || t[p] != ')') fail(RL_BAD_RULE, "Partition rule [" + t + "] misses a ')'");
    ++p;
    return inner;
  }
  if (c == '-') {
    ++p;
    ++depth_;
    int operand = parseFactor(t, p, def);
    --depth_;
    // A negation has only a left operand; its right index stays -1.
    nodes_.push_back(Node{'u', 0, 0, -1, operand, -1});
    return int(nodes_.size()) - 1;
  }
  // Literals are never negative here; "-5" becomes a negation node over 5.
  if (isdigit(static_cast<unsigned char>(c))) {
    int64_t v = 0;
    while (p < t.size() && isdigit(static_cast<unsigned char>(t[p]))) {
      // Refuses before the multiply, so v * 10 plus a digit always stays inside int64_t.
      if (v > INT64_MAX / 10 - 10) fail(RL_BAD_RULE, "Partition rule number too large");
      v = v * 10 + (t[p++] - '0');
    }
    nodes_.push_back(Node{'n', v, 0, -1, -1, -1});
    return int(nodes_.size()) - 1;
  }
  size_t start = p;
  while (p < t.size() && (isalnum(static_cast<unsigned char>(t[p])) || t[p] == '_')) ++p;
  // The word is empty when the character is neither a letter, a digit nor '_' (for example "*"),
  // and the parse then fails as an unknown function [].
  std::string word = t.substr(start, p - start);
  int function = -1;
  // The match is case-insensitive, and the table position becomes the function number that eval
  // switches on, so the table's order matters: DAY and DAYOFMONTH (2 and 3) give the same result.
  for (size_t i = 0; i < sizeof kRuleFunctions / sizeof *kRuleFunctions; ++i)
    if (strcasecmp(word.c_str(), kRuleFunctions[i]) == 0) function = int(i);
  if (function < 0) fail(RL_BAD_RULE, "Partition rule [" + t + "] uses an unknown function [" + word + "]");
  skipBlanks(t, p);
  if (p >= t.size() || t[p] != '(') fail(RL_BAD_RULE, "Partition rule [" + t + "] misses a '(' after " + word);
  ++p;
  skipBlanks(t, p);
  // The argument is everything up to the first ')', trimmed, so no expression can appear inside a
  // function call.
  start = p;
  while (p < t.size() && t[p] != ')') ++p;
  if (p >= t.size()) fail(RL_BAD_RULE, "Partition rule [" + t + "] misses a ')'");
  std::string fieldName = trim(t.substr(start, p - start));
  ++p;
  int field = def.fieldNumber(fieldName);
  if (field < 0) fail(RL_BAD_RULE, "Partition rule names an unknown field [" + fieldName + "]");
  // Only date and time-stamp fields are taken, so eval converts nothing else to a date-time.
  Sem sem = semOf(def.fields[field]);
  if (sem != Sem::Date && sem != Sem::Timestamp)
    fail(RL_BAD_RULE, "Partition rule field [" + fieldName + "] is not a date or time stamp");
  nodes_.push_back(Node{'f', 0, function, field, -1, -1});
  return int(nodes_.size()) - 1;
}

// Recursive from node: constants, negations and functions return early, and every other node is
// binary, with its left operand evaluated before its right.
int64_t PartitionRule::eval(int node, const std::vector<Value>& row, const TableDef& def) const {
  const Node& n = nodes_[node];
  // Row values decide the operands: a result beyond 64 bits refuses the row
  // (signed overflow is undefined, and INT64_MIN / -1 traps).
  auto overflow = [] { fail(RL_BAD_VALUE, "Partition rule result is out of range for this record"); };
  switch (n.op) {
    case 'n':
      return n.number;
    case 'u': {
      int64_t operand = eval(n.left, row, def);
      if (operand == INT64_MIN) overflow();
      return -operand;
    }
    case 'f': {
      // The row is indexed by field number, so it must be in def's field order.
      const Value& v = row[n.field];
      if (v.isNull()) fail(RL_BAD_VALUE, "Partition field [" + def.fields[n.field].name + "] is null");
      ZVDateTime dt = toDateTime(def.fields[n.field], v);
      switch (n.function) {
        case 0:
          return dt.GetYear();
        case 1:
          return dt.GetMonth();
        case 2:
        case 3:
          return dt.GetDay();
        case 4:
          return dt.GetDayOfYear();
        case 5:
          return dt.GetHour();
        case 6:
          return dt.GetMinute();
        case 7:
          return dt.GetSecond();
        default:
          return (dt.GetDate() + 1) % 7 + 1;  // 1 = Sunday
      }
    }
    default:
      break;
  }
  int64_t a = eval(n.left, row, def), b = eval(n.right, row, def);
  int64_t result = 0;
  switch (n.op) {
    case '+':
      if (__builtin_add_overflow(a, b, &result)) overflow();
      return result;
    case '-':
      if (__builtin_sub_overflow(a, b, &result)) overflow();
      return result;
    case '*':
      if (__builtin_mul_overflow(a, b, &result)) overflow();
      return result;
    // Only '/' and '%' are left. Division truncates toward zero: -7 / 2 is -3 and -7 % 2 is -1.
    default:
      // A zero divisor is reported as a rule error (RL_BAD_RULE), even when row values produce it,
      // while results out of range are value errors.
      if (b == 0) fail(RL_BAD_RULE, "Partition rule divides by zero");
      if (a == INT64_MIN && b == -1) overflow();
      return n.op == '/' ? a / b : a % b;
  }
}

// A negative root_ counts as no rule.
int64_t PartitionRule::evaluate(const std::vector<Value>& row, const TableDef& def) const {
  if (root_ < 0) fail(RL_NOT_PARTITIONED, "The table has no partition rule");
  return eval(root_, row, def);
}

}  // namespace ravlink_detail
