// Static file serving over a connection: the request walk, file replies sent
// in large steps as the send buffer drains, directory listings, OPTIONS.
#include "nev_static.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "nev_cgi.h"
#include "nev_client.h"
#include "nev_codec.h"
#include "nev_digest.h"
#include "nev_file.h"
#include "vokt_hex.h"
#include "nev_log.h"
#include "nev_ssi.h"
#include "nev_socket.h"
#include "nev_watch.h"

namespace {

// A file body goes out in steps of up to kFillTarget bytes, refilled once the
// send buffer has drained below kRefillBelow: large enough that the socket,
// not the poll rounds, bounds the throughput; small enough to keep memory per
// connection bounded whatever the file size.
constexpr size_t kFillTarget = 256 * 1024;
constexpr size_t kRefillBelow = 64 * 1024;
// What a directly sent file (sendfile) queues in the send buffer: the part
// behind the headers, and a piece whenever the socket is full.
constexpr size_t kDirectWaker = 32 * 1024;
// What a connection kept of a file (its status, its bytes) answers requests
// without a look at the file for at most this long after the last look.
// Change notices report every other change at once, but nothing reports a
// write through a memory mapping, and one to a page already dirty leaves even
// the file's times alone; only reading it again sees it. This bounds how
// long such a change goes unseen, at one stat (and one read of a kept body)
// per second of a busy connection.
constexpr int64_t kTrustedWithoutLookNs = 1000 * 1000 * 1000;
// An idle connection lets go of the file it kept this long after its last
// I/O: the client's next request of a burst still finds it, and a removed
// file's space or a mount it lies on is free again soon (an unmount refused
// as busy sends no notice to act on).
constexpr double kKeptWhileIdleSeconds = 1;

// A coarse clock is read without a system call.
int64_t steady_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 * 1000 * 1000 + ts.tv_nsec;
}

bool still_trusted(int64_t read_at, int64_t now) { return now - read_at < kTrustedWithoutLookNs; }

nev_slice cstr(const char *s) { return nev_slice_from_cstr(s); }

const char *extra_of(const nev_serve_options &o) { return o.extra_headers; }

bool matches(const char *pattern, const std::string &path) {
  return pattern && *pattern && nev_match_prefix_slice(cstr(pattern), nev_slice{path.data(), path.size()}) > 0;
}

int status_of_errno(int err) {
  if (err == ENOENT || err == ENOTDIR) return 404;
  if (err == EACCES || err == EPERM) return 403;
  return 500;
}

// Opens a path for sending and reads its status. O_NONBLOCK: a FIFO under the
// root must not stall the connection's thread. The descriptor is -1 when the
// file cannot be opened (errno kept in open_error).
struct opened_file {
  nev_unique_fd fd;
  struct stat st {};
  bool exists = false;
  bool reused = false;  // the descriptor came from the reuse slot, whose identity it still has
  uint64_t verified = 0;  // the change-notice generation st was read under, path watched; 0: none
  int64_t asked_at = 0;   // steady_ns() when the request looked for the file
  int64_t status_read_at = 0;  // steady_ns() when st was read
  int open_error = 0;
  const char *path = nullptr;  // the caller's text, valid for the request
};

bool same_file(const nev_http_reuse_slot &slot, const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_dev == slot.st.st_dev && st.st_ino == slot.st.st_ino &&
         st.st_ctim.tv_sec == slot.st.st_ctim.tv_sec && st.st_ctim.tv_nsec == slot.st.st_ctim.tv_nsec;
}

void forget_body(nev_http_reuse_slot &slot) {
  slot.body = std::string();
  slot.has_body = false;
}

// The descriptor parked for this path when the path still names that file
// (st then holds its fresh status), else -1; a stale one is closed.
int take_parked(nev_http_proto_data *pd, const char *path, struct stat &st) {
  if (pd == nullptr || pd->reuse.fd < 0 || pd->reuse.path != path) return -1;
  const int fd = pd->reuse.fd;
  pd->reuse.fd = -1;
  if (nev_file_stat(path, &st) == 0 && same_file(pd->reuse, st)) return fd;
  ::close(fd);
  forget_body(pd->reuse);
  return -1;
}

void let_go(nev_http_reuse_slot &slot) {
  if (slot.fd >= 0) ::close(slot.fd);
  slot.fd = -1;
  forget_body(slot);
  slot.verified = 0;
}

// Records which file the reuse slot stands for; a descriptor parked for
// another file is closed.
void remember_file(nev_http_proto_data *pd, const opened_file &file) {
  nev_http_reuse_slot &slot = pd->reuse;
  if (slot.fd >= 0) ::close(slot.fd);
  slot.fd = -1;
  forget_body(slot);
  slot.path = file.path;
  slot.st = file.st;
  slot.verified = file.verified;
  slot.status_read_at = file.status_read_at;
  // A transfer still holding a descriptor of the old identity must not park
  // it under the new one.
  pd->file.reusable = 0;
}

// With keep_body a descriptor taken from the slot goes back under the same
// identity, so the body kept with it stays.
void park_file(nev_http_proto_data *pd, opened_file &file, bool keep_body = false) {
  if (pd == nullptr || file.path == nullptr || file.fd.get() < 0 || !S_ISREG(file.st.st_mode)) return;
  if (keep_body && file.reused) {
    pd->reuse.st = file.st;
    pd->reuse.verified = file.verified;
    pd->reuse.status_read_at = file.status_read_at;
  } else {
    remember_file(pd, file);
  }
  pd->reuse.fd = file.fd.release();
}

