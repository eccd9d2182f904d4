// Server-side include processing.
#include "nev_ssi.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "nev_codec.h"
#include "nev_io.h"
#include "nev_digest.h"
#include "nev_file.h"
#include "nev_log.h"
#include "nev_str.h"

namespace {

constexpr size_t TEXT_PIECE = 512;
// Bytes of an included file read and queued at once.
constexpr size_t COPY_PIECE = 16 * 1024;
// How long one wait for the client to take more of the page lasts before
// the page looks again whether it must stop.
constexpr int DRAIN_WAIT_MS = 1000;
constexpr const char *DIRECTIVE_OPENER = "<!--#";
constexpr size_t OPENER_LENGTH = 5;

using file_owner = std::unique_ptr<FILE, int (*)(FILE *)>;

// The file a descriptor (opened as a place, O_PATH) stands for, opened for
// reading: through its descriptor, so no path is resolved again.
file_owner reopen(int place) {
  char name[32];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", place);
  return file_owner(std::fopen(name, "rbe"), std::fclose);
}

// One page being produced.
struct ssi_page {
  nev_connection *conn;
  const nev_http_view *request;
  const nev_serve_options &options;
  std::string root;  // the document root, symbolic links resolved
  int includes = 0;
  // Set once the client is gone, takes the page too slowly, or the server
  // stops: nothing more is produced.
  bool stopped = false;
  // The minimum reply rate's window (nev_http_limits) while the page waits
  // for its client: when it began (steady seconds; 0: not waiting) and the
  // connection's bytes_sent then.
  double window_at = 0;
  uint64_t window_sent = 0;
};

bool told_to_stop(const nev_connection *c) {
  return (c->flags & NEV_CONN_CLOSE_NOW) || __atomic_load_n(&c->close_requested, __ATOMIC_ACQUIRE) ||
         (c->manager && __atomic_load_n(&c->manager->stop_flag, __ATOMIC_ACQUIRE));
}

// False once a window of the minimum reply rate has passed with less taken.
bool taking_fast_enough(ssi_page &page, const nev_http_limits &limits) {
  if (limits.min_reply_rate == 0 || limits.reply_rate_window <= 0) return true;
  const double now = nev_now();
  if (page.window_at == 0 || now < page.window_at + limits.reply_rate_window) {
    if (page.window_at == 0) {
      page.window_at = now;
      page.window_sent = page.conn->bytes_sent;
    }
    return true;
  }
  const uint64_t taken = page.conn->bytes_sent - page.window_sent;
  if (double(taken) < double(limits.min_reply_rate) * limits.reply_rate_window) return false;
  page.window_at = now;
  page.window_sent = page.conn->bytes_sent;
  return true;
}

// The page is produced no faster than its client takes it: past the send
// backlog bound (as for a file or a program's output) this thread, the
// connection's own, writes and waits until the client has taken enough.
// Returns false, the page stopped, once the client is gone or too slow.
bool drain_backlog(ssi_page &page) {
  nev_connection *c = page.conn;
  const nev_http_limits limits = nev_http_limits_of(c);
  while (!page.stopped && nev_http_output_backlogged(c)) {
    const uint64_t sent_before = c->bytes_sent;
    nev_write_now(c);
    if (told_to_stop(c) || !taking_fast_enough(page, limits)) {
      NEV_LOG(3, ("%p server-side include stopped: its client is gone or takes it too slowly", static_cast<void *>(c)));
      page.stopped = true;
      break;
    }
    if (c->bytes_sent != sent_before) continue;
    pollfd writable{c->sock, POLLOUT, 0};
    if (poll(&writable, 1, DRAIN_WAIT_MS) > 0 && (writable.revents & (POLLERR | POLLHUP))) {
      c->flags |= NEV_CONN_CLOSE_NOW;
      page.stopped = true;
    }
  }
  page.window_at = 0;
  return !page.stopped;
}

void send_bytes(ssi_page &page, const char *bytes, size_t length) {
  if (page.stopped || length == 0) return;
  nev_enqueue(page.conn, bytes, length);
  drain_backlog(page);
}

void send_text(ssi_page &page, const std::string &text) { send_bytes(page, text.data(), text.size()); }

void process(ssi_page &page, const std::string &path, FILE *file, int level);

}  // namespace

