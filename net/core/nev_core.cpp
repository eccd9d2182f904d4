// Event manager, connections, dispatch, timers and connection threads.
#include "nev_core.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "nev_codec.h"
#include "nev_io.h"
#include "nev_log.h"
#include "nev_socket.h"
#include "nev_str.h"
#include "nev_tls.h"

namespace {

struct control_request {
  nev_broadcast_fn fn;
  std::vector<char> data;
  bool *taken;  // the sender's, set under control_mutex when the poller took it
};

struct thread_record {
  pthread_t id;
  bool done;  // the thread no longer touches the manager tree
};

}  // namespace

// A manager's wake-up descriptor as the threads that signal it see it. It has
// its own count of holders, so a thread that owes a wake-up (nev_wake_batch)
// may keep it past the moment the manager and its connection go away: the
// manager marks the descriptor gone before closing it, and the last holder
// frees the record.
struct nev_wake_target {
  std::atomic<int> holders{1};
  // Guards fd against a close while another thread writes to it.
  std::mutex mutex;
  nev_sock_t fd = NEV_INVALID_SOCKET;
  // A wake-up was signalled and the poller has not read the counter yet.
  std::atomic<bool> pending{false};

  void hold() { holders.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// What a manager keeps beyond its public record.
struct nev_manager_state {
  // The thread polling the manager, so cross-thread senders know to wake it.
  std::atomic<bool> has_poller{false};
  std::atomic<pthread_t> poller{};
  nev_wake_target *wake = new nev_wake_target;
  // Broadcast requests: a wake-up tells the poller to look at the queue, and
  // the sender waits on control_taken until its request was taken.
  std::mutex broadcast_mutex;
  std::mutex control_mutex;
  std::condition_variable control_taken;
  // A list costs nothing until a broadcast comes (a deque allocates its
  // first block up front, in every connection thread's manager).
  std::list<control_request> control_queue;
  // Connection threads whose parent is this manager, and their managers.
  std::mutex threads_mutex;
  std::vector<thread_record> threads;
  std::vector<nev_manager *> children;
  bool threads_detached = false;
  // A top manager's spare descriptor, given up for a moment to accept and
  // close pending connections when none is free; -1 when none.
  int spare_fd = -1;
  // Connections closed at once since the last notice of their kind; only the
  // polling thread touches these.
  int refused_over_cap = 0;
  int refused_short = 0;
  int short_errno = 0;  // the last accept error for want of descriptors; 0 none since the notice
  double cap_notice_time = 0;
  double short_notice_time = 0;

  nev_manager_state() = default;
  nev_manager_state(const nev_manager_state &) = delete;
  nev_manager_state &operator=(const nev_manager_state &) = delete;
  ~nev_manager_state() { wake->release(); }
};

namespace {

thread_local pthread_rwlock_t *tl_shared_lock = nullptr;

double monotonic_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void raise_descriptor_limit() {
  // Each connection costs a socket plus the wake-up descriptor of its
  // thread's manager; the default soft limit of 1024 ends near 500 connections.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void ignore_sigpipe() {
  // TLS writes go through write(2), which has no MSG_NOSIGNAL.
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

long long descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return lim.rlim_cur == RLIM_INFINITY ? 0x7fffffffLL * 4 : static_cast<long long>(lim.rlim_cur);
}

std::once_flag process_once;

void process_init() {
  std::call_once(process_once, [] {
    ignore_sigpipe();
    raise_descriptor_limit();
    nev_tls_init();
  });
}

// What the traffic trace carries from one read of a connection to the next
// (below, with the trace), dropped with the connection.
void forget_trace_carries(const nev_connection *conn);

bool parent_stopping(const nev_manager *mgr) {
  return mgr != nullptr && mgr->parent != nullptr && __atomic_load_n(&mgr->parent->stop_flag, __ATOMIC_ACQUIRE) == 1;
}

size_t locked_len(nev_buffer *buf) {
  nev_mutex_guard guard(buf->mutex);
  return buf->len;
}

void note_poller(nev_manager *mgr) {
  if (mgr->state == nullptr) return;
  mgr->state->poller.store(pthread_self());
  mgr->state->has_poller.store(true);
}

bool called_from_poller(const nev_manager *mgr) {
  if (mgr->state == nullptr || !mgr->state->has_poller.load()) return false;
  return pthread_equal(mgr->state->poller.load(), pthread_self()) != 0;
}

void init_interfaces(nev_manager *mgr, const nev_netif_ops *const *table, int count, const nev_netif_ops *main_iface) {
  mgr->ifaces = static_cast<nev_netif **>(calloc(count > 0 ? count : 1, sizeof(nev_netif *)));
  if (mgr->ifaces == nullptr) return;
  for (int i = 0; i < count; i++) {
    const nev_netif_ops *ops = (i == 0 && main_iface != nullptr) ? main_iface : table[i];
    nev_netif *iface = nev_iface_new(ops, mgr);
    if (iface == nullptr) continue;
    mgr->ifaces[mgr->num_ifaces++] = iface;
    ops->init(iface);
  }
}

// The part of every setup that does not decide about the lock.
void setup_record(nev_manager *mgr, void *user_data, const nev_netif_ops *const *table, int count,
                  const nev_netif_ops *main_iface, const char *nameserver) {
  memset(static_cast<void *>(mgr), 0, sizeof(*mgr));
  mgr->wake_fd = NEV_INVALID_SOCKET;
  mgr->user_data = user_data;
  mgr->teardown_wait_ms = NEV_DEFAULT_TEARDOWN_WAIT_MS;
  mgr->state = new nev_manager_state;
  if (nameserver != nullptr) mgr->nameserver = strdup(nameserver);
  init_interfaces(mgr, table, count, main_iface);
  mgr->state->wake->fd = mgr->wake_fd;
  NEV_LOG(4, ("=================================="));
  NEV_LOG(4, ("init mgr=%p", static_cast<void *>(mgr)));
  process_init();
  mgr->max_connections = vokt_connection_cap_for(descriptor_limit());
}

void poll_interfaces(nev_manager *mgr, int timeout_ms) {
  note_poller(mgr);
  for (int i = 0; i < mgr->num_ifaces; i++) mgr->ifaces[i]->ops->poll(mgr->ifaces[i], timeout_ms);
}

// Joins the connection threads that have finished; with all, waits for every
// recorded one (the caller knows they are all ending).
void reap_threads(nev_manager *mgr, bool all) {
  nev_manager_state *st = mgr->state;
  if (st == nullptr || mgr->parent != nullptr) return;
  std::vector<pthread_t> to_join;
  {
    std::lock_guard<std::mutex> guard(st->threads_mutex);
    auto keep = std::partition(st->threads.begin(), st->threads.end(),
                               [all](const thread_record &r) { return !(r.done || all); });
    for (auto it = keep; it != st->threads.end(); ++it) to_join.push_back(it->id);
    st->threads.erase(keep, st->threads.end());
  }
  for (pthread_t id : to_join) pthread_join(id, nullptr);
}

size_t unfinished_threads(nev_manager *mgr) {
  if (mgr->state == nullptr) return 0;
  std::lock_guard<std::mutex> guard(mgr->state->threads_mutex);
  return std::count_if(mgr->state->threads.begin(), mgr->state->threads.end(),
                       [](const thread_record &r) { return !r.done; });
}

// Adds one to the wake-up counter, which makes the descriptor readable until
// the poller reads it. The caller holds the target's mutex. Returns false
// when there is no descriptor or the write failed.
bool signal_wake_fd(nev_wake_target *target) {
  if (target->fd == NEV_INVALID_SOCKET) return false;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = write(target->fd, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof(one));
}

// One wake-up of the target's poller; none while an earlier one is unread.
void wake_target(nev_wake_target *target) {
  if (target->pending.exchange(true)) return;  // one wake-up is enough
  std::lock_guard<std::mutex> guard(target->mutex);
  if (!signal_wake_fd(target)) target->pending.store(false);
}

// Closes the wake-up descriptor and lets go of broadcasters still waiting.
void close_wake_fd(nev_manager *mgr) {
  nev_manager_state *st = mgr->state;
  if (st == nullptr) {
    nev_close_socket_retry(&mgr->wake_fd);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(st->wake->mutex);
    st->wake->fd = NEV_INVALID_SOCKET;
    nev_close_socket_retry(&mgr->wake_fd);
  }
  std::lock_guard<std::mutex> guard(st->control_mutex);
  for (control_request &req : st->control_queue) *req.taken = true;
  st->control_queue.clear();
  st->control_taken.notify_all();
}

void free_interfaces(nev_manager *mgr) {
  for (int i = 0; i < mgr->num_ifaces; i++) {
    mgr->ifaces[i]->ops->free(mgr->ifaces[i]);
    free(mgr->ifaces[i]);
  }
  free(mgr->ifaces);
  mgr->ifaces = nullptr;
  mgr->num_ifaces = 0;
  free(mgr->nameserver);
  mgr->nameserver = nullptr;
}

// A child manager leaves its parent: the child count (under the exclusive
// lock), the registry of children, and a wake-up so a waiting teardown of the
// parent notices at once.
void leave_parent(nev_manager *child) {
  nev_manager *parent = child->parent;
  {
    nev_rwlock_guard exclusive(parent->lock, nev_rwlock_mode::exclusive);
    __atomic_sub_fetch(&parent->num_children, 1, __ATOMIC_ACQ_REL);
  }
  if (parent->state != nullptr) {
    std::lock_guard<std::mutex> guard(parent->state->threads_mutex);
    auto &kids = parent->state->children;
    kids.erase(std::remove(kids.begin(), kids.end(), child), kids.end());
  }
}

// Holds the dispatch lock shared around one user handler call, which may
// release it early (nev_release_dispatch_lock); a handler that breaks the rule
// and throws still leaves the lock released.
class shared_dispatch_hold {
 public:
  shared_dispatch_hold(nev_connection *conn, pthread_rwlock_t *lock)
      : conn_(conn), lock_(lock), outer_(tl_shared_lock) {
    nev_srwlock_lock_shared(lock_);
    tl_shared_lock = lock_;
    conn_->lock_held = 1;
  }
  ~shared_dispatch_hold() {
    if (conn_->lock_held) {
      conn_->lock_held = 0;
      nev_srwlock_unlock_shared(lock_);
    }
    tl_shared_lock = outer_;
  }
  shared_dispatch_hold(const shared_dispatch_hold &) = delete;
  shared_dispatch_hold &operator=(const shared_dispatch_hold &) = delete;

 private:
  nev_connection *conn_;
  pthread_rwlock_t *lock_;
  pthread_rwlock_t *outer_;
};

// Calls a handler with the dispatch lock rules: user handlers run with the
// lock held shared (unless this thread already holds it: a nested dispatch
// must not queue behind a waiting writer) and only keep their changes to the
// handler-mask flags.
void call_handler(nev_connection *conn, nev_event_handler handler, int event, void *data) {
  nev_manager *mgr = conn->manager;
  bool is_user = handler == conn->user_handler;
  uint32_t before = conn->flags;
  pthread_rwlock_t *lock = mgr != nullptr ? mgr->lock : nullptr;
  if (lock != nullptr && is_user) {
    if (tl_shared_lock == lock) {
      if (!parent_stopping(mgr)) handler(conn, event, data, nev_release_dispatch_lock);
    } else {
      shared_dispatch_hold hold(conn, lock);
      if (!parent_stopping(mgr)) handler(conn, event, data, nev_release_dispatch_lock);
    }
  } else {
    handler(conn, event, data, nullptr);
  }
  if (is_user && conn->flags != before) {
    uint32_t kept = before ^ ((before ^ conn->flags) & NEV_CONN_HANDLER_MASK);
    // A handler may switch a connection to TLS but never back: the send
    // buffer would then go out in clear on a connection the peer and the
    // host take for encrypted.
    conn->flags = kept | (before & NEV_CONN_TLS);
  }
}

bool timed_out(nev_connection *conn, double now) {
  if (conn->flags & NEV_CONN_LISTENING) return false;
  if ((conn->flags & NEV_CONN_TLS) && !(conn->flags & NEV_CONN_TLS_READY) && conn->handshake_deadline > 0 &&
      now >= conn->handshake_deadline) {
    NEV_LOG(3, ("%p TLS handshake not finished in time, closing", static_cast<void *>(conn)));
    return true;
  }
  if (conn->listener != nullptr && conn->idle_timeout_ms > 0 &&
      now >= nev_idle_deadline(conn, conn->idle_timeout_ms / 1000.0)) {
    NEV_LOG(3, ("%p idle for %d ms, closing", static_cast<void *>(conn), conn->idle_timeout_ms));
    return true;
  }
  return false;
}

// Drops one hold on a connection's record; the last frees what others may
// still read through it (protocol data, mutexes) and the record itself.
void release_record(nev_connection *conn) {
  if (__atomic_sub_fetch(&conn->holders, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (conn->proto_data != nullptr && conn->proto_data_destructor != nullptr)
    conn->proto_data_destructor(conn->proto_data);
  conn->proto_data = nullptr;
  nev_mutex_close(conn->recv_buf.mutex);
  nev_mutex_close(conn->send_buf.mutex);
  nev_mutex_close(conn->mutex);
  memset(static_cast<void *>(conn), 0, sizeof(*conn));
  free(conn);
}

// The interface's destroy step under the send buffer's mutex: a thread that
// writes to the socket directly (the MQTT senders) holds that mutex and checks
// the socket first, so it never writes to a descriptor number that was closed
// and may already belong to another connection.
void close_socket(nev_connection *conn) {
  if (conn->iface == nullptr) return;
  if (conn->send_buf.mutex == nullptr) {
    conn->iface->ops->destroy_conn(conn);
    return;
  }
  nev_mutex_guard guard(conn->send_buf.mutex);
  conn->iface->ops->destroy_conn(conn);
}

void start_thread_failed(nev_connection *conn, int err) {
  NEV_LOG(0, ("%p cannot start a connection thread: %s", static_cast<void *>(conn), strerror(err)));
  nev_mutex_unlock(conn->handover_mutex);
  nev_mutex_close(conn->handover_mutex);
  conn->handover_mutex = nullptr;
  // The host never saw this connection: keep it away from the host's handler.
  conn->user_handler = nev_threaded_accept;
  nev_manager_attach(conn->manager, conn);
  conn->flags |= NEV_CONN_CLOSE_NOW;
}

// A connection thread that has seen no event for a while gives back what its
// busiest moments left behind: the stack pages below its idle loop (a deep
// handler call touches them once, and touched pages stay resident for the
// thread's life) and its read area. Thousands of quiet connections then cost
// little more than the stack their idle loop uses.
constexpr int64_t QUIET_ROUND_MS = 500;
// Room kept below the releasing frame for the system call that releases (a
// raw system call pushes no more than its return address).
constexpr uintptr_t RELEASE_MARGIN = 256;

// Lowest usable address of the calling thread's stack; NULL when unknown.
char *stack_low_end() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
  void *addr = nullptr;
  size_t size = 0;
  int err = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return err == 0 ? static_cast<char *>(addr) : nullptr;
}

uintptr_t page_size() { return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)); }

// Not inlined, so that its frame lies below the loop's and everything under
// it is dead. The raw system call runs without a frame of its own (no
// sanitizer wrapper), well within the margin. Returns where the released
// pages end (the start of those kept); NULL when none were released.
__attribute__((noinline)) char *release_quiet_thread(char *stack_low) {
  nev_release_read_scratch();
  if (stack_low == nullptr) return nullptr;
  const uintptr_t page = page_size();
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(stack_low) + page - 1) & ~(page - 1);
  const uintptr_t end = (here - RELEASE_MARGIN) & ~(page - 1);
  if (end <= start) return nullptr;
  syscall(SYS_madvise, start, end - start, MADV_DONTNEED);
  return reinterpret_cast<char *>(end);
}

// Whether the stack page just below released_end is resident again: a poll
// round's handlers (keep-alive checks, the broker's periodic work) may reach
// that deep on a quiet connection too. Asked of the kernel, since reading the
// page would make it resident.
bool touched_below(char *released_end) {
  unsigned char resident = 0;
  return mincore(released_end - page_size(), page_size(), &resident) == 0 && (resident & 1) != 0;
}

void send_notice(nev_manager *mgr, const char *text) {
  if (mgr->notice != nullptr)
    mgr->notice(mgr, text);
  else
    NEV_LOG(0, ("%s", text));
}

// Reports the connections closed at once, each kind at most once a second
// (with force: whatever is counted).
void report_refusals(nev_manager *mgr, double now, bool force) {
  nev_manager_state *st = mgr->state;
  if (st == nullptr) return;
  char text[200];
  if (st->refused_over_cap > 0 && (force || now - st->cap_notice_time >= 1.0)) {
    snprintf(text, sizeof(text), "%d new connections closed at once: %d connections are open, the most allowed",
             st->refused_over_cap, mgr->max_connections);
    st->refused_over_cap = 0;
    st->cap_notice_time = now;
    send_notice(mgr, text);
  }
  if (st->short_errno != 0 && (force || now - st->short_notice_time >= 1.0)) {
    snprintf(text, sizeof(text),
             "no descriptor free for new connections (%s): %d closed at once, accepting again in %d ms",
             strerror(st->short_errno), st->refused_short, NEV_ACCEPT_BACKOFF_MS);
    st->refused_short = 0;
    st->short_errno = 0;
    st->short_notice_time = now;
    send_notice(mgr, text);
  }
}

// The connection loop's clock: a round is measured in hundreds of
// milliseconds, so the kernel's tick-updated copy serves, without reading the
// clock device twice a request.
int64_t coarse_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Serves the connection until the manager holds none. The thread sleeps until
// its socket, its wake-up descriptor or a deadline of the connection needs it;
// once a quiet round has passed after the last event it gives back its spare
// stack, and again only when a later round without events reached below the
// kept page.
void run_connection_loop(nev_manager *child) {
  char *stack_low = stack_low_end();
  int events_seen = child->num_events;
  int64_t last_event = coarse_ms();
  char *released_end = nullptr;  // set while no event came since the release
  bool released = false;
  while (child->connections != nullptr) {
    int timeout_ms = NEV_POLL_UNTIL_DUE;
    if (!released) timeout_ms = static_cast<int>(std::max<int64_t>(last_event + QUIET_ROUND_MS - coarse_ms(), 0)) + 1;
    poll_interfaces(child, timeout_ms);
    if (child->num_events != events_seen) {
      events_seen = child->num_events;
      last_event = coarse_ms();
      released = false;
      released_end = nullptr;
    } else if (!released) {
      if (coarse_ms() - last_event >= QUIET_ROUND_MS) {
        // The clock's time-zone look-up reaches deep into the stack once a
        // second; done now, the poll set-up before the long sleep skips it,
        // and what it touched goes with the rest.
        nev_now();
        released_end = release_quiet_thread(stack_low);
        released = true;
      }
    } else if (released_end != nullptr && touched_below(released_end)) {
      released_end = release_quiet_thread(stack_low);
    }
  }
}

}  // namespace

