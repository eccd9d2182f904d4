// The descriptor arithmetic of the process, header-only: the networking
// engine caps its accepted connections by it, and the applications that open
// files of their own (the workbench's database log-ons) leave that cap its
// share of the descriptor limit by the same figures, linking nothing of the
// networking engine.
#pragma once

#include <sys/resource.h>

// An accepted connection holds its socket, the wake-up descriptor of its
// thread's manager and, on HTTP, the file it last sent, kept open for the next
// request on the connection.
constexpr long long VOKT_DESCRIPTORS_PER_CONNECTION = 3;
// Descriptors kept for everything else (files being served, databases, logs,
// outgoing connections): a quarter of the limit, never fewer than 64.
constexpr long long vokt_descriptor_reserve(long long nofile) { return nofile / 4 > 64 ? nofile / 4 : 64; }
// The default connection cap under a descriptor limit of nofile; at least 1.
constexpr int vokt_connection_cap_for(long long nofile) {
  long long cap = (nofile - vokt_descriptor_reserve(nofile)) / VOKT_DESCRIPTORS_PER_CONNECTION;
  return cap < 1 ? 1 : cap > 0x7fffffff ? 0x7fffffff : static_cast<int>(cap);
}
// Descriptors one engine log-on holds: the engine opens the database file
// and its write-ahead log twice each.
constexpr long long VOKT_DESCRIPTORS_PER_LOGON = 4;
// What the connection cap leaves of the limit nofile to the rest of the
// process: the applications that keep engine log-ons (the workbench's
// sessions, the REST application's pools) each take a share of it.
constexpr long long vokt_descriptors_left(long long nofile) {
  return nofile - vokt_connection_cap_for(nofile) * VOKT_DESCRIPTORS_PER_CONNECTION;
}
// The process's soft descriptor limit now (a very large figure for none).
inline long long vokt_descriptor_soft_limit() {
  rlimit descriptors{};
  return getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
             ? static_cast<long long>(descriptors.rlim_cur)
             : 1LL << 31;
}
