// The environment variables the server reads as numbers.
#include "yxenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "yxbudget.h"

namespace yx {
namespace {

struct EnvironmentVariable {
  const char* name;
  int64_t fallback;
  int64_t lowest;
  int64_t highest;
  const char* olderName = nullptr;  // read in its place when name is unset or empty
};

constexpr int64_t kNoCeiling = std::numeric_limits<int32_t>::max();

// Most of them only lower a bound of the server, so that tests can reach it
// quickly; a few set a time an operator may choose.
constexpr EnvironmentVariable kVariables[] = {
    {"OSPREY_MEMORY_BUDGET", int64_t(kMemoryBudgetBytes), 1, int64_t(kMemoryBudgetBytes), "GANNET_MEMORY_BUDGET"},
    {"GANNET_MEMORY_BUDGET", int64_t(kMemoryBudgetBytes), 1, int64_t(kMemoryBudgetBytes)},
    {"GANNET_IDLE_TIMEOUT", 60, 1, kNoCeiling},
    {"OSPREY_ADMIN_TOKEN_IDLE_SECONDS", 600, 1, 600},
    {"WREN_TOKEN_IDLE_SECONDS", 7200, 1, kNoCeiling},
    {"WREN_MAX_LOGINS", 1024, 1, 1024},
    {"WREN_SQL_TIMEOUT_SECONDS", 30, 1, 30},
    {"PLOVER_MAX_POOLS", 1024, 1, 1024},
    {"ZVSQL_MAX_STATEMENT_SECONDS", 300, 1, 300},
    {"OSPREY_CLIENT_TIME_LIMIT_SECONDS", 0, 0, 3600},  // 0: the limits as they are
};

const EnvironmentVariable* find(const char* name) {
  for (const EnvironmentVariable& variable : kVariables)
    if (std::strcmp(variable.name, name) == 0) return &variable;
  return nullptr;
}

// The variable's number, or false when its text is not one it takes.
bool parse(const EnvironmentVariable& variable, const char* text, int64_t* value) {
  errno = 0;
  char* end = nullptr;
  long long number = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  if (number < variable.lowest || number > variable.highest) return false;
  *value = number;
  return true;
}

}  // namespace

int64_t environmentSetting(const char* name) {
  const EnvironmentVariable* variable = find(name);
  if (variable == nullptr) return 0;
  const char* text = std::getenv(name);
  if ((text == nullptr || text[0] == '\0') && variable->olderName != nullptr) text = std::getenv(variable->olderName);
  int64_t value = variable->fallback;
  if (text != nullptr && text[0] != '\0' && !parse(*variable, text, &value)) value = variable->fallback;
  return value;
}

std::vector<std::string> environmentProblems() {
  std::vector<std::string> problems;
  for (const EnvironmentVariable& variable : kVariables) {
    const char* text = std::getenv(variable.name);
    int64_t value = 0;
    if (text == nullptr || text[0] == '\0' || parse(variable, text, &value)) continue;
    problems.push_back("Invalid value [" + std::string(text) + "] of environment variable [" + variable.name +
                       "] - a whole number from " + std::to_string(variable.lowest) + " to " +
                       std::to_string(variable.highest) + " is expected; " + std::to_string(variable.fallback) +
                       " is used.");
  }
  return problems;
}

}  // namespace yx