opened_file open_for_sending(nev_connection *c, nev_http_proto_data *pd, const char *path) {
  opened_file f;
  f.path = path;
  f.asked_at = steady_ns();
  f.status_read_at = f.asked_at;  // unless the kept status stands
  if (pd != nullptr && pd->reuse.fd >= 0 && pd->reuse.path == path) {
    nev_http_reuse_slot &slot = pd->reuse;
    // No change notice since the last stat, the request came after the poll
    // that would have reported one, and the stat is recent: the kept file
    // stands unchecked.
    if (pd->request_fresh && slot.verified != 0 && slot.verified == nev_watch_generation() &&
        still_trusted(slot.status_read_at, f.asked_at)) {
      f.fd = nev_unique_fd(slot.fd);
      slot.fd = -1;
      f.st = slot.st;
      f.exists = true;
      f.reused = true;
      f.verified = slot.verified;
      f.status_read_at = slot.status_read_at;
      return f;
    }
    // A path asked for again is watched (so only files that were served
    // are). Generation first, then the watches, then the stat or open: a
    // change after the stat is noticed, one before it is seen by it.
    const uint64_t generation = nev_watch_generation();
    if (generation != 0 && nev_watch_path(path)) {
      f.verified = generation;
      c->wants_notices = 1;
    }
  }
  const int parked = take_parked(pd, path, f.st);
  if (parked >= 0) {
    f.fd = nev_unique_fd(parked);
    f.exists = true;
    f.reused = true;
    return f;
  }
  f.fd = nev_unique_fd(nev_file_open(path, O_RDONLY | O_NONBLOCK, 0));
  if (f.fd.get() >= 0) {
    f.exists = fstat(f.fd.get(), &f.st) == 0;
    if (!f.exists) f.fd = nev_unique_fd();
  } else {
    f.open_error = errno;
    f.exists = nev_file_stat(path, &f.st) == 0;  // unreadable, or missing
  }
  return f;
}

void send_opened_file(nev_connection *c, const nev_http_view *view, opened_file &file, nev_slice mime,
                      nev_slice encoding, nev_slice extra_headers);

nev_http_proto_data *state_of(nev_connection *c) {
  nev_http_proto_data *pd = nev_http_proto_data_get(c);
  return pd ? pd : nev_http_proto_data_create(c);
}

// Ends the file transfer; the descriptor of one that completed goes back to
// the reuse slot, any other is closed.
void end_transfer(nev_http_proto_data *pd, bool completed) {
  nev_http_file_state &file = pd->file;
  if (file.fd >= 0) {
    if (completed && file.reusable && pd->reuse.fd < 0)
      pd->reuse.fd = file.fd;
    else
      ::close(file.fd);
  }
  file = nev_http_file_state{};
}