// ---- Manager ----

void nev_manager_setup(nev_manager *mgr, void *user_data) {
  setup_record(mgr, user_data, nev_iface_table, nev_iface_table_size, nullptr, nullptr);
  mgr->lock = nev_srwlock_new();
}

void nev_manager_setup_with(nev_manager *mgr, void *user_data, const nev_manager_setup_options *opts) {
  const nev_netif_ops *const *table = nev_iface_table;
  int count = nev_iface_table_size;
  if (opts != nullptr && opts->num_ifaces > 0) {
    table = opts->ifaces;
    count = opts->num_ifaces;
  }
  setup_record(mgr, user_data, table, count, opts != nullptr ? opts->main_iface : nullptr,
               opts != nullptr ? opts->nameserver : nullptr);
}

int nev_manager_poll(nev_manager *mgr, int timeout_ms) {
  if (mgr == nullptr || mgr->num_ifaces == 0) return 0;
  int before = mgr->num_events;
  poll_interfaces(mgr, timeout_ms);
  reap_threads(mgr, false);
  report_refusals(mgr, nev_now(), false);
  return mgr->num_events - before;
}

int nev_manager_teardown(nev_manager *mgr) {
  NEV_LOG(4, ("%p", static_cast<void *>(mgr)));
  if (mgr == nullptr) return 0;
  poll_interfaces(mgr, 0);
  // A close deferred once is done on the second call, so this ends.
  while (mgr->connections != nullptr) {
    nev_connection *conn = mgr->connections;
    conn->flags |= NEV_CONN_CLOSE_NOW;
    nev_connection_close(conn);
  }
  int threads_may_run = 0;
  if (mgr->parent != nullptr) {
    leave_parent(mgr);
    mgr->lock = nullptr;  // the parent's
  } else {
    double deadline = monotonic_ms() + mgr->teardown_wait_ms;
    while (unfinished_threads(mgr) > 0) {
      double left = deadline - monotonic_ms();
      if (left <= 0) break;
      poll_interfaces(mgr, static_cast<int>(std::min(left, 1000.0)) + 1);
    }
    if (unfinished_threads(mgr) == 0 && __atomic_load_n(&mgr->num_children, __ATOMIC_ACQUIRE) <= 0) {
      reap_threads(mgr, true);
      nev_srwlock_free(mgr->lock);
      mgr->lock = nullptr;
    } else {
      // The record and lock stay with the caller; threads still running must
      // not be joined by anyone, so they end on their own.
      threads_may_run = 1;
      std::lock_guard<std::mutex> guard(mgr->state->threads_mutex);
      for (auto &r : mgr->state->threads)
        if (!r.done) pthread_detach(r.id);
      mgr->state->threads_detached = true;
    }
  }
  free_interfaces(mgr);
  close_wake_fd(mgr);
  report_refusals(mgr, nev_now(), true);
  if (mgr->state != nullptr && mgr->state->spare_fd >= 0) {
    close(mgr->state->spare_fd);
    mgr->state->spare_fd = -1;
  }
  if (!threads_may_run) {
    if (mgr->parent == nullptr) reap_threads(mgr, true);
    delete mgr->state;
    mgr->state = nullptr;
  }
  return threads_may_run;
}