std::string nev_ssi_include_path(const std::string &current, const std::string &arguments, const char *document_root) {
  size_t at = arguments.find_first_not_of(" \t\r\n");
  if (at == std::string::npos) return std::string();
  std::string rest = arguments.substr(at);
  auto quoted = [&rest](size_t from, std::string &out) {
    if (from >= rest.size() || rest[from] != '"') return false;
    const size_t close = rest.find('"', from + 1);
    if (close == std::string::npos) return false;
    out = rest.substr(from + 1, close - from - 1);
    return true;
  };
  std::string name;
  const size_t slash = current.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : current.substr(0, slash + 1);
  if (rest.compare(0, 8, "virtual=") == 0 && quoted(8, name)) return std::string(document_root) + "/" + name;
  if (rest.compare(0, 8, "abspath=") == 0 && quoted(8, name)) return name;
  if (rest.compare(0, 5, "file=") == 0 && quoted(5, name)) return directory + name;
  if (quoted(0, name)) return directory + name;
  return std::string();
}

namespace {

// The included name as the page writes it: errors show that, never where
// the server keeps its files.
std::string written_name(const std::string &arguments) {
  const size_t open = arguments.find('"');
  const size_t close = open == std::string::npos ? open : arguments.find('"', open + 1);
  return close == std::string::npos ? arguments : arguments.substr(open + 1, close - open - 1);
}

// A page's path as the client knows it: behind the document root.
std::string shown_path(const ssi_page &page, const std::string &path) {
  const std::string root = page.options.document_root;
  return path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path.substr(path.rfind('/') + 1);
}

// A file of a folder its password file guards is shown only to a request
// whose credentials that file takes, as a request for it would need.
bool readable_by_request(const ssi_page &page, const std::string &resolved) {
  return nev_http_is_authorized(page.request, nev_slice{resolved.data(), resolved.size()}, page.options.auth_domain,
                                page.options.dir_password_file, NEV_AUTH_ALLOW_MISSING) != 0;
}

void copy_file(ssi_page &page, FILE *file) {
  char piece[COPY_PIECE];
  size_t n;
  while (!page.stopped && (n = std::fread(piece, 1, sizeof piece, file)) > 0) send_bytes(page, piece, n);
}

void include(ssi_page &page, const std::string &current, const std::string &arguments, int level) {
  const std::string path = nev_ssi_include_path(current, arguments, page.options.document_root);
  if (path.empty() || path.size() > NEV_SSI_MAX_PATH) {
    send_text(page, "Bad SSI #include: [" + arguments + "]");
    return;
  }
  if (++page.includes > NEV_SSI_MAX_INCLUDES) {
    send_text(page, "SSI #include level is too deep (" + shown_path(page, path) + ")");
    return;
  }
  // What a request may not fetch, an include may not show either: a file
  // outside the root once links are followed, hidden names, password files
  // and the source of CGI programs are answered as files that are not there.
  // The file found is judged, and that very file read, whatever its path
  // names by then: it is taken as a place first (no device or FIFO is
  // opened for reading), then read through that descriptor.
  const nev_unique_fd place(nev_file_open(path.c_str(), O_PATH, 0));
  struct stat st;
  const std::string resolved = place.get() >= 0 && fstat(place.get(), &st) == 0 && S_ISREG(st.st_mode)
                                   ? nev_http_servable_opened(place.get(), st, page.root, page.options, false)
                                   : std::string();
  // One answer for all of them: the page's reader learns nothing of what
  // lies outside what is served.
  const file_owner file =
      resolved.empty() || !readable_by_request(page, resolved) ? file_owner(nullptr, std::fclose) : reopen(place.get());
  if (!file) {
    send_text(page, "SSI include error: " + written_name(arguments) + ": not served");
    return;
  }
  const char *pattern = page.options.ssi_pattern;
  if (pattern != nullptr && *pattern != '\0' &&
      nev_match_prefix_slice(nev_slice_from_cstr(pattern), nev_slice{path.data(), path.size()}) > 0) {
    process(page, path, file.get(), level + 1);
  } else {
    copy_file(page, file.get());
  }
}

void call(ssi_page &page, const std::string &path, const std::string &argument) {
  std::string text = argument;
  nev_dispatch_event(page.conn, page.conn->user_handler, NEV_EVENT_SSI_CALL, text.data());
  nev_ssi_call_ctx ctx{page.request, nev_slice{path.data(), path.size()}, nev_slice{argument.data(), argument.size()}};
  nev_dispatch_event(page.conn, page.conn->user_handler, NEV_EVENT_SSI_CALL_CTX, &ctx);
}

void run_directive(ssi_page &page, const std::string &path, const std::string &tag, int level) {
  const nev_ssi_directive directive = nev_ssi_parse_directive(tag);
  if (directive.kind == nev_ssi_directive::include) {
    include(page, path, directive.arguments, level);
  } else if (directive.kind == nev_ssi_directive::call) {
    call(page, path, directive.arguments);
  }
}

void process(ssi_page &page, const std::string &path, FILE *file, int level) {
  if (level > NEV_SSI_MAX_DEPTH) {
    send_text(page, "SSI #include level is too deep (" + path + ")");
    return;
  }
  nev_ssi_scan(
      file, [&page](const std::string &text) { send_text(page, text); },
      [&](const std::string &tag) { run_directive(page, path, tag, level); },
      [&page, &path] { send_text(page, shown_path(page, path) + ": SSI tag is too large"); }, [&page] { return page.stopped; });
}

}  // namespace