// Corked, the socket sends only full segments until uncorked, which pushes
// the rest at once.
void set_cork(nev_connection *c, nev_http_file_state &file, bool on) {
  int value = on ? 1 : 0;
  setsockopt(c->sock, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  file.corked = on ? 1 : 0;
}

// A reply that starts while another file is still being sent (a handler
// sending a second file) ends that transfer, which must not leave the socket
// corked.
void abandon_transfer(nev_connection *c, nev_http_proto_data *pd) {
  if (pd->file.corked) set_cork(c, pd->file, false);
  end_transfer(pd, false);
}

// The Location of a directory's slash form, from the normalised path: runs of
// "/" become one, so it never starts with "//" (which a browser follows to
// another host), and a backslash, blank, control or non-ASCII byte is escaped.
std::string directory_location(nev_slice uri) {
  std::string out = "/";
  for (size_t i = 0; i < uri.len; ++i) {
    const unsigned char b = static_cast<unsigned char>(uri.p[i]);
    if (b == '/') {
      if (out.back() != '/') out += '/';
    } else if (b <= 0x20 || b >= 0x7f || b == '\\') {
      out += '%';
      vokt_hex_append(&out, &b, 1, true);
    } else {
      out += char(b);
    }
  }
  if (out.back() != '/') out += '/';
  return out;
}

// A redirect to the directory with its trailing "/"; the connection stays open.
void redirect_to_directory(nev_connection *c, const nev_http_view *view, const nev_serve_options &o) {
  nev_http_status_line(c, 301, extra_of(o));
  std::string rest = "Location: " + directory_location(view->uri) + "\r\nContent-Length: 0\r\n\r\n";
  nev_enqueue(c, rest.data(), rest.size());
}

// The methods static serving answers; every other known one gets 405.
bool is_served_method(nev_slice method) {
  for (const char *served : {"GET", "HEAD", "POST", "OPTIONS"})
    if (nev_slice_cmp_cstr(method, served) == 0) return true;
  return false;
}

void send_not_modified(nev_connection *c, const nev_serve_options &o) {
  nev_http_status_line(c, 304, extra_of(o));
  nev_enqueue_format(c, "Content-Length: 0\r\n\r\n");
}

void refuse_method(nev_connection *c, const nev_serve_options &o) {
  std::string extra = o.extra_headers && *o.extra_headers ? std::string(o.extra_headers) + "\r\n" : std::string();
  extra += "Allow: ";
  extra += NEV_STATIC_ALLOW;
  nev_http_send_error(c, 405, nullptr, extra.c_str());
}

// ---- Directory listing ----

constexpr const char *kSortScriptHead =
    "<script>function srt(tb,sc,so,d){var tr=Array.prototype.slice.call(tb.rows,0),"
    "tr=tr.sort(function(a,b){var c1=a.cells[sc],c2=b.cells[sc],n1=c1.getAttribute('name'),"
    "n2=c2.getAttribute('name'),t1=a.cells[2].getAttribute('name'),t2=b.cells[2].getAttribute('name');"
    "return so*(t1<0&&t2>=0?-1:t2<0&&t1>=0?1:n1?parseInt(n2)-parseInt(n1):"
    "c1.textContent.trim().localeCompare(c2.textContent.trim()));});";
constexpr const char *kSortScriptTail =
    "for(var i=0;i<tr.length;i++)tb.appendChild(tr[i]);if(!d)window.location.hash=('sc='+sc+'&so='+so);};"
    "window.onload=function(){var tb=document.getElementById('tb');var m=/sc=([012]).so=(1|-1)/.exec("
    "window.location.hash)||[0,2,1];var sc=m[1],so=m[2];document.onclick=function(e){var c=e.target.rel;"
    "if(c){if(c==sc)so*=-1;srt(tb,c,so);sc=c;e.preventDefault();}};srt(tb,sc,so,true);}</script>";

std::string size_text(const struct stat &st) {
  char buf[32];
  const double size = double(st.st_size);
  if (S_ISDIR(st.st_mode)) return "[DIRECTORY]";
  if (st.st_size < 1024) {
    std::snprintf(buf, sizeof buf, "%d", int(st.st_size));
  } else if (st.st_size < 0x100000) {
    std::snprintf(buf, sizeof buf, "%.1fk", size / 1024.0);
  } else if (st.st_size < 0x40000000) {
    std::snprintf(buf, sizeof buf, "%.1fM", size / 1048576.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fG", size / 1073741824.0);
  }
  return buf;
}

void list_entry(nev_connection *c, const char *name, const struct stat &st) {
  const bool dir = S_ISDIR(st.st_mode);
  nev_slice link = nev_url_encode_default(cstr(name));
  std::string row = "<tr><td><a href=\"";
  nev_html_escape_append(row, link);
  std::free(const_cast<char *>(link.p));
  if (dir) row += '/';
  row += "\">";
  nev_html_escape_append(row, cstr(name));
  if (dir) row += '/';
  char modified[64];
  struct tm tm;
  localtime_r(&st.st_mtime, &tm);
  std::strftime(modified, sizeof modified, "%d-%b-%Y %H:%M", &tm);
  row += "</a></td><td>";
  row += modified;
  row += "</td><td name=" + std::to_string(dir ? -1LL : static_cast<long long>(st.st_size)) + ">";
  row += size_text(st) + "</td></tr>\n";
  nev_http_send_chunk(c, row.data(), row.size());
}

// True when the directory password file `name` does not exist, known
// without opening it where possible: most trees have none, and a failed open
// per request costs the whole static path. A fresh request (see
// open_for_sending) trusts a miss its connection saw under the current
// change-notice generation, or watches the name's arrival and then looks.
// False: the caller opens the file as ever.
// Whether name is folder + "/" + file, compared where the parts stand.
bool names_password_file(const std::string &name, nev_slice folder, const char *file, size_t file_len) {
  return name.size() == folder.len + 1 + file_len && std::memcmp(name.data(), folder.p, folder.len) == 0 &&
         name[folder.len] == '/' && std::memcmp(name.data() + folder.len + 1, file, file_len) == 0;
}

// Whether the password file folder/file is known to be missing; the name is
// put together only when it is not known yet, so a request of a folder that
// has none allocates nothing.
bool password_file_missing(nev_connection *c, nev_http_proto_data *pd, nev_slice folder, const char *file) {
  // Only a fresh request is covered by the notices (TLS and pipelined ones
  // open the file, one call where watching would take two).
  if (pd == nullptr || !pd->request_fresh) return false;
  const uint64_t generation = nev_watch_generation();
  if (generation == 0) return false;
  const size_t file_len = std::strlen(file);
  for (const nev_http_known_absence &known : pd->missing_password_files)
    if (known.verified == generation && names_password_file(known.name, folder, file, file_len)) return true;
  std::string name;
  name.reserve(folder.len + 1 + file_len);
  name.append(folder.p, folder.len).append(1, '/').append(file, file_len);
  if (!nev_watch_absence(name.c_str())) return false;
  nev_http_known_absence &slot = pd->missing_password_files[pd->missing_password_next];
  pd->missing_password_next = (pd->missing_password_next + 1) % NEV_HTTP_KNOWN_ABSENCES;
  slot.name = std::move(name);
  slot.verified = generation;
  c->wants_notices = 1;
  return true;
}

// Digest checks of static serving: the global password file protects the
// whole tree and must be readable when configured (an unreadable one denies,
// it never opens the tree); a missing per-directory file means the directory
// is not protected. *guarded: a password file guards the path (so its
// credentials were checked).
bool passes_digest(nev_connection *c, nev_http_proto_data *pd, const nev_http_view *view, const std::string &path,
                   int dir_flag, const nev_serve_options &o, bool *guarded) {
  *guarded = false;
  if (o.auth_domain == nullptr) return true;
  const nev_slice p{path.data(), path.size()};
  if (!nev_http_is_authorized(view, p, o.auth_domain, o.global_auth_file, dir_flag | NEV_AUTH_GLOBAL_FILE))
    return false;
  *guarded = o.global_auth_file != nullptr;
  if (o.dir_password_file == nullptr) return true;
  const int dir_flags = dir_flag | NEV_AUTH_ALLOW_MISSING;
  if (password_file_missing(c, pd, nev_http_password_file_folder(p, dir_flags), o.dir_password_file)) return true;
  if (!nev_http_is_authorized(view, p, o.auth_domain, o.dir_password_file, dir_flags)) return false;
  *guarded = *guarded || access(nev_http_password_file_path(p, o.dir_password_file, dir_flags).c_str(), F_OK) == 0;
  return true;
}

// The request's path and, when a link leads elsewhere, the file it leads
// to: a link must not open a protected folder's file to whom the folder
// would challenge.
bool authorized(nev_connection *c, nev_http_proto_data *pd, const nev_http_view *view, const std::string &path,
                bool is_dir, const std::string &resolved, bool resolved_is_dir, const nev_serve_options &o) {
  const int dir_flag = is_dir ? NEV_AUTH_DIRECTORY : 0;
  const int resolved_flag = resolved_is_dir ? NEV_AUTH_DIRECTORY : 0;
  const bool linked = !resolved.empty() && resolved != path;
  // Only a request that answers a challenge is an attempt to count.
  const std::string user = o.digest_attempt ? nev_http_digest_user(view) : std::string();
  char address[64] = "";
  if (!user.empty()) {
    nev_conn_addr_to_str(c, address, sizeof address, NEV_SOCK_STRINGIFY_IP | NEV_SOCK_STRINGIFY_REMOTE);
    o.digest_attempt(user.c_str(), address, -1);
  }
  bool guarded = false, resolved_guarded = false;
  bool ok = passes_digest(c, pd, view, path, dir_flag, o, &guarded) &&
            (!linked || passes_digest(c, pd, view, resolved, resolved_flag, o, &resolved_guarded));
  if (!user.empty()) o.digest_attempt(user.c_str(), address, ok ? 1 : 0);
  // Right credentials sent before (a captured request, or a nonce the
  // server no longer remembers) get a new challenge.
  bool stale = false;
  if (ok && (guarded || resolved_guarded) && !nev_http_digest_count_fresh(view)) {
    ok = false;
    stale = true;
  }
  if (ok) return true;
  nev_http_send_digest_challenge(c, o.auth_domain, stale);
  return false;
}

}  // namespace

void nev_http_serve_files(nev_connection *conn, const nev_http_view *view, nev_serve_options options) {
  if (options.access_list && *options.access_list &&
      nev_check_access_list(options.access_list, ntohl(conn->peer.sin_addr.s_addr)) != 1) {
    nev_http_send_error(conn, 403, nullptr, options.extra_headers);
    return;
  }
  nev_serve_options_defaults(options);
  if (nev_http_proxy_rewrites(conn, view, options) || nev_http_port_redirect(conn, view, options)) return;
  // "OPTIONS *" asks about the server itself, not a resource.
  if (view->uri.len == 1 && view->uri.p[0] == '*') {
    nev_http_send_options(conn, options);
    return;
  }

  std::string normalized(view->uri.p ? view->uri.p : "", view->uri.len);
  nev_slice out{normalized.data(), 0};
  if (!nev_normalize_uri_path(nev_slice{normalized.data(), normalized.size()}, &out)) {
    nev_http_send_error(conn, 400, nullptr, options.extra_headers);
    return;
  }
  nev_http_view request = *view;
  request.uri = out;

  nev_http_mapped mapped;
  if (!nev_http_map_uri(&request, options, mapped)) {
    nev_http_send_error(conn, 404, nullptr, options.extra_headers);
    return;
  }
  nev_http_serve_mapped(conn, mapped, &request, options);
}

bool nev_http_request_reads_body(const nev_http_view *view, nev_serve_options options) {
  nev_serve_options_defaults(options);
  if (nev_http_proxy_forwards(view, options)) return true;
  std::string normalized(view->uri.p ? view->uri.p : "", view->uri.len);
  nev_slice out{normalized.data(), 0};
  if (!nev_normalize_uri_path(nev_slice{normalized.data(), normalized.size()}, &out)) return false;
  nev_http_view request = *view;
  request.uri = out;
  nev_http_mapped mapped;
  if (!nev_http_map_uri(&request, options, mapped)) return false;
  struct stat st;
  const bool is_dir = ::stat(mapped.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return is_dir || matches(options.cgi_pattern, mapped.path);
}

namespace {

// What a remembered verdict was asked with: the parts, each followed by a
// NUL. Compared in place, so that a request answered from it allocates nothing.
bool asked_the_same(const std::string &kept, std::initializer_list<nev_slice> parts) {
  size_t at = 0;
  for (const nev_slice &part : parts) {
    if (kept.size() - at < part.len + 1 || std::memcmp(kept.data() + at, part.p, part.len) != 0 ||
        kept[at + part.len] != '\0')
      return false;
    at += part.len + 1;
  }
  return at == kept.size();
}

void remember_asked(std::string &kept, std::initializer_list<nev_slice> parts) {
  kept.clear();
  for (const nev_slice &part : parts) kept.append(part.p, part.len).append(1, '\0');
}

nev_slice text_or_empty(const char *text) { return text != nullptr ? cstr(text) : nev_slice{"", 0}; }

bool same_identity(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Where the opened file lies once links are followed, when it may be served
// (nev_http_servable_opened): judged on the descriptor itself, so a link
// swapped between the open and the judgement cannot pass one file and send
// another. A descriptor taken back from the reuse slot is the one judged
// before, with the same identity (no rename or link since changed its
// status-change time): its verdict stands without a look. A file that could
// not be opened is judged by its path, as nothing of it is sent.
const std::string &servable_target(nev_http_proto_data *pd, const opened_file &file, const std::string &target,
                                   const nev_http_mapped &mapped, const nev_serve_options &o, bool is_cgi,
                                   std::string &scratch) {
  if (file.fd.get() < 0) return scratch = nev_http_servable_target(target, mapped.root(), o, is_cgi);
  if (pd == nullptr) return scratch = nev_http_servable_opened(file.fd.get(), file.st, mapped.root(), o, is_cgi);
  // What the answer depends on besides the file.
  const nev_slice root = mapped.root_length > 0 ? nev_slice{mapped.path.data(), mapped.root_length} : cstr("/");
  const std::initializer_list<nev_slice> asked = {
      nev_slice{target.data(), target.size()}, root, cstr(is_cgi ? "cgi" : ""),
      text_or_empty(o.dir_password_file),     text_or_empty(o.hidden_pattern),     text_or_empty(o.global_auth_file),
      text_or_empty(o.cgi_pattern)};
  if (file.reused && pd->resolved_known && same_identity(pd->resolved_identity, file.st) &&
      asked_the_same(pd->resolved_for, asked))
    return pd->resolved_target;
  pd->resolved_target = nev_http_servable_opened(file.fd.get(), file.st, mapped.root(), o, is_cgi);
  remember_asked(pd->resolved_for, asked);
  pd->resolved_identity = file.st;
  pd->resolved_known = true;
  return pd->resolved_target;
}

}  // namespace

void nev_http_serve_mapped(nev_connection *c, const nev_http_mapped &mapped, const nev_http_view *view,
                           const nev_serve_options &o) {
  nev_http_proto_data *pd = nev_http_proto_data_get(c);
  opened_file file = open_for_sending(c, pd, mapped.path.c_str());
  struct stat st = file.st;
  const bool exists = file.exists;
  const bool is_dir = exists && S_ISDIR(st.st_mode);
  std::string index;
  if (is_dir) nev_http_find_index(mapped.path, o.index_files, index, &st);
  // A directory without an index stays open: its listing is read from it.
  if (!index.empty()) {
    file = open_for_sending(c, pd, index.c_str());
    if (file.fd.get() >= 0) st = file.st;
  }
  const std::string &target = index.empty() ? mapped.path : index;
  // Hidden names are checked on every component before anything else picks
  // the file up, so no later step (CGI included) ever sees them.
  const bool is_cgi = matches(o.cgi_pattern, target);
  // What was opened must be servable itself (inside the root, no hidden
  // name, no program's source), and it alone is sent, listed or run.
  std::string scratch;
  const std::string &resolved = exists ? servable_target(pd, file, target, mapped, o, is_cgi, scratch) : scratch;
  const bool hidden = nev_http_path_is_hidden(mapped, o) || (exists && resolved.empty());
  NEV_LOG(4, ("%p %.*s [%s] exists=%d is_dir=%d is_dav=%d is_cgi=%d index=%s", static_cast<void *>(c),
              int(view->uri.len), view->uri.p, mapped.path.c_str(), exists, is_dir, 0, is_cgi, index.c_str()));

  if (hidden) {
    nev_http_send_error(c, 404, nullptr, o.extra_headers);
    return;
  }
  if (is_dir && (view->uri.len == 0 || view->uri.p[view->uri.len - 1] != '/')) {
    redirect_to_directory(c, view, o);
    return;
  }
  if (mapped.path_info.len && !is_cgi) {
    // Nothing lies below a file: the resource does not exist.
    nev_http_send_error(c, 404, nullptr, o.extra_headers);
    return;
  }
  if (!authorized(c, pd, view, mapped.path, is_dir, resolved, is_dir && index.empty(), o)) return;
  if (is_cgi) {
    // Programs are run, never sent as their source text.
    if (exists) {
      nev_cgi_run(c, resolved.c_str(), mapped.path_info, view, o);
    } else {
      nev_http_send_error(c, 404, nullptr, o.extra_headers);
    }
    return;
  }
  if (!nev_http_is_known_method(view->method)) {
    nev_http_send_error(c, 501, nullptr, o.extra_headers);
    return;
  }
  if (!is_served_method(view->method)) {
    refuse_method(c, o);
    return;
  }
  if (!exists) {
    nev_http_send_error(c, 404, nullptr, o.extra_headers);
    return;
  }
  if (nev_slice_cmp_cstr(view->method, "OPTIONS") == 0) {
    nev_http_send_options(c, o);
    return;
  }
  if (is_dir && index.empty()) {
    if (std::strcmp(o.enable_directory_listing, "yes") == 0) {
      nev_http_send_listing(c, file.fd.get(), resolved, mapped.root(), view, o);
    } else {
      nev_http_send_error(c, 403, nullptr, o.extra_headers);
    }
    return;
  }
  if (nev_http_is_not_modified(view, st)) {
    send_not_modified(c, o);
    // A client revalidating its copy asks again soon: keep the file ready.
    park_file(pd, file, true);
    return;
  }
  if (matches(o.ssi_pattern, target)) {
    nev_ssi_serve(c, view, target.c_str(), file.fd.get(), o);
    return;
  }
  nev_slice mime, encoding;
  if (!nev_mime_type_of(nev_slice{target.data(), target.size()}, &mime, &encoding, o)) mime = cstr("text/plain");
  NEV_LOG(4, ("%p [%s] %.*s %.*s", static_cast<void *>(c), target.c_str(), int(mime.len), mime.p, int(encoding.len),
              encoding.p));
  send_opened_file(c, view, file, mime, encoding, cstr(o.extra_headers));
}

void nev_http_serve_file(nev_connection *conn, const nev_http_view *view, const char *path, nev_slice mime,
                         nev_slice extra_headers) {
  nev_http_send_file(conn, view, path, mime, nev_slice{nullptr, 0}, extra_headers);
}

void nev_http_send_file(nev_connection *c, const nev_http_view *view, const char *path, nev_slice mime,
                        nev_slice encoding, nev_slice extra_headers) {
  NEV_LOG(4, ("%p [%s] %.*s %.*s", static_cast<void *>(c), path, int(mime.len), mime.p, int(encoding.len), encoding.p));
  opened_file file = open_for_sending(c, nev_http_proto_data_get(c), path);
  send_opened_file(c, view, file, mime, encoding, extra_headers);
}

namespace {

// A formatted HTTP date with the time it stands for: replies within one
// second share the Date text, and replies of one file its Last-Modified.
struct date_cache {
  time_t time = -1;
  char text[64] = "";
};
thread_local date_cache current_date;
thread_local date_cache last_modified;

const char *date_text(time_t t, date_cache &cache) {
  if (cache.time != t) {
    nev_http_format_date(cache.text, sizeof cache.text, t);
    cache.time = t;
  }
  return cache.text;
}

// A reply put together in one block from malloc, which the send buffer then
// takes over as it is: head and small body are copied once, and a request
// costs one allocation for its reply, not two.
class reply_block {
 public:
  explicit reply_block(size_t capacity) : data_(static_cast<char *>(malloc(capacity))), size_(capacity) {
    if (data_ == nullptr) size_ = 0;
  }
  ~reply_block() { free(data_); }
  reply_block(const reply_block &) = delete;
  reply_block &operator=(const reply_block &) = delete;

  reply_block &append(const char *bytes, size_t count) {
    if (count > size_ - len_ && !grow(count)) return *this;
    if (count > 0) memcpy(data_ + len_, bytes, count);
    len_ += count;
    return *this;
  }
  reply_block &append(const char *text) { return append(text, strlen(text)); }
  reply_block &append_number(long long value) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    return append(digits, size_t(end.ptr - digits));
  }
  // Queues the reply; out of memory, the connection closes rather than send
  // a reply with a piece missing.
  void enqueue(nev_connection *c) {
    if (failed_ || data_ == nullptr) {
      c->flags |= NEV_CONN_CLOSE_NOW;
      return;
    }
    nev_enqueue_owned(c, data_, len_);
    data_ = nullptr;
    size_ = len_ = 0;
  }

 private:
  bool grow(size_t count) {
    if (failed_) return false;
    const size_t wanted = std::max(len_ + count, size_ * 2);
    char *grown = static_cast<char *>(realloc(data_, wanted));
    if (grown == nullptr) {
      failed_ = true;
      return false;
    }
    data_ = grown;
    size_ = wanted;
    return true;
  }

  char *data_;
  size_t size_;
  size_t len_ = 0;
  bool failed_ = false;
};

// A file whose status changed at least this long before it was read cannot
// have changed since without a newer status-change time: the kernel stamps a
// change with the (coarse) time it happens, which lags real time by a clock
// tick at most.
constexpr time_t kSettledSeconds = 2;

bool settled(const struct stat &st, const struct timespec &read_at) {
  return st.st_ctim.tv_sec + kSettledSeconds <= read_at.tv_sec;
}

// A small file's whole body is appended to its head and both are queued at
// once. The body comes from the bytes kept in the reuse slot when that slot
// still stands for the file (the stat of take_parked proved it) and they were
// read less than kTrustedWithoutLookNs ago, else from one pread now. The
// bytes are kept for the next request only when the file was settled: a
// change after the read then shows in the status-change time and drops them.
// Returns false when the caller must send the body as a transfer (large
// file, or one whose size no longer matches its status).
bool send_small_body(nev_connection *c, nev_http_proto_data *pd, opened_file &file, reply_block &head,
                     const nev_http_range &range, const struct timespec &now) {
  const struct stat &st = file.st;
  if (st.st_size > static_cast<off_t>(NEV_HTTP_KEPT_BODY_MAX)) return false;
  nev_http_reuse_slot &slot = pd->reuse;
  const bool kept = file.reused && slot.has_body && slot.body.size() == size_t(st.st_size) &&
                    still_trusted(slot.body_read_at, file.asked_at);
  std::string fresh;
  if (!kept) {
    fresh.resize(size_t(st.st_size));
    ssize_t got;
    do {
      got = pread(file.fd.get(), fresh.data(), fresh.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got != st.st_size) return false;
  }
  const std::string &body = kept ? slot.body : fresh;
  head.append(body.data() + range.first, size_t(range.length));
  head.enqueue(c);
  if (kept) {
    park_file(pd, file, true);
    return true;
  }
  park_file(pd, file, false);
  if (slot.fd >= 0 && settled(st, now)) {
    slot.body = std::move(fresh);
    slot.has_body = true;
    slot.body_read_at = file.asked_at;
  }
  return true;
}

void send_opened_file(nev_connection *c, const nev_http_view *view, opened_file &file, nev_slice mime,
                      nev_slice encoding, nev_slice extra_headers) {
  // Up to a NUL, as a C text would be.
  const nev_slice extra{extra_headers.p, extra_headers.p != nullptr ? strnlen(extra_headers.p, extra_headers.len) : 0};
  if (file.fd.get() < 0 || !S_ISREG(file.st.st_mode)) {
    const int status = file.fd.get() < 0 ? status_of_errno(file.open_error ? file.open_error : ENOENT) : 403;
    const std::string extra_text(extra.p != nullptr ? extra.p : "", extra.len);
    nev_http_send_error(c, status, "Open failed", extra_text.empty() ? nullptr : extra_text.c_str());
    return;
  }
  const struct stat &st = file.st;
  nev_http_proto_data *pd = state_of(c);
  if (!pd) {
    c->flags |= NEV_CONN_CLOSE_NOW;
    return;
  }
  const nev_http_range range = nev_http_select_range(nev_http_range_asked(view, st), st.st_size);
  const bool keep_alive = pd->keep_alive;

  char etag[64];
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const char *date = date_text(now.tv_sec, current_date);
  const char *modified = date_text(st.st_mtime, last_modified);
  nev_http_etag(etag, sizeof etag, st);
  char range_line[128] = "";
  if (range.status == 416) {
    std::snprintf(range_line, sizeof range_line, "Content-Range: bytes */%lld\r\n", static_cast<long long>(st.st_size));
  } else if (range.status == 206) {
    std::snprintf(range_line, sizeof range_line, "Content-Range: bytes %lld-%lld/%lld\r\n",
                  static_cast<long long>(range.first), static_cast<long long>(range.first + range.length - 1),
                  static_cast<long long>(st.st_size));
  }
  // Room for a small body too, which may be sent in the same piece.
  reply_block reply(320 + extra.len + mime.len + encoding.len +
                    (st.st_size <= static_cast<off_t>(NEV_HTTP_KEPT_BODY_MAX) ? size_t(st.st_size) : 0));
  // Put together piece by piece: this runs for every file reply, and a
  // format string would be parsed anew each time.
  reply.append("HTTP/1.1 ");
  reply.append_number(range.status);
  reply.append(" ").append(nev_http_status_text(range.status)).append("\r\n");
  if (extra.len > 0) reply.append(extra.p, extra.len).append("\r\n");
  reply.append("Date: ").append(date).append("\r\nLast-Modified: ").append(modified);
  reply.append("\r\nAccept-Ranges: bytes\r\nContent-Type: ");
  if (mime.p != nullptr) reply.append(mime.p, strnlen(mime.p, mime.len));
  reply.append("\r\nConnection: ").append(keep_alive ? "keep-alive" : "close").append("\r\nContent-Length: ");
  reply.append_number(range.length);
  reply.append("\r\n").append(range_line).append("Etag: ").append(etag).append("\r\n");
  if (encoding.len) reply.append("Content-Encoding: ").append(encoding.p, encoding.len).append("\r\n");
  reply.append("\r\n");

  const bool no_body = pd->head_method || range.length == 0;
  if (no_body) {
    reply.enqueue(c);
    if (!keep_alive) c->flags |= NEV_CONN_CLOSE_AFTER_SEND;
    park_file(pd, file, true);
    return;
  }
  abandon_transfer(c, pd);
  if (send_small_body(c, pd, file, reply, range, now)) {
    if (!keep_alive) c->flags |= NEV_CONN_CLOSE_AFTER_SEND;
    return;
  }
  reply.enqueue(c);
  remember_file(pd, file);
  pd->file.reusable = 1;
  pd->file.fd = file.fd.release();
  pd->file.offset = range.first;
  pd->file.length = range.length;
  pd->file.done = 0;
  pd->file.keep_alive = keep_alive ? 1 : 0;
  pd->file.kind = 1;
  nev_http_transfer_step(c);
}

}  // namespace

namespace {

// Plain TCP connections hand file pages to the socket with sendfile; TLS
// needs the bytes in the send buffer, and so does the traffic trace.
bool can_send_directly(const nev_connection *c) {
  return !(c->flags & (NEV_CONN_TLS | NEV_CONN_UDP)) && c->sock != NEV_INVALID_SOCKET &&
         !(c->manager && c->manager->hexdump_path);
}

// What a direct transfer copies into the send buffer: the whole rest when it
// fits, else a piece that ends on a page boundary, so sendfile always goes on
// from one; the socket then takes whole page-cache pages instead of every page
// cut in two, which halves the fragments per packet.
size_t direct_piece(int64_t offset, size_t room, size_t left) {
  constexpr size_t kPage = 4096;
  if (left <= room) return left;
  const size_t start_in_page = size_t(offset) % kPage;
  const size_t aligned = (start_in_page + room) / kPage * kPage;
  return aligned > start_in_page ? aligned - start_in_page : kPage - start_in_page;
}

enum class step_result { progressed, blocked, failed };

// Sends file bytes straight to the socket while it takes them. Runs only with
// an empty send buffer (so nothing queued before can be overtaken) and under
// its mutex (so nothing queued meanwhile can slip in between).
step_result send_directly(nev_connection *c, nev_http_file_state &file) {
  while (file.done < file.length) {
    off_t offset = file.offset;
    const ssize_t n = sendfile(c->sock, file.fd, &offset, size_t(file.length - file.done));
    if (n > 0) {
      file.offset += n;
      file.done += n;
      c->bytes_sent += uint64_t(n);
      c->last_io_time = nev_now_seconds();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return step_result::blocked;
    return step_result::failed;  // 0: the file ended early; < 0: the socket failed
  }
  return step_result::progressed;
}

}  // namespace

int nev_http_transfer_step(nev_connection *c) {
  nev_http_proto_data *pd = nev_http_proto_data_get(c);
  if (!pd || pd->file.kind != 1) return 0;
  nev_http_file_state &file = pd->file;
  const bool direct = can_send_directly(c);
  ssize_t got = 1;
  bool failed = false;
  {
    nev_mutex_guard guard(c->send_buf.mutex);
    step_result direct_result = step_result::blocked;
    if (direct && c->send_buf.len == 0) {
      direct_result = send_directly(c, file);
      failed = direct_result == step_result::failed;
    }
    const size_t queued = c->send_buf.len;
    const size_t left = size_t(file.length - file.done);
    // A directly sent file queues a small piece only when the socket is full:
    // the engine then waits for the socket to drain and reports it, and the
    // next step goes on directly.
    const size_t target = direct ? kDirectWaker : kFillTarget;
    // A large body behind the head it has just been queued with: the head
    // leaves alone and the body follows with sendfile, corked together so
    // the head does not travel as a segment of its own.
    const bool head_first = direct && file.done == 0 && queued > 0 && left > target - std::min(queued, target);
    if (head_first && !file.corked) set_cork(c, file, true);
    if (!failed && !head_first && left > 0 && queued < kRefillBelow && queued < target) {
      const size_t want = direct ? direct_piece(file.offset, target - queued, left) : std::min(target - queued, left);
      if (nev_buffer_append(&c->send_buf, nullptr, want) != want) return 0;  // no memory now; next event retries
      char *place = c->send_buf.data + queued;
      do {
        got = pread(file.fd, place, want, file.offset);
      } while (got < 0 && errno == EINTR);
      c->send_buf.len = queued + (got > 0 ? size_t(got) : 0);
      if (got > 0) {
        file.offset += got;
        file.done += got;
      }
    }
  }
  if (failed || got <= 0) {
    // The file shrank (or cannot be read, or the peer went away) under the
    // reply: the promised length can no longer be kept, so the connection
    // ends instead of hanging.
    NEV_LOG(3, ("%p file transfer ended after %lld of %lld bytes, closing", static_cast<void *>(c),
                static_cast<long long>(file.done), static_cast<long long>(file.length)));
    if (file.corked) set_cork(c, file, false);
    end_transfer(pd, false);
    c->flags |= NEV_CONN_CLOSE_NOW;
    return 0;
  }
  nev_connection_wake(c);
  NEV_LOG(4, ("%p sent (total %lld)", static_cast<void *>(c), static_cast<long long>(file.done)));
  if (file.done < file.length) return 0;
  NEV_LOG(4,
          ("%p done, %lld bytes, ka %d", static_cast<void *>(c), static_cast<long long>(file.done), file.keep_alive));
  if (!file.keep_alive) c->flags |= NEV_CONN_CLOSE_AFTER_SEND;
  if (file.corked) set_cork(c, file, false);
  end_transfer(pd, true);
  return 1;
}

double nev_http_let_go_of_kept_file(nev_connection *c, int64_t now) {
  nev_http_proto_data *pd = nev_http_proto_data_get(c);
  if (pd == nullptr || (pd->reuse.fd < 0 && !pd->reuse.has_body)) return NEV_POLL_NOTHING_DUE;
  nev_http_reuse_slot &slot = pd->reuse;
  // 0: a drain is under way on another thread; the idle bound still holds.
  const uint64_t generation = nev_watch_generation();
  const bool stale = slot.verified != 0 && generation != 0 && generation != slot.verified;
  const double idle_due = nev_idle_deadline(c, kKeptWhileIdleSeconds);
  if (!stale && double(now) < idle_due) return idle_due;
  let_go(slot);
  return NEV_POLL_NOTHING_DUE;
}

namespace {

struct dir_closer {
  void operator()(DIR *d) const { closedir(d); }
};

// Whether a request for the entry `name` of the listed directory (dir: its
// path with no link on it; real_root: the root's) would be answered with what
// it names: the entry is judged where it leads, as a request judges what it
// opened, and a link that leads out of the directory must pass the Digest
// check of where it leads with the listing's credentials. st gets the status
// shown. The entry is opened as a place only (O_PATH): no device or FIFO a
// link leads to is opened for reading.
bool listable(nev_connection *c, int dir_fd, const char *name, const std::string &dir, const std::string &real_root,
              const nev_http_view *view, const nev_serve_options &o, struct stat &st) {
  const std::string entry = dir + "/" + name;
  if (nev_http_is_hidden(nev_slice{entry.data(), entry.size()}, o, 1)) return false;
  nev_unique_fd fd(openat(dir_fd, name, O_PATH | O_CLOEXEC));
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return false;
  const std::string real =
      nev_http_servable_real(nev_http_opened_path(fd.get()), real_root, st, o, matches(o.cgi_pattern, entry));
  if (real.empty()) return false;
  if (real == entry) return true;  // the listed directory's own, which the listing passed
  bool guarded = false;
  return passes_digest(c, nev_http_proto_data_get(c), view, real, S_ISDIR(st.st_mode) ? NEV_AUTH_DIRECTORY : 0, o,
                       &guarded);
}

void scan_directory(nev_connection *c, int dir_fd, const std::string &dir, const std::string &root,
                    const nev_http_view *view, const nev_serve_options &options) {
  const int own = dir_fd >= 0 ? fcntl(dir_fd, F_DUPFD_CLOEXEC, 0) : -1;
  std::unique_ptr<DIR, dir_closer> d(own >= 0 ? fdopendir(own) : nullptr);
  if (!d) {
    if (own >= 0) ::close(own);
    NEV_LOG(4, ("%p opendir(%s) -> %d", static_cast<void *>(c), dir.c_str(), errno));
    return;
  }
  // The descriptor's position is shared with the duplicate: from the start.
  rewinddir(d.get());
  const std::string real_root = nev_http_real_path(root);
  while (const dirent *e = readdir(d.get())) {
    struct stat st;
    if (!real_root.empty() && listable(c, dirfd(d.get()), e->d_name, dir, real_root, view, options, st))
      list_entry(c, e->d_name, st);
  }
}

}  // namespace

void nev_http_send_listing(nev_connection *c, int dir_fd, const std::string &dir, const std::string &root,
                           const nev_http_view *view, const nev_serve_options &options) {
  nev_http_status_line(c, 200, options.extra_headers);
  // The listing ends the connection; saying so lets the client know it
  // cannot send its next request on it.
  nev_enqueue_format(c, "%s: %s\r\n%s: %s\r\nConnection: close\r\n\r\n", "Transfer-Encoding", "chunked",
                     "Content-Type", "text/html; charset=utf-8");
  c->flags |= NEV_CONN_CLOSE_AFTER_SEND;
  const nev_http_proto_data *pd = nev_http_proto_data_get(c);
  if (pd && pd->head_method) return;
  std::string uri;
  nev_html_escape_append(uri, view->uri);
  std::string head = "<html><head><title>Index of " + uri + "</title>" + kSortScriptHead + kSortScriptTail +
                     "<style>th,td {text-align: left; padding-right: 1em; font-family: monospace; }</style></head>\n"
                     "<body><h1>Index of " +
                     uri +
                     "</h1>\n<table cellpadding=0><thead><tr><th><a href=# rel=0>Name</a></th><th><a href=# "
                     "rel=1>Modified</a></th><th><a href=# rel=2>Size</a></th></tr><tr><td colspan=3><hr></td></tr>\n"
                     "</thead>\n<tbody id=tb>";
  nev_http_send_chunk(c, head.data(), head.size());
  scan_directory(c, dir_fd, dir, root, view, options);
  nev_http_printf_chunk(c, "</tbody><tr><td colspan=3><hr></td></tr>\n</table>\n<address>%s</address>\n</body></html>",
                        NEV_VERSION_TEXT);
  nev_http_send_chunk(c, "", 0);
}

// The connection stays open: pipelined requests behind it are served.
void nev_http_send_options(nev_connection *c, const nev_serve_options &options) {
  nev_http_status_line(c, 200, options.extra_headers);
  nev_enqueue_format(c, "Allow: %s\r\nContent-Length: 0\r\n\r\n", NEV_STATIC_ALLOW);
}