void nev_manager_request_stop(nev_manager *mgr) {
  if (mgr == nullptr) return;
  {
    nev_rwlock_guard exclusive(mgr->lock, nev_rwlock_mode::exclusive);
    __atomic_store_n(&mgr->stop_flag, 1, __ATOMIC_RELEASE);
  }
  // Connection threads would see the flag within their poll time-out; waking
  // them makes the stop prompt.
  if (mgr->state != nullptr) {
    std::lock_guard<std::mutex> guard(mgr->state->threads_mutex);
    for (nev_manager *child : mgr->state->children) nev_manager_wake(child);
  }
}

void nev_manager_wake(nev_manager *mgr) {
  if (mgr == nullptr || mgr->state == nullptr) return;
  wake_target(mgr->state->wake);
}

void nev_manager_attach(nev_manager *mgr, nev_connection *conn) {
  conn->manager = mgr;
  conn->prev = nullptr;
  conn->next = mgr->connections;
  if (mgr->connections != nullptr) mgr->connections->prev = conn;
  mgr->connections = conn;
  if (conn->sock != NEV_INVALID_SOCKET && conn->iface != nullptr) conn->iface->ops->add_conn(conn);
  NEV_LOG(4, ("%p %p", static_cast<void *>(mgr), static_cast<void *>(conn)));
}

void nev_manager_detach(nev_connection *conn) {
  nev_manager *mgr = conn->manager;
  if (conn->prev != nullptr) {
    conn->prev->next = conn->next;
  } else if (mgr != nullptr && mgr->connections == conn) {
    mgr->connections = conn->next;
  }
  if (conn->next != nullptr) conn->next->prev = conn->prev;
  conn->next = conn->prev = nullptr;
  if (conn->iface != nullptr) conn->iface->ops->remove_conn(conn);
}

nev_connection *nev_next_connection(nev_manager *mgr, nev_connection *conn) {
  return conn == nullptr ? mgr->connections : conn->next;
}

nev_netif *nev_iface_new(const nev_netif_ops *ops, nev_manager *mgr) {
  auto *iface = static_cast<nev_netif *>(calloc(1, sizeof(nev_netif)));
  if (iface == nullptr) return nullptr;
  iface->manager = mgr;
  iface->ops = ops;
  return iface;
}

nev_netif *nev_iface_next_of(nev_manager *mgr, const nev_netif_ops *ops, nev_netif *after) {
  int i = 0;
  if (after != nullptr) {
    while (i < mgr->num_ifaces && mgr->ifaces[i] != after) i++;
    i++;
  }
  for (; i < mgr->num_ifaces; i++)
    if (mgr->ifaces[i]->ops == ops) return mgr->ifaces[i];
  return nullptr;
}

void nev_control_broadcast(nev_manager *mgr, nev_broadcast_fn fn, const void *data, size_t len) {
  if (mgr == nullptr || mgr->state == nullptr || mgr->wake_fd == NEV_INVALID_SOCKET || data == nullptr || len > 8191)
    return;
  nev_manager_state *st = mgr->state;
  std::lock_guard<std::mutex> serial(st->broadcast_mutex);
  bool taken = false;
  {
    std::lock_guard<std::mutex> guard(st->control_mutex);
    const char *bytes = static_cast<const char *>(data);
    st->control_queue.push_back(control_request{fn, std::vector<char>(bytes, bytes + len), &taken});
  }
  bool signalled;
  {
    std::lock_guard<std::mutex> guard(st->wake->mutex);
    signalled = signal_wake_fd(st->wake);
  }
  std::unique_lock<std::mutex> lock(st->control_mutex);
  if (!signalled && !taken) {
    st->control_queue.pop_back();  // still the last: the sender lock keeps others out
    return;
  }
  st->control_taken.wait(lock, [&taken] { return taken; });
}

namespace {

// Runs the queued broadcasts; each sender goes on as soon as its request is
// taken, as it did when the poller acknowledged it.
void serve_broadcasts(nev_manager *mgr) {
  nev_manager_state *st = mgr->state;
  for (;;) {
    control_request req{};
    {
      std::lock_guard<std::mutex> guard(st->control_mutex);
      if (st->control_queue.empty()) return;
      req = std::move(st->control_queue.front());
      st->control_queue.pop_front();
      *req.taken = true;
    }
    st->control_taken.notify_all();
    NEV_LOG(4, ("broadcast of %d bytes", static_cast<int>(req.data.size())));
    if (req.fn == nullptr) continue;
    for (nev_connection *c = mgr->connections, *next; c != nullptr; c = next) {
      next = c->next;
      req.fn(c, NEV_EVENT_POLL, req.data.data(), nullptr);
    }
  }
}

}  // namespace

