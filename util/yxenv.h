// Numbers the environment may give the server: one table of the variables
// read, one reader, one rule for a value that is not taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace yx {

// The value of the listed variable `name`: its number when it is a whole
// number from the variable's lowest to its highest value, else its default
// (unset, empty, not a number, out of range). A variable with an older name
// reads that one when it is unset or empty. A name not in the table is a
// programming error and gets 0.
int64_t environmentSetting(const char* name);

// One text for each listed variable that is set to a value it does not take,
// naming the value, what is expected and what is used instead: the host logs
// these once at start.
std::vector<std::string> environmentProblems();

}  // namespace yx
