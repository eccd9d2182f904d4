// The operator's changes of a server's users (heron -user, through
// rlChangeUser), and the check of the shipped administrator password.
#pragma once

#include <string>

namespace ravlink_detail {

// What changeServerUser does to a user of a server's catalog.
enum class UserChange { kSetPassword, kMarkAdministrator, kUnmarkAdministrator, kRemove };
// Makes the server when it is missing, then changes its user: a new
// password (the user is added, no administrator, when new), the
// administrator mark, or the user's removal. Throws RL_BAD_NAME,
// RL_UNKNOWN_USER, RL_BAD_ARGUMENT (an empty password; no administrator
// would be left) and nothing changes then.
void changeServerUser(const char* server, const std::string& user, UserChange change, const std::string& password);
// Whether the server's administrator still logs on with the password it was
// made with.
bool shippedPasswordKept(const char* server);

}  // namespace ravlink_detail