void nev_handle_control_socket(nev_manager *mgr) {
  if (mgr->state == nullptr || mgr->wake_fd == NEV_INVALID_SOCKET) return;
  uint64_t count = 0;
  while (read(mgr->wake_fd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
  serve_broadcasts(mgr);
  // Cleared only once the counter is read. Cleared first, a wake-up sent
  // during the read was swallowed with the flag left set, and every later
  // sender then skipped its signal: cross-thread sends waited for the poll
  // time-out from then on. A sender that finds the flag set now either made
  // the counter non-zero after the read, or queued its bytes before this
  // poller builds its next poll set.
  mgr->state->wake->pending.store(false);
}

// ---- Connection cap ----

namespace {

// The connections that give way to a newcomer when the slots run out: first
// those whose peers have not proven themselves, oldest first, then the one
// idle the longest between requests. Intrusive lists, so that a connection
// goes on and off in constant time. Their records stay valid while listed: a
// listed connection's destruction takes it out under the same lock first.
// A kept-alive connection stays listed from its first idle moment on; on
// each request its thread flips only its own idle state (atomic), so the
// request path takes no lock shared by every connection.
enum yield_standing : uint8_t { kHeld = 0, kUnproven, kKeptAlive, kChosen };
enum idle_state : uint8_t { kBusy = 0, kIdle, kLetGo };

struct yield_list {
  nev_connection *oldest = nullptr;
  nev_connection *newest = nullptr;

  void append(nev_connection *c) {
    c->yield_prev = newest;
    c->yield_next = nullptr;
    (newest != nullptr ? newest->yield_next : oldest) = c;
    newest = c;
  }
  void unlink(nev_connection *c) {
    (c->yield_prev != nullptr ? c->yield_prev->yield_next : oldest) = c->yield_next;
    (c->yield_next != nullptr ? c->yield_next->yield_prev : newest) = c->yield_prev;
    c->yield_prev = c->yield_next = nullptr;
  }
};

}  // namespace

struct nev_yield_registry {
  std::mutex mutex;
  yield_list unproven;
  yield_list kept_alive;

  // Takes c off the list it is on, leaving it held (or chosen).
  void take_off(nev_connection *c) {
    if (c->yield_standing == kUnproven) unproven.unlink(c);
    if (c->yield_standing == kKeptAlive) kept_alive.unlink(c);
    if (c->yield_standing != kChosen) c->yield_standing = kHeld;
  }
  void put_on(nev_connection *c, yield_standing standing) {
    take_off(c);
    c->ever_yielding = 1;
    c->yield_standing = standing;
    (standing == kUnproven ? unproven : kept_alive).append(c);
  }
  void choose(yield_list &list, nev_connection *c, const char *why) {
    list.unlink(c);
    c->yield_standing = kChosen;
    NEV_LOG(3, ("%p closed for a new connection: the cap is reached and %s", static_cast<void *>(c), why));
    nev_connection_request_close(c);
  }
};

namespace {

using yield_registry = nev_yield_registry;

yield_registry &yielding() {
  static yield_registry *registry = new yield_registry;  // outlives every connection thread
  return *registry;
}

yield_registry &yielding(const nev_connection *conn) { return *conn->yield_registry; }

bool close_oldest_unproven(yield_registry &r, nev_manager *mgr) {
  for (nev_connection *c = r.unproven.oldest; c != nullptr; c = c->yield_next) {
    if (c->counted_in != mgr) continue;
    r.choose(r.unproven, c, "its peer has not proven itself");
    return true;
  }
  return false;
}

// The one idle the longest goes, unless its thread starts a request on it
// first: then the next is looked for.
bool close_longest_idle(yield_registry &r, nev_manager *mgr) {
  for (;;) {
    nev_connection *longest = nullptr;
    int64_t longest_since = 0;
    for (nev_connection *c = r.kept_alive.oldest; c != nullptr; c = c->yield_next) {
      if (c->counted_in != mgr || __atomic_load_n(&c->idle_state, __ATOMIC_ACQUIRE) != kIdle) continue;
      const int64_t since = __atomic_load_n(&c->idle_since_ns, __ATOMIC_RELAXED);
      if (longest == nullptr || since < longest_since) {
        longest = c;
        longest_since = since;
      }
    }
    if (longest == nullptr) return false;
    uint8_t idle = kIdle;
    if (!__atomic_compare_exchange_n(&longest->idle_state, &idle, kLetGo, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      continue;
    r.choose(r.kept_alive, longest, "it is idle between requests");
    return true;
  }
}

// Asks a connection counted in mgr to make room. Returns false when there
// is none to ask.
bool make_room(nev_manager *mgr) {
  yield_registry &r = yielding();
  std::lock_guard<std::mutex> hold(r.mutex);
  return close_oldest_unproven(r, mgr) || close_longest_idle(r, mgr);
}

void forget_yielding(nev_connection *conn) {
  if (!conn->ever_yielding) return;
  yield_registry &r = yielding(conn);
  std::lock_guard<std::mutex> hold(r.mutex);
  r.take_off(conn);
}

// Coarse is enough to tell the longest idle: the request path reads it.
int64_t idle_clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int nev_connection_slot_take(nev_manager *mgr) {
  int open = __atomic_add_fetch(&mgr->open_connections, 1, __ATOMIC_ACQ_REL);
  if (mgr->max_connections >= 1 && open > mgr->max_connections && !make_room(mgr)) {
    __atomic_sub_fetch(&mgr->open_connections, 1, __ATOMIC_ACQ_REL);
    return 0;
  }
  return 1;
}

void nev_connection_set_unproven(nev_connection *conn, int unproven_now) {
  yield_registry &r = yielding(conn);
  std::lock_guard<std::mutex> hold(r.mutex);
  if (conn->yield_standing == kChosen) return;
  if (unproven_now) {
    r.put_on(conn, kUnproven);
  } else if (conn->yield_standing == kUnproven) {
    r.take_off(conn);
  }
}

void nev_connection_offer_idle(nev_connection *conn) {
  if (!conn->kept_alive_listed) {
    conn->kept_alive_listed = 1;
    yield_registry &r = yielding(conn);
    std::lock_guard<std::mutex> hold(r.mutex);
    if (conn->yield_standing == kHeld) r.put_on(conn, kKeptAlive);
  }
  __atomic_store_n(&conn->idle_since_ns, idle_clock_ns(), __ATOMIC_RELAXED);
  uint8_t busy = kBusy;
  __atomic_compare_exchange_n(&conn->idle_state, &busy, kIdle, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

int nev_connection_reclaim_idle(nev_connection *conn) {
  uint8_t idle = kIdle;
  if (__atomic_compare_exchange_n(&conn->idle_state, &idle, kBusy, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return 1;
  return idle != kLetGo;
}

void nev_connection_slot_give(nev_manager *mgr) { __atomic_sub_fetch(&mgr->open_connections, 1, __ATOMIC_ACQ_REL); }

void nev_notify_operator(nev_manager *mgr, const char *text) {
  while (mgr->parent != nullptr) mgr = mgr->parent;
  send_notice(mgr, text);
}

void nev_note_refused(nev_manager *mgr, int errno_value, int count) {
  nev_manager_state *st = mgr->state;
  if (st == nullptr) return;
  if (errno_value == 0) {
    st->refused_over_cap += count;
  } else {
    st->refused_short += count;
    st->short_errno = errno_value;
  }
  report_refusals(mgr, nev_now(), false);
}

void nev_keep_spare_descriptor(nev_manager *mgr) {
  if (mgr->state != nullptr && mgr->state->spare_fd < 0) mgr->state->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int nev_shed_pending(nev_connection *listener, int most) {
  nev_manager_state *st = listener->manager->state;
  if (st == nullptr || st->spare_fd < 0) return 0;
  close(st->spare_fd);
  st->spare_fd = -1;
  int shed = 0;
  while (shed < most) {
    int sock = accept4(listener->sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
      if (errno == EINTR) continue;
      break;
    }
    close(sock);
    shed++;
  }
  nev_keep_spare_descriptor(listener->manager);
  return shed;
}

// ---- Connections ----

nev_connection *nev_connection_create(nev_manager *mgr, nev_event_handler handler, const nev_connection_options *opts) {
  auto *conn = static_cast<nev_connection *>(calloc(1, sizeof(nev_connection)));
  if (conn == nullptr) {
    if (opts != nullptr && opts->error_text != nullptr) *opts->error_text = "failed to create connection";
    return nullptr;
  }
  conn->sock = NEV_INVALID_SOCKET;
  conn->user_handler = handler;
  conn->manager = mgr;
  conn->last_io_time = nev_now_seconds();
  conn->iface = (opts != nullptr && opts->iface != nullptr)
                    ? opts->iface
                    : (mgr != nullptr && mgr->num_ifaces > 0 ? mgr->ifaces[0] : nullptr);
  conn->recv_limit = SIZE_MAX;
  conn->holders = 1;
  conn->yield_registry = &yielding();
  if (opts != nullptr) {
    conn->flags = opts->flags & NEV_CONN_CREATE_MASK;
    conn->user_data = opts->user_data;
  }
  conn->mutex = nev_mutex_create();
  conn->recv_buf.mutex = nev_mutex_create();
  conn->send_buf.mutex = nev_mutex_create();
  return conn;
}

nev_connection *nev_connection_create_full(nev_manager *mgr, nev_event_handler handler,
                                           const nev_connection_options *opts) {
  nev_connection *conn = nev_connection_create(mgr, handler, opts);
  if (conn == nullptr) return nullptr;
  if (conn->iface == nullptr || !conn->iface->ops->create_conn(conn)) {
    if (opts != nullptr && opts->error_text != nullptr) *opts->error_text = "failed to init connection";
    nev_connection_destroy(conn, 0);
    return nullptr;
  }
  return conn;
}

nev_connection *nev_wrap_socket(nev_manager *mgr, nev_sock_t sock, nev_event_handler handler) {
  return nev_wrap_socket_with_options(mgr, sock, handler, nullptr);
}

nev_connection *nev_wrap_socket_with_options(nev_manager *mgr, nev_sock_t sock, nev_event_handler handler,
                                             const nev_connection_options *opts) {
  nev_connection *conn = nev_connection_create_full(mgr, handler != nullptr ? handler : nev_null_handler, opts);
  if (conn == nullptr) return nullptr;
  if (sock != NEV_INVALID_SOCKET) nev_iface_set_socket(conn, sock);
  nev_manager_attach(mgr, conn);
  return conn;
}

void nev_connection_close(nev_connection *conn) {
  if (conn->sock != NEV_INVALID_SOCKET) {
    // A last read hands the handler what is still in the socket; when the
    // buffer is full the handler gets one more poll step to drain it, but only
    // once, or a handler that never drains would keep the connection for ever.
    if (nev_read_available(conn) == -2 && !conn->close_deferred) {
      conn->close_deferred = 1;
      conn->flags |= NEV_CONN_CLOSE_RETRY;
      return;
    }
  }
  if (conn->flags & NEV_CONN_TLS_READY) nev_tls_close_notify(conn);
  conn->flags |= NEV_CONN_CLOSE_NOW;
  nev_manager_detach(conn);
  close_socket(conn);
  if (!parent_stopping(conn->manager)) nev_dispatch_event(conn, nullptr, NEV_EVENT_CLOSE, nullptr);
  nev_connection_destroy(conn, 0);
}

void nev_connection_destroy(nev_connection *conn, int with_iface) {
  forget_yielding(conn);
  if (conn->sock != NEV_INVALID_SOCKET)
    NEV_LOG(3, ("%p 0x%lx %d", static_cast<void *>(conn), static_cast<unsigned long>(conn->flags), with_iface));
  if (with_iface) close_socket(conn);
  if (conn->tls != nullptr) nev_tls_free(conn);
  if (conn->counted_in != nullptr) nev_connection_slot_give(conn->counted_in);
  conn->counted_in = nullptr;
  nev_buffer_free(&conn->recv_buf);
  nev_buffer_free(&conn->send_buf);
  // Every way a connection ends comes here, its close event or none: another
  // connection at the same address must start the trace's masking afresh.
  if (conn->manager != nullptr && conn->manager->hexdump_path != nullptr) forget_trace_carries(conn);
  nev_connection *listener = conn->listener;
  release_record(conn);
  if (listener != nullptr) release_record(listener);
}

void nev_connection_set_listener(nev_connection *conn, nev_connection *listener) {
  conn->listener = listener;
  __atomic_add_fetch(&listener->holders, 1, __ATOMIC_RELAXED);
}

void nev_dispatch_event(nev_connection *conn, nev_event_handler handler, int event, void *data) {
  if (handler == nullptr) handler = conn->proto_handler != nullptr ? conn->proto_handler : conn->user_handler;
  nev_manager *mgr = conn->manager;
  if (event != NEV_EVENT_POLL) {
    NEV_LOG(4, ("%p %s ev=%d ev_data=%p flags=0x%lx rmbl=%d smbl=%d", static_cast<void *>(conn),
                handler == conn->user_handler ? "user" : "proto", event, data, static_cast<unsigned long>(conn->flags),
                static_cast<int>(conn->recv_buf.len), static_cast<int>(conn->send_buf.len)));
  }
  if (mgr != nullptr && mgr->hexdump_path != nullptr && event != NEV_EVENT_POLL && event != NEV_EVENT_RECV &&
      event != NEV_EVENT_SEND)
    nev_hexdump_connection(conn, mgr->hexdump_path, nullptr, 0, event);
  if (handler != nullptr) call_handler(conn, handler, event, data);
  if (event != NEV_EVENT_POLL && mgr != nullptr) {
    mgr->num_events++;
    NEV_LOG(4, ("%p after %s flags=0x%lx rmbl=%d smbl=%d", static_cast<void *>(conn),
                handler == conn->user_handler ? "user" : "proto", static_cast<unsigned long>(conn->flags),
                static_cast<int>(conn->recv_buf.len), static_cast<int>(conn->send_buf.len)));
  }
}

int nev_poll_connection(nev_connection *conn, double now) {
  uint8_t requested = __atomic_load_n(&conn->close_requested, __ATOMIC_ACQUIRE);
  if (requested == kCloseRequestedNow) conn->flags |= NEV_CONN_CLOSE_NOW;
  if (requested == kCloseRequestedAfterSend) conn->flags |= NEV_CONN_CLOSE_AFTER_SEND;
  if ((conn->flags & NEV_CONN_CLOSE_NOW) || parent_stopping(conn->manager)) {
    nev_connection_close(conn);
    return 0;
  }
  if (conn->flags & NEV_CONN_CLOSE_AFTER_SEND) {
    if (locked_len(&conn->send_buf) == 0) {
      conn->flags |= NEV_CONN_CLOSE_NOW;
      nev_connection_close(conn);
      return 0;
    }
  } else if (conn->flags & NEV_CONN_CLOSE_RETRY) {
    nev_connection_close(conn);
    return 0;
  }
  if (timed_out(conn, now)) {
    conn->flags |= NEV_CONN_CLOSE_NOW;
    nev_connection_close(conn);
    return 0;
  }
  // Data the TLS library already decrypted never makes the socket readable.
  if ((conn->flags & NEV_CONN_TLS) && !(conn->flags & (NEV_CONN_LISTENING | NEV_CONN_CONNECTING))) {
    while (!(conn->flags & (NEV_CONN_TLS_WANT_READ | NEV_CONN_TLS_WANT_WRITE)) && nev_recv_room(conn, 1460) != 0 &&
           nev_read_available(conn) > 0) {
    }
  }
  nev_timer_fire(conn, now);
  nev_event_handler handler = conn->proto_handler != nullptr ? conn->proto_handler : conn->user_handler;
  if (handler == nullptr) return 1;
  int64_t seconds = static_cast<int64_t>(now);
  conn->poll_due = 0;
  call_handler(conn, handler, NEV_EVENT_POLL, &seconds);
  return 1;
}

void nev_poll_due_at(nev_connection *conn, double when) {
  if (conn->poll_due == 0 || when < conn->poll_due) conn->poll_due = when;
}

void nev_report_handler_exception(nev_connection *conn, const char *where, const char *what) noexcept {
  NEV_LOG(0, ("%p %s: exception escaped the handler (%s); closing", static_cast<void *>(conn), where,
              what != nullptr ? what : "not a std::exception"));
  if (conn != nullptr) conn->flags |= NEV_CONN_CLOSE_NOW;
}

void nev_release_dispatch_lock(nev_connection *conn) {
  if (conn == nullptr || conn->manager == nullptr || conn->manager->lock == nullptr || conn->lock_held != 1) return;
  conn->lock_held = 0;
  nev_srwlock_unlock_shared(conn->manager->lock);
  if (tl_shared_lock == conn->manager->lock) tl_shared_lock = nullptr;
}

// ---- Timers ----

double nev_timer_set(nev_connection *conn, double when) {
  double previous = conn->timer;
  conn->timer = when;
  if ((conn->flags & NEV_CONN_RESOLVING) && conn->private_word != nullptr)
    static_cast<nev_connection *>(conn->private_word)->timer = when;
  NEV_LOG(4, ("%p %p %d -> %lu", static_cast<void *>(conn), conn->private_word,
              static_cast<int>(conn->flags & NEV_CONN_RESOLVING), static_cast<unsigned long>(when)));
  return previous;
}

void nev_timer_fire(nev_connection *conn, double now) {
  if (conn->timer > 0 && now >= conn->timer) {
    double fired = conn->timer;
    conn->timer = 0;
    nev_dispatch_event(conn, nullptr, NEV_EVENT_TIMER, &fired);
  }
}

double nev_timer_earliest(nev_manager *mgr) {
  double earliest = 0;
  for (nev_connection *c = mgr->connections; c != nullptr; c = c->next)
    if (c->timer > 0 && (earliest == 0 || c->timer < earliest)) earliest = c->timer;
  return earliest;
}

// ---- Sending ----

void nev_connection_wake(nev_connection *conn) {
  nev_manager *mgr = conn->manager;
  if (mgr != nullptr && !called_from_poller(mgr)) nev_manager_wake(mgr);
}

namespace {

// The wake-ups a thread owes inside its nev_wake_batch, each target held
// once. Beyond kMostOwed targets the rest are woken at once, so a batch's
// bookkeeping stays small however many connections it feeds.
struct owed_wakes {
  static constexpr size_t kMostOwed = 1024;
  static constexpr size_t kScannedOwed = 16;  // found by a scan; a set beyond
  int depth = 0;
  std::vector<nev_wake_target *> targets;
  std::unordered_set<nev_wake_target *> index;

  bool owes(nev_wake_target *t) const {
    if (targets.size() <= kScannedOwed) return std::find(targets.begin(), targets.end(), t) != targets.end();
    return index.count(t) != 0;
  }
  void add(nev_wake_target *t) {
    t->hold();
    targets.push_back(t);
    if (targets.size() == kScannedOwed + 1) index.insert(targets.begin(), targets.end());
    else if (targets.size() > kScannedOwed + 1) index.insert(t);
  }
  void give() {
    std::vector<nev_wake_target *> due;
    due.swap(targets);
    index.clear();
    for (nev_wake_target *t : due) {
      wake_target(t);
      t->release();
    }
  }
};

thread_local owed_wakes tl_owed;

}  // namespace

void nev_connection_wake_for_queued(nev_connection *conn) {
  nev_manager *mgr = conn->manager;
  if (mgr == nullptr || mgr->state == nullptr || called_from_poller(mgr)) return;
  nev_wake_target *target = mgr->state->wake;
  // An unread wake-up is still to come: the poller reads the counter, then
  // looks at the send buffer, where the caller's bytes already are.
  if (tl_owed.depth == 0 || target->pending.load()) return wake_target(target);
  if (tl_owed.owes(target)) return;
  if (tl_owed.targets.size() >= owed_wakes::kMostOwed) return wake_target(target);
  tl_owed.add(target);
}

nev_wake_batch::nev_wake_batch() { tl_owed.depth++; }

nev_wake_batch::~nev_wake_batch() {
  if (--tl_owed.depth == 0) tl_owed.give();
}

void nev_wake_batch::give_owed() {
  // Also reached from logs and locks outside any batch, at thread exit too.
  if (!tl_owed.targets.empty()) tl_owed.give();
}

void nev_connection_request_close(nev_connection *conn) {
  __atomic_store_n(&conn->close_requested, kCloseRequestedNow, __ATOMIC_RELEASE);
  nev_connection_wake(conn);
}

void nev_connection_request_close_after_send(nev_connection *conn) {
  uint8_t none = 0;
  __atomic_compare_exchange_n(&conn->close_requested, &none, kCloseRequestedAfterSend, false, __ATOMIC_RELEASE,
                              __ATOMIC_RELAXED);
  nev_connection_wake(conn);
}

void nev_enqueue(nev_connection *conn, const void *bytes, size_t len) {
  conn->last_io_time = nev_now_seconds();
  nev_buffer_append(&conn->send_buf, bytes, len);
  nev_connection_wake(conn);
}

void nev_enqueue_owned(nev_connection *conn, void *block, size_t len) {
  conn->last_io_time = nev_now_seconds();
  nev_buffer_append_owned(&conn->send_buf, block, len);
  nev_connection_wake(conn);
}

int nev_enqueue_vformat(nev_connection *conn, const char *format, va_list args) {
  char stack_buf[100];
  char *text = stack_buf;
  int len = nev_format_alloc_va(&text, sizeof(stack_buf), format, args);
  if (len > 0) {
    conn->last_io_time = nev_now_seconds();
    nev_buffer_append(&conn->send_buf, text, static_cast<size_t>(len));
    nev_connection_wake(conn);
  }
  if (text != stack_buf) free(text);
  return len;
}

int nev_enqueue_format(nev_connection *conn, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int len = nev_enqueue_vformat(conn, format, args);
  va_end(args);
  return len;
}

size_t nev_connection_send_backlog(nev_connection *conn) { return locked_len(&conn->send_buf); }

bool nev_reading_paused(nev_connection *conn) {
  if (conn->flags & NEV_CONN_TLS_WANT_READ) return false;
  return conn->reading_held ||
         (conn->send_backlog_limit != 0 && locked_len(&conn->send_buf) > conn->send_backlog_limit);
}

void nev_relay_received(nev_connection *from, nev_connection *to) {
  nev_mutex_guard guard(from->recv_buf.mutex);
  size_t n = from->recv_buf.len;
  if (n == 0) return;
  to->last_io_time = nev_now_seconds();
  nev_buffer_append(&to->send_buf, from->recv_buf.data, n);
  nev_buffer_drop_front(&from->recv_buf, n);
  nev_connection_wake(to);
}

int nev_last_error(void) { return errno; }

// ---- Address texts and the traffic trace ----

int nev_conn_addr_to_str(nev_connection *conn, char *buf, size_t size, unsigned flags) {
  sockaddr_in addr{};
  nev_iface_get_address(conn, (flags & NEV_SOCK_STRINGIFY_REMOTE) != 0, &addr);
  return nev_sock_addr_to_str(&addr, buf, size, flags);
}

namespace {

// Where a follower of an MQTT stream stands: in a packet's fixed header, or
// in a CONNECT's members in their order (each member's length comes before
// it, so where the password lies in the stream is known before its first
// byte arrives, however the stream is cut into reads), or skipping the rest
// of a packet.
enum connect_member : uint8_t {
  kPacketType,
  kRemainingLength,
  kProtocolName,
  kVariableHeader,  // protocol level, connect flags, keep-alive
  kProperties,      // protocol level 5 only
  kClientId,
  kWillProperties,  // protocol level 5 only
  kWillTopic,
  kWillMessage,
  kUserName,
  kPassword,
  kPastPassword  // the rest of the packet, skipped
};

// Follows the packets of an MQTT stream by their remaining lengths, and in
// each CONNECT its members to the password's end: every CONNECT's password
// is found wherever it stands. Only counters are kept. A remaining length
// longer than MQTT allows shows that the stream is none: it is no more
// followed (lost).
struct connect_follower {
  uint8_t at = kPacketType;  // the member the next byte belongs to
  uint8_t level = 0;         // the protocol level
  uint8_t flags = 0;         // the connect flags
  uint8_t prefix = 0;        // bytes read of the member's length (of the variable header)
  bool in_body = false;      // the length is read: `left` bytes of the member follow
  bool is_connect = false;   // the packet followed is a CONNECT
  bool lost = false;
  uint32_t left = 0;
  uint32_t packet_left = 0;  // the packet's bytes still to come behind its fixed header
};

bool connect_member_present(const connect_follower &f, unsigned member) {
  const bool will = (f.flags & 0x04) != 0;
  switch (member) {
    case kProperties:
      return f.level == 5;
    case kWillProperties:
      return f.level == 5 && will;
    case kWillTopic:
    case kWillMessage:
      return will;
    case kUserName:
      return (f.flags & 0x80) != 0;
    case kPassword:
      return (f.flags & 0x40) != 0;
    default:
      return true;
  }
}

void enter_connect_member(connect_follower &f, unsigned member) {
  while (member < kPastPassword && !connect_member_present(f, member)) ++member;
  f.at = uint8_t(member);
  f.prefix = 0;
  f.left = 0;
  f.in_body = false;
}

// One byte of a packet's fixed header.
void take_fixed_header_byte(connect_follower &f, unsigned char c) {
  if (f.at == kPacketType) {
    f.is_connect = (c & 0xf0) == 0x10;  // reserved bits set: refused, but a CONNECT's password came
    f.packet_left = 0;
    f.prefix = 0;
    f.at = kRemainingLength;
    return;
  }
  f.packet_left |= uint32_t(c & 0x7f) << (7 * f.prefix);
  if (c & 0x80) {  // a variable byte integer: at most 4 bytes
    f.lost = ++f.prefix == 4;
    return;
  }
  if (f.packet_left == 0) {
    f.at = kPacketType;
  } else {
    enter_connect_member(f, f.is_connect ? kProtocolName : kPastPassword);
  }
}

// One byte of the current member's length (or of the variable header);
// false when it shows that no password follows.
bool take_connect_prefix_byte(connect_follower &f, unsigned char c) {
  switch (f.at) {
    case kProperties:
    case kWillProperties:  // a variable byte integer: at most 4 bytes
      f.left |= uint32_t(c & 0x7f) << (7 * f.prefix);
      if (c & 0x80) return ++f.prefix < 4;
      break;
    case kVariableHeader:
      if (f.prefix == 0) f.level = c;
      if (f.prefix == 1) f.flags = c;
      if (++f.prefix < 4) return true;
      f.left = 0;
      break;
    default:  // a two-byte length
      f.left = f.left << 8 | c;
      if (++f.prefix < 2) return true;
  }
  if (f.left == 0) {
    enter_connect_member(f, f.at + 1u);
  } else {
    f.in_body = true;
  }
  return true;
}

// Feeds n bytes of the stream to the follower; those of a password among
// them are handed to mask(offset, count).
template <class Mask>
void follow_connect(connect_follower &f, const unsigned char *b, size_t n, Mask &&mask) {
  for (size_t i = 0; i < n && !f.lost;) {
    if (f.at == kPacketType || f.at == kRemainingLength) {
      take_fixed_header_byte(f, b[i++]);
      continue;
    }
    if (f.at != kPastPassword && !f.in_body) {
      if (!take_connect_prefix_byte(f, b[i++])) enter_connect_member(f, kPastPassword);
      --f.packet_left;
    } else {
      const uint32_t member_left = f.at == kPastPassword ? f.packet_left : std::min(f.left, f.packet_left);
      const size_t k = std::min(size_t(member_left), n - i);
      if (f.at == kPassword) mask(i, k);
      i += k;
      f.packet_left -= uint32_t(k);
      if (f.at != kPastPassword && (f.left -= uint32_t(k)) == 0) enter_connect_member(f, f.at + 1u);
    }
    if (f.packet_left == 0) f.at = kPacketType;  // the packet ends, whatever its members said
  }
}

// Follows a client's WebSocket frames across reads (RFC 6455 5.2): the
// payloads of its data frames, unmasked, are the stream a CONNECT is
// followed in. The mask key travels with each frame, so a password byte is
// shown as '*' where its frame carried it. A frame its client left unmasked
// is refused, but carried its password in clear: it is followed too.
struct frame_follower {
  unsigned char header[14];  // the current frame's header, the mask key (if any) last
  uint8_t have = 0;          // its bytes read so far
  bool in_payload = false;   // the header is read: `left` payload bytes follow
  uint64_t left = 0;
  uint8_t phase = 0;  // the mask key's byte for the payload's next byte
};

size_t mask_key_size(const unsigned char *header) { return (header[1] & 0x80) != 0 ? 4 : 0; }

size_t frame_header_size(const unsigned char *header) {
  const unsigned length = header[1] & 0x7f;
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + mask_key_size(header);
}

// A byte a frame may start with: no reserved bit, an opcode RFC 6455 defines.
bool frame_start(unsigned char c) {
  const unsigned opcode = c & 0x0f;
  return (c & 0x70) == 0 && (opcode <= 2 || (opcode >= 8 && opcode <= 10));
}

// The k payload bytes at b, the frame's mask key applied, fed to the CONNECT
// follower; mask() gets the password's offsets from b.
template <class Mask>
void follow_payload(frame_follower &d, connect_follower &f, const unsigned char *b, size_t k, Mask &&mask) {
  static const unsigned char kNoKey[4] = {0, 0, 0, 0};
  const unsigned char *key = mask_key_size(d.header) != 0 ? d.header + d.have - 4 : kNoKey;
  unsigned char plain[256];
  for (size_t done = 0; done < k && !f.lost;) {
    const size_t m = std::min(k - done, sizeof plain);
    for (size_t j = 0; j < m; ++j) plain[j] = b[done + j] ^ key[(d.phase + done + j) % 4];
    follow_connect(f, plain, m, [&](size_t at, size_t count) { mask(done + at, count); });
    done += m;
  }
}

// Feeds n bytes of a client's frames; returns how many were frames' bytes
// (fewer than n when a byte shows that no client's frame starts there, or
// when the MQTT stream is lost).
template <class Mask>
size_t follow_frames(frame_follower &d, connect_follower &f, const unsigned char *b, size_t n, Mask &&mask) {
  size_t i = 0;
  while (i < n && !f.lost) {
    if (!d.in_payload) {
      const unsigned char c = b[i];
      if (d.have == 0 && !frame_start(c)) return i;
      d.header[d.have++] = c;
      ++i;
      if (d.have < 2 || d.have < frame_header_size(d.header)) continue;
      d.left = d.header[1] & 0x7f;
      if (d.left >= 126) {
        d.left = 0;
        for (size_t p = 2; p + mask_key_size(d.header) < d.have; ++p) d.left = d.left << 8 | d.header[p];
      }
      d.phase = 0;
      d.in_payload = d.left > 0;
      if (!d.in_payload) d.have = 0;
      continue;
    }
    const size_t k = size_t(std::min(d.left, uint64_t(n - i)));
    const size_t base = i;
    if ((d.header[0] & 0x08) == 0)  // control frames' payloads are no message's bytes
      follow_payload(d, f, b + i, k, [&](size_t at, size_t count) { mask(base + at, count); });
    i += k;
    d.left -= k;
    d.phase = uint8_t((d.phase + k) % 4);
    if (d.left == 0) {
      d.in_payload = false;
      d.have = 0;
    }
  }
  return i;
}

// Where one direction of a connection stands in following its MQTT stream
// to each CONNECT's password. An MQTT stream starts with a packet (the
// CONNECT, or what a broker refuses in its place); a WebSocket stream
// carries it in the frames after an HTTP head (the upgrade request, which
// other requests may precede). Once the stream is lost, nothing is followed.
struct connect_stream {
  enum : uint8_t { kStart, kMethod, kHttpHead, kAfterHead, kFrames, kMqtt, kDone } phase = kStart;
  uint8_t line_end = 0;  // the head so far ends: 1 a line, 2 a line and a CR (0 neither)
  // The stream's first bytes while they may be a request's method: an MQTT
  // packet's bytes may be letters too, and then they are followed as such.
  unsigned char method[16];
  uint8_t method_length = 0;
  frame_follower frames;
  connect_follower connect;
};

// A byte of a request method as requests have them (an upgrade's is GET).
bool method_byte(unsigned char c) { return (c >= 'A' && c <= 'Z') || c == '-' || c == '_'; }

// The stream's bytes from b[i] while they may be a request's method: a blank
// after them makes the stream a request's (and "HTTP/" a reply's); any other
// byte an MQTT stream, which the follower then takes from its start (no
// CONNECT starts among letters, so no password lies there). Returns where
// the next phase starts.
size_t take_method_bytes(connect_stream &s, const unsigned char *b, size_t i, size_t n) {
  for (; i < n; ++i) {
    const bool reply = b[i] == '/' && s.method_length == 4 && std::memcmp(s.method, "HTTP", 4) == 0;
    if ((b[i] == ' ' && s.method_length > 0) || reply) {
      s.phase = connect_stream::kHttpHead;
      return i;
    }
    if (!method_byte(b[i]) || s.method_length == sizeof s.method) break;
    s.method[s.method_length++] = b[i];
  }
  if (i == n) return i;
  follow_connect(s.connect, s.method, s.method_length, [](size_t, size_t) {});
  s.phase = connect_stream::kMqtt;
  return i;
}

// Shows as '*' the bytes of a CONNECT's password among the next bytes of the
// stream.
void mask_connect_password(std::string &bytes, connect_stream &s) {
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  auto mask_from = [&bytes](size_t base) {
    return [&bytes, base](size_t at, size_t count) { std::fill_n(&bytes[base + at], count, '*'); };
  };
  while (i < n && s.phase != connect_stream::kDone) {
    switch (s.phase) {
      case connect_stream::kStart:  // a request starts with its method, or with empty lines
        s.phase = method_byte(b[i])              ? connect_stream::kMethod
                  : b[i] == '\r' || b[i] == '\n' ? connect_stream::kHttpHead
                                                 : connect_stream::kMqtt;
        break;
      case connect_stream::kMethod:
        i = take_method_bytes(s, b, i, n);
        break;
      case connect_stream::kMqtt:
        follow_connect(s.connect, b + i, n - i, mask_from(i));
        i = n;
        if (s.connect.lost) s.phase = connect_stream::kDone;
        break;
      case connect_stream::kHttpHead:  // a head ends with an empty line, its line ends CRLF or LF
        for (; i < n && s.phase == connect_stream::kHttpHead; ++i) {
          if (b[i] == '\n' && s.line_end != 0) s.phase = connect_stream::kAfterHead;
          s.line_end = b[i] == '\n' ? 1 : b[i] == '\r' && s.line_end == 1 ? 2 : 0;
        }
        break;
      case connect_stream::kAfterHead:
        s.line_end = 0;
        s.frames = frame_follower();
        s.phase = frame_start(b[i]) ? connect_stream::kFrames : connect_stream::kHttpHead;
        break;
      case connect_stream::kFrames:
        i += follow_frames(s.frames, s.connect, b + i, n - i, mask_from(i));
        s.phase = s.connect.lost ? connect_stream::kDone : i < n ? connect_stream::kHttpHead : s.phase;
        break;
      case connect_stream::kDone:
        break;
    }
  }
}

// What the masking of one direction of a connection's trace carries from
// one read to the next: a read may end inside a header's name or value, or
// anywhere in a CONNECT or in a WebSocket frame that carries part of one.
struct trace_carry {
  std::string name_start;  // the last line's bytes so far, a header name's start (lower case)
  bool in_value = false;   // the last read ended inside a masked value
  connect_stream stream;
};

// The carries of the traced connections, each dropped with its connection;
// only the trace (hexdump_file) pays for them.
std::mutex trace_carries_mutex;
std::map<std::pair<const nev_connection *, bool>, trace_carry> trace_carries;

// The value of each Authorization and Proxy-Authorization header in the
// bytes, up to its line's end, as '*' (the length kept, so offsets stay).
// The start of the bytes counts as a line's start: a read may begin one.
void mask_authorization_headers(std::string &bytes, trace_carry &carry) {
  static const char *const names[] = {"authorization:", "proxy-authorization:"};
  const size_t size = bytes.size();
  auto mask_value = [&](size_t p) {
    while (p < size && bytes[p] != '\r' && bytes[p] != '\n') bytes[p++] = '*';
    carry.in_value = p == size;
    return p;
  };
  size_t line = carry.in_value ? mask_value(0) : 0;
  std::string held = std::move(carry.name_start);
  carry.name_start.clear();
  while (line < size) {
    size_t next = line;
    for (const std::string &start : {held, std::string()}) {
      for (const char *name : names) {
        const size_t n = strlen(name), have = start.size();
        if (have > n || nev_ncasecmp(start.data(), name, have) != 0) continue;
        const size_t k = std::min(n - have, size - line);
        if (nev_ncasecmp(bytes.data() + line, name + have, k) != 0) continue;
        if (have + k == n) {
          next = std::max(next, mask_value(line + k));
        } else {  // the bytes end inside the name
          carry.name_start = start + bytes.substr(line);
        }
      }
    }
    held.clear();
    const size_t eol = bytes.find('\n', next);
    line = eol == std::string::npos ? size : eol + 1;
  }
}

// Masks what the trace must not show of bytes the connection carried in
// one direction, carrying what the next read needs. The CONNECT is followed
// in the bytes as they came, before a header's masking could touch them.
void mask_credentials(nev_connection *conn, std::string &bytes, bool sent) {
  std::lock_guard<std::mutex> guard(trace_carries_mutex);
  trace_carry &carry = trace_carries[std::make_pair(static_cast<const nev_connection *>(conn), sent)];
  mask_connect_password(bytes, carry.stream);
  mask_authorization_headers(bytes, carry);
}

void forget_trace_carries(const nev_connection *conn) {
  std::lock_guard<std::mutex> guard(trace_carries_mutex);
  trace_carries.erase(std::make_pair(conn, false));
  trace_carries.erase(std::make_pair(conn, true));
}

// The trace holds what the connections carried: made 0600 (one made before,
// by an older version, had more), as every file the server writes.
FILE *open_trace_file(const char *path) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  fchmod(fd, 0600);
  FILE *out = fdopen(fd, "a");
  if (out == nullptr) close(fd);
  return out;
}

}  // namespace

// Authorization headers' values and an MQTT CONNECT's password show as '*'.
void nev_hexdump_connection(nev_connection *conn, const char *path, const void *bytes, int count, int event) {
  const char *mark = nullptr;
  switch (event) {
    case NEV_EVENT_ACCEPT:
      mark = "<A";
      break;
    case NEV_EVENT_CONNECT:
      mark = "C>";
      break;
    case NEV_EVENT_RECV:
      mark = "<-";
      break;
    case NEV_EVENT_SEND:
      mark = "->";
      break;
    case NEV_EVENT_CLOSE:
      mark = "XX";
      break;
    default:
      return;
  }
  FILE *out = nullptr;
  bool std_stream = true;
  if (strcmp(path, "-") == 0) {
    out = stdout;
  } else if (strcmp(path, "--") == 0) {
    out = stderr;
  } else {
    out = open_trace_file(path);
    std_stream = false;
  }
  if (out == nullptr) return;
  char local[60], remote[60];
  nev_conn_addr_to_str(conn, local, sizeof(local), NEV_SOCK_STRINGIFY_IP | NEV_SOCK_STRINGIFY_PORT);
  nev_conn_addr_to_str(conn, remote, sizeof(remote),
                       NEV_SOCK_STRINGIFY_IP | NEV_SOCK_STRINGIFY_PORT | NEV_SOCK_STRINGIFY_REMOTE);
  fprintf(out, "%lu %p %s %s %s %d\n", static_cast<unsigned long>(static_cast<uint32_t>(nev_now())),
          static_cast<void *>(conn), local, mark, remote, count);
  if (count > 0) {
    // Credentials never reach the trace, as they never reach the log.
    std::string shown(static_cast<const char *>(bytes), size_t(count));
    mask_credentials(conn, shown, event == NEV_EVENT_SEND);
    nev_hexdump_file(out, shown.data(), count);
  }
  if (!std_stream) fclose(out);
}

// ---- Threads ----

void nev_listener_enable_threads(nev_connection *listener) {
  listener->saved_handler = listener->user_handler;
  listener->user_handler = nev_threaded_accept;
}

void nev_threaded_accept(nev_connection *conn, int event, void *event_data, nev_unlock_fn unlock) {
  if (unlock != nullptr) unlock(conn);
  if (event != NEV_EVENT_ACCEPT) return;
  nev_manager *mgr = conn->manager;
  if (parent_stopping(mgr)) return;
  conn->handover_mutex = nev_mutex_create();
  nev_mutex_lock(conn->handover_mutex);
  nev_manager_detach(conn);
  conn->user_handler = conn->listener != nullptr && conn->listener->saved_handler != nullptr
                           ? conn->listener->saved_handler
                           : nev_null_handler;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = NEV_CONNECTION_THREAD_STACK;
#if defined(__SANITIZE_ADDRESS__)
  stack *= 4;  // instrumented frames are several times larger
#endif
  pthread_attr_setstacksize(&attr, stack);
  bool top = mgr->parent == nullptr && mgr->state != nullptr;
  pthread_t id;
  int err;
  if (top) {
    // Recorded under the registry mutex before the thread can finish, so the
    // manager's teardown can join every thread it started.
    std::lock_guard<std::mutex> guard(mgr->state->threads_mutex);
    err = pthread_create(&id, &attr, nev_connection_thread, conn);
    if (err == 0) mgr->state->threads.push_back(thread_record{id, false});
  } else {
    err = pthread_create(&id, &attr, nev_connection_thread, conn);
    if (err == 0) pthread_detach(id);
  }
  pthread_attr_destroy(&attr);
  if (err != 0) start_thread_failed(conn, err);
}

void *nev_connection_thread(void *arg) {
  auto *conn = static_cast<nev_connection *>(arg);
  nev_manager *parent = conn->manager;
  nev_manager child;
  setup_record(&child, parent->user_data, nev_iface_table, nev_iface_table_size, nullptr, nullptr);
  child.parent = parent;
  child.lock = parent->lock;
  child.hexdump_path = parent->hexdump_path;
  note_poller(&child);

  // The listener's thread holds the hand-over mutex until it is done with the
  // connection for this poll round.
  nev_mutex_lock(conn->handover_mutex);
  nev_mutex_unlock(conn->handover_mutex);
  nev_mutex_close(conn->handover_mutex);
  conn->handover_mutex = nullptr;

  {
    nev_rwlock_guard exclusive(parent->lock, nev_rwlock_mode::exclusive);
    __atomic_add_fetch(&parent->num_children, 1, __ATOMIC_ACQ_REL);
  }
  if (parent->state != nullptr) {
    std::lock_guard<std::mutex> guard(parent->state->threads_mutex);
    parent->state->children.push_back(&child);
  }

  conn->iface = child.num_ifaces > 0 ? child.ifaces[0] : nullptr;
  nev_manager_attach(&child, conn);
  conn->lock_held = 0;
  if (child.wake_fd == NEV_INVALID_SOCKET) {
    // Without its wake-up descriptor the thread could neither be stopped nor
    // woken for another thread's send: the connection ends instead.
    NEV_LOG(0, ("%p no descriptor for the thread's wake-up, closing", static_cast<void *>(conn)));
    conn->flags |= NEV_CONN_CLOSE_NOW;
  }
  run_connection_loop(&child);
  nev_manager_teardown(&child);

  // From here on nothing of the tree is touched but the parent's registry.
  nev_manager_state *pst = parent->state;
  if (pst != nullptr && parent->parent == nullptr) {
    std::lock_guard<std::mutex> guard(pst->threads_mutex);
    if (!pst->threads_detached) {
      for (auto &r : pst->threads)
        if (pthread_equal(r.id, pthread_self())) r.done = true;
    }
    std::lock_guard<std::mutex> wake_guard(pst->wake->mutex);
    if (pst->wake->fd != NEV_INVALID_SOCKET) {
      pst->wake->pending.store(true);
      signal_wake_fd(pst->wake);
    }
  }
  return nullptr;
}

// ---- Reader/writer lock ----

pthread_rwlock_t *nev_srwlock_new(void) {
  auto *lock = new (std::nothrow) pthread_rwlock_t;
  if (lock == nullptr) return nullptr;
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // A stop request or a thread start must not starve behind a stream of readers.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  int rc = pthread_rwlock_init(lock, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (rc != 0) {
    delete lock;
    return nullptr;
  }
  return lock;
}

void nev_srwlock_free(pthread_rwlock_t *lock) {
  if (lock == nullptr) return;
  pthread_rwlock_destroy(lock);
  delete lock;
}

// A thread about to sleep on a lock first gives the wake-ups it owes: the
// threads it fed must not wait for whoever holds the lock too.
void nev_srwlock_lock_exclusive(pthread_rwlock_t *lock) {
  if (pthread_rwlock_trywrlock(lock) == 0) return;
  nev_wake_batch::give_owed();
  int retval = pthread_rwlock_wrlock(lock);
  NEV_ASSERT(retval == 0);
}

void nev_srwlock_unlock_exclusive(pthread_rwlock_t *lock) {
  int retval = pthread_rwlock_unlock(lock);
  NEV_ASSERT(retval == 0);
}

void nev_srwlock_lock_shared(pthread_rwlock_t *lock) {
  if (pthread_rwlock_tryrdlock(lock) == 0) return;
  nev_wake_batch::give_owed();
  int retval = pthread_rwlock_rdlock(lock);
  NEV_ASSERT(retval == 0);
}

void nev_srwlock_unlock_shared(pthread_rwlock_t *lock) {
  int retval = pthread_rwlock_unlock(lock);
  NEV_ASSERT(retval == 0);
}