nev_ssi_directive nev_ssi_parse_directive(std::string tag) {
  tag.resize(tag.size() - 2);  // "--"
  while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t' || tag.back() == '\r' || tag.back() == '\n'))
    tag.pop_back();
  const std::string body = tag.substr(OPENER_LENGTH);
  if (body.compare(0, 7, "include") == 0 && body.size() > 7) return {nev_ssi_directive::include, body.substr(8)};
  if (body.compare(0, 4, "call") == 0 && body.size() > 4) return {nev_ssi_directive::call, body.substr(5)};
  // Anything else (echo, config, ...) is not ours: dropped.
  return {nev_ssi_directive::other, std::string()};
}

void nev_ssi_scan(FILE *file, const std::function<void(const std::string &)> &on_text,
                  const std::function<void(const std::string &)> &on_directive,
                  const std::function<void()> &on_too_large, const std::function<bool()> &stopped) {
  std::string text, tag;
  bool in_tag = false;
  int c;
  size_t read = 0;
  while ((c = std::fgetc(file)) != EOF) {
    if (stopped && ++read % TEXT_PIECE == 0 && stopped()) return;
    if (!in_tag) {
      if (c == '<') {
        on_text(text);
        text.clear();
        tag.assign(1, char(c));
        in_tag = true;
        continue;
      }
      text += char(c);
      if (text.size() >= TEXT_PIECE) {
        on_text(text);
        text.clear();
      }
      continue;
    }
    tag += char(c);
    if (tag.size() <= OPENER_LENGTH && tag.compare(0, tag.size(), DIRECTIVE_OPENER, tag.size()) != 0) {
      // Not a directive after all: plain text (a new "<" may start one).
      in_tag = false;
      if (c == '<') {
        tag.pop_back();
        on_text(tag);
        tag.assign(1, '<');
        in_tag = true;
        continue;
      }
      text = tag;
      continue;
    }
    if (c == '>' && tag.size() >= OPENER_LENGTH + 3 && tag.compare(tag.size() - 3, 2, "--") == 0) {
      tag.pop_back();
      on_directive(tag);
      in_tag = false;
      continue;
    }
    if (tag.size() >= NEV_SSI_MAX_TAG) {
      on_too_large();
      in_tag = false;
    }
  }
  // A file that ends inside a directive shows what there was of it.
  if (in_tag) text += tag;
  on_text(text);
}

void nev_ssi_serve(nev_connection *conn, const nev_http_view *request, const char *path, int page_fd,
                   const nev_serve_options &options) {
  NEV_LOG(4, ("%p %s", static_cast<void *>(conn), path));
  const int own = page_fd >= 0 ? fcntl(page_fd, F_DUPFD_CLOEXEC, 0) : -1;
  file_owner file(own >= 0 ? fdopen(own, "rb") : nullptr, std::fclose);
  if (!file && own >= 0) ::close(own);
  if (file) std::rewind(file.get());  // the position is the descriptor's, shared
  if (!file) {
    nev_http_send_error(conn, 404, nullptr, options.extra_headers);
    return;
  }
  nev_slice mime, encoding;
  if (!nev_mime_type_of(nev_slice_from_cstr(path), &mime, &encoding, options)) mime = nev_slice_from_cstr("text/plain");
  nev_http_status_line(conn, 200, options.extra_headers);
  nev_enqueue_format(conn, "Content-Type: %.*s\r\nConnection: close\r\n", int(mime.len), mime.p);
  if (encoding.len > 0) nev_enqueue_format(conn, "Content-Encoding: %.*s\r\n", int(encoding.len), encoding.p);
  nev_enqueue(conn, "\r\n", 2);
  char root[PATH_MAX];
  ssi_page page{conn, request, options, realpath(options.document_root, root) ? root : options.document_root};
  if (nev_slice_cmp_cstr(request->method, "HEAD") != 0) process(page, path, file.get(), 0);
  conn->flags |= page.stopped ? NEV_CONN_CLOSE_NOW : NEV_CONN_CLOSE_AFTER_SEND;
}
