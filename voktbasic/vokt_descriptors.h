// The descriptor arithmetic of the process, header-only: the networking
// engine caps its accepted connections by it, and the applications that open
// files of their own (the workbench's database log-ons) leave that cap its
// share of the descriptor limit by the same figures, linking nothing of the
// networking engine.
#pragma once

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
