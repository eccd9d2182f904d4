// The engine's exports for the operator's tools (heron -user, the start's
// warning): a server's users changed outside any logon.
#pragma once

#define RAVLINK_OPERATOR_API __attribute__((visibility("default")))

extern "C" {

// The operator's changes of a server's users (the server is made first when
// it is missing): RL_USER_SET_PASSWORD gives user the password (adding the
// user, no administrator, when new), RL_USER_MARK_ADMIN and
// RL_USER_UNMARK_ADMIN set the administrator mark, RL_USER_REMOVE removes
// the user. 0, or the code with its message in out: 451 unknown user, 4202
// an empty password or a change that would leave no administrator; nothing
// changes then. Logons of the user end within seconds of a change.
enum { RL_USER_SET_PASSWORD = 1, RL_USER_MARK_ADMIN = 2, RL_USER_UNMARK_ADMIN = 3, RL_USER_REMOVE = 4 };
RAVLINK_OPERATOR_API int rlChangeUser(const char* server, const char* user, int change, const char* password, char* out,
                             int outSize);
// 1 when the server's administrator still has the password it was made with.
RAVLINK_OPERATOR_API int rlShippedPasswordKept(const char* server);

}  // extern "C"
