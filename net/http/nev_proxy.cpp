// The reverse proxy and the port redirect of url_rewrites.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "nev_client.h"
#include "nev_codec.h"
#include "nev_log.h"
#include "nev_socket.h"

namespace {

// How the upstream's reply body ends.
enum class body_framing { none, length, chunked, until_close };

// What the upstream connection knows of its request (its user data).
struct proxy_upstream {
  nev_connection *client = nullptr;  // NULL once the client is gone
  bool head_request = false;         // the reply has no body whatever it says
  bool client_http10 = false;        // the client reads no chunked coding
  bool answered = false;             // the client got the reply's head (or an error)
  bool finished = false;             // the client got the whole reply, or was cut off
  int timeout_s = NEV_PROXY_DEFAULT_TIMEOUT_S;
  std::string extra_headers;
  body_framing framing = body_framing::none;
  uint64_t left = 0;               // length framing: body bytes still to come
  bool chunked_to_client = false;  // the body goes on in chunks of our own
  // A chunked body is decoded in place as it arrives: the decoded bytes at
  // the front of the buffer wait for the client.
  size_t decoded = 0;
  nev_http_chunk_stream chunks;
};

// Hop-by-hop headers (RFC 9110 section 7.6.1): they describe one connection
// and never pass a proxy.
bool is_hop_by_hop(nev_slice name) {
  for (const char *hop : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
                          "TE", "Trailer", "Transfer-Encoding", "Upgrade"})
    if (nev_slice_casecmp_cstr(name, hop) == 0) return true;
  return false;
}

bool passes_proxy(const nev_http_view &view, size_t i) {
  // Also hop-by-hop: the headers a Connection header names.
  return !is_hop_by_hop(view.header_name[i]) && !nev_http_connection_lists(view, view.header_name[i]);
}

void append_header(std::string &out, nev_slice name, nev_slice value) {
  out.append(name.p, name.len);
  out += ": ";
  out.append(value.p, value.len);
  out += "\r\n";
}

proxy_upstream *state_of(nev_connection *upstream) { return static_cast<proxy_upstream *>(upstream->user_data); }

// The upstream connection owns its record, so a server that stops with a
// request still proxied (and raises no close) frees it with the connection.
void delete_state(void *st) { delete static_cast<proxy_upstream *>(st); }

// The client's reply when the upstream gave none it could forward.
void answer_error(nev_connection *upstream, proxy_upstream *st, int status, const char *why) {
  upstream->flags |= NEV_CONN_CLOSE_NOW;
  if (st->answered || st->client == nullptr) return;
  st->answered = st->finished = true;
  NEV_LOG(1, ("%p upstream %p: %s, answering %d", static_cast<void *>(st->client), static_cast<void *>(upstream), why,
              status));
  nev_http_send_error(st->client, status, nullptr, st->extra_headers.empty() ? nullptr : st->extra_headers.c_str());
}

bool has_no_body(const proxy_upstream *st, int status) {
  return st->head_request || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The head the client gets: the upstream's status and end-to-end headers,
// the framing the body gets on our side (framing_line: a Content-Length or
// Transfer-Encoding line, or nothing), and the close that ends our side.
std::string client_head(const nev_http_view &view, bool keep_length, const std::string &framing_line) {
  char line[64];
  std::snprintf(line, sizeof line, "HTTP/1.1 %d ", int(view.status_code));
  std::string head = line;
  head.append(view.status_text.p, view.status_text.len);
  head += "\r\n";
  for (size_t i = 0; view.header_name[i].len > 0; ++i) {
    if (!passes_proxy(view, i)) continue;
    if (nev_slice_casecmp_cstr(view.header_name[i], "Content-Length") == 0 && !keep_length) continue;
    append_header(head, view.header_name[i], view.header_value[i]);
  }
  head += framing_line;
  head += "Connection: close\r\n\r\n";
  return head;
}

// Decodes what has come of the body at the front of the upstream's buffer
// (from `from` on; the caller holds its mutex): *ready bytes of body stand
// at from, *complete once the body has ended. False for a malformed body.
bool body_ready(nev_buffer &buf, size_t from, proxy_upstream *st, bool at_close, size_t *ready, bool *complete) {
  const size_t arrived = buf.len - from;
  switch (st->framing) {
    case body_framing::none:
      *ready = 0;
      *complete = true;
      return true;
    case body_framing::length:
      *ready = size_t(std::min<uint64_t>(arrived, st->left));
      *complete = *ready == st->left;
      return true;
    case body_framing::chunked: {
      size_t length = arrived;
      const auto status = nev_http_dechunk_stream(buf.data + from, length, st->decoded, st->chunks);
      buf.len = from + length;
      *ready = st->decoded;
      *complete = status == nev_http_dechunk_status::done;
      return status != nev_http_dechunk_status::malformed;
    }
    case body_framing::until_close:
      *ready = arrived;
      *complete = at_close;
      return true;
  }
  return false;
}

enum class head_progress { waiting, forwarded, refused, switched };

// Sends the client the head of the reply at the front of the upstream's
// buffer once it has come, and takes it out of the buffer. A body that has
// come whole with it keeps (or gets) its Content-Length; one still coming
// is streamed: with the upstream's length, else in chunks of our own (to
// an HTTP/1.0 client: up to the close).
head_progress forward_head(nev_buffer &buf, proxy_upstream *st, bool at_close) {
  nev_http_view view;
  nev_http_framing framing;
  int head;
  for (;;) {
    head = nev_http_parse_checked(buf.data, buf.len, &view, 0, nev_http_default_limits(), &framing);
    if (head < 0) return head_progress::refused;
    if (head == 0) return at_close ? head_progress::refused : head_progress::waiting;
    // A switch of protocols nobody asked for: the request's Upgrade never
    // reaches the upstream, and the client would get no reply it can read.
    if (view.status_code == 101) return head_progress::switched;
    // An interim reply (100 Continue) is not the answer: drop it.
    if (view.status_code < 100 || view.status_code >= 200) break;
    nev_buffer_drop_front(&buf, size_t(head));
  }
  if (has_no_body(st, view.status_code)) {
    st->framing = body_framing::none;
  } else if (framing.chunked) {
    st->framing = body_framing::chunked;
  } else if (framing.content_length >= 0) {
    st->framing = body_framing::length;
    st->left = uint64_t(framing.content_length);
  } else {
    st->framing = body_framing::until_close;
  }
  size_t ready = 0;
  bool complete = false;
  if (!body_ready(buf, size_t(head), st, at_close, &ready, &complete)) return head_progress::refused;
  std::string framing_line;
  bool keep_length = st->framing == body_framing::length;
  if (st->framing == body_framing::none) {
    keep_length = view.status_code != 204;
  } else if (complete && st->framing != body_framing::length) {
    framing_line = "Content-Length: " + std::to_string(ready) + "\r\n";
  } else if (!complete && st->framing != body_framing::length && !st->client_http10) {
    st->chunked_to_client = true;
    framing_line = "Transfer-Encoding: chunked\r\n";
  }
  // The slices of view point into buf: the head is built before it goes.
  const std::string text = client_head(view, keep_length, framing_line);
  nev_buffer_drop_front(&buf, size_t(head));
  nev_enqueue(st->client, text.data(), text.size());
  return head_progress::forwarded;
}

// The reply is over: the client's connection ends once it has it all.
void finish_reply(nev_connection *upstream, proxy_upstream *st) {
  st->finished = true;
  st->client->flags |= NEV_CONN_CLOSE_AFTER_SEND;
  upstream->flags |= NEV_CONN_CLOSE_NOW;
}

// A reply the client has part of cannot be answered with an error any
// more: its connection is closed once it has what came, before the end its
// framing announces (a length or the last chunk), so the client cannot take
// it for the whole reply.
void cut_off(nev_connection *upstream, proxy_upstream *st, const char *why) {
  upstream->flags |= NEV_CONN_CLOSE_NOW;
  if (st->finished || st->client == nullptr) return;
  NEV_LOG(1, ("%p upstream %p: %s, closing", static_cast<void *>(st->client), static_cast<void *>(upstream), why));
  st->finished = true;
  st->client->flags |= NEV_CONN_CLOSE_AFTER_SEND;
}

// Passes on what the upstream sent: the head once, then the body as far as
// it has come, while the client has taken what it was given before (else
// the upstream's buffer fills up to its limit and the upstream is not read
// on, so a client that does not read holds no more than the two bounds).
// at_close: the upstream has ended its side, so a body that runs to the
// close is whole and what is left goes to the client now.
void pump(nev_connection *upstream, proxy_upstream *st, bool at_close) {
  if (st->client == nullptr || st->finished) return;
  nev_mutex_guard guard(upstream->recv_buf.mutex);
  nev_buffer &buf = upstream->recv_buf;
  if (!st->answered) {
    switch (forward_head(buf, st, at_close)) {
      case head_progress::waiting:
        return;
      case head_progress::refused:
        answer_error(upstream, st, 502, at_close ? "closed before a whole reply" : "malformed reply");
        return;
      case head_progress::switched:
        answer_error(upstream, st, 502, "switched protocols unasked");
        return;
      case head_progress::forwarded:
        st->answered = true;
        break;
    }
  }
  size_t ready = 0;
  bool complete = false;
  if (!body_ready(buf, 0, st, at_close, &ready, &complete)) {
    cut_off(upstream, st, "malformed reply body");
    return;
  }
  if (!complete && !at_close && nev_http_output_backlogged(st->client)) {
    // Held for the client, whose own minimum rate bounds the wait.
    nev_timer_set(upstream, nev_now() + st->timeout_s);
    return;
  }
  if (ready > 0) {
    if (st->chunked_to_client) {
      nev_http_send_chunk(st->client, buf.data, ready);
    } else {
      nev_enqueue(st->client, buf.data, ready);
    }
    nev_buffer_drop_front(&buf, ready);
    if (st->framing == body_framing::length) st->left -= ready;
    st->decoded = 0;
    nev_timer_set(upstream, nev_now() + st->timeout_s);
  }
  if (!complete) return;
  if (st->chunked_to_client) nev_http_send_chunk(st->client, nullptr, 0);
  finish_reply(upstream, st);
}

void unlink_client(proxy_upstream *st) {
  if (st->client == nullptr) return;
  if (nev_http_proto_data *pd = nev_http_proto_data_get(st->client)) pd->proxy_link = nullptr;
  // The reply (or the error) is queued: the client's request is over.
  st->client->flags |= NEV_CONN_CLOSE_AFTER_SEND;
  nev_connection_wake(st->client);
  st->client = nullptr;
}

void upstream_handler(nev_connection *upstream, int event, void *data, nev_unlock_fn unlock) {
  if (unlock != nullptr) unlock(upstream);
  proxy_upstream *st = state_of(upstream);
  if (st == nullptr) {
    if (event != NEV_EVENT_POLL) NEV_LOG(4, ("%p: upstream closed", static_cast<void *>(upstream)));
    return;
  }
  switch (event) {
    case NEV_EVENT_CONNECT:
      if (*static_cast<int *>(data) != 0) answer_error(upstream, st, 502, "cannot connect");
      break;
    case NEV_EVENT_RECV:
    case NEV_EVENT_POLL:
      pump(upstream, st, false);
      break;
    case NEV_EVENT_TIMER:
      if (!st->answered) answer_error(upstream, st, 504, "no reply in time");
      cut_off(upstream, st, "no more of the reply in time");
      break;
    case NEV_EVENT_CLOSE:
      // Only the upstream's own end of its side frames a body that runs to
      // the close; a reset or an error leaves it unfinished.
      pump(upstream, st, upstream->peer_closed != 0);
      if (!st->answered) answer_error(upstream, st, 502, "closed before replying");
      cut_off(upstream, st, "closed in the middle of its reply");
      unlink_client(st);
      upstream->user_data = nullptr;
      break;
    default:
      break;
  }
}

// The request line, headers and body for the upstream.
std::string upstream_request(const nev_http_view *request, nev_slice path, nev_slice host, unsigned port) {
  std::string out(request->method.p, request->method.len);
  out += ' ';
  if (path.len == 0) {
    out += '/';
  } else {
    out.append(path.p, path.len);
  }
  out += " HTTP/1.1\r\nHost: ";
  out.append(host.p, host.len);
  if (port != 0) out += ":" + std::to_string(port);
  out += "\r\n";
  for (size_t i = 0; request->header_name[i].len > 0; ++i) {
    const nev_slice name = request->header_name[i];
    if (nev_slice_casecmp_cstr(name, "Host") == 0 || nev_slice_casecmp_cstr(name, "Content-Length") == 0) continue;
    if (nev_slice_casecmp_cstr(name, "Expect") == 0 &&
        nev_slice_casecmp_cstr(request->header_value[i], "100-continue") == 0)
      continue;
    if (!passes_proxy(*request, i)) continue;
    append_header(out, name, request->header_value[i]);
  }
  // The body arrived whole (a chunked one reassembled): its length frames it.
  if (request->body.len > 0 || nev_http_find_header(request, "Content-Length") != nullptr ||
      nev_http_find_header(request, "Transfer-Encoding") != nullptr)
    out += "Content-Length: " + std::to_string(request->body.len) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out.append(request->body.p, request->body.len);
  return out;
}

// The byte at i of a path, an escape decoded; *width: the characters it takes.
int path_byte(nev_slice path, size_t i, size_t *width) {
  if (path.p[i] == '%' && i + 2 < path.len) {
    const int high = nev_hex_digit_value(path.p[i + 1]), low = nev_hex_digit_value(path.p[i + 2]);
    if (high >= 0 && low >= 0) {
      *width = 3;
      return high * 16 + low;
    }
  }
  *width = 1;
  return static_cast<unsigned char>(path.p[i]);
}

// Whether lead and next begin an overlong UTF-8 form: a longer coding of a
// shorter character, which no encoder writes, and which a lenient decoder
// reads as that character ("/" as C0 AF, "\" as C1 9C or E0 81 9C).
bool begins_overlong_form(int lead, int next) {
  if (lead == 0xC0 || lead == 0xC1) return next >= 0x80 && next <= 0xBF;
  if (lead == 0xE0) return next >= 0x80 && next <= 0x9F;
  if (lead == 0xF0) return next >= 0x80 && next <= 0x8F;
  return false;
}

// A "\", an escape that decodes to "/" or ".", or an overlong form (of
// either, raw or escaped) would let the upstream see a path other than the
// one the rule was matched against (many take a "\" for a "/").
bool has_hidden_separator(nev_slice path) {
  int previous = -1;
  for (size_t i = 0, width = 0; i < path.len; i += width) {
    const int byte = path_byte(path, i, &width);
    if (byte == '\\' || (width == 3 && (byte == '/' || byte == '.')) || begins_overlong_form(previous, byte))
      return true;
    previous = byte;
  }
  return false;
}

// "/p" covers "/p" and "/p/..." but not "/px" nor "/p@host".
bool covers_path(nev_slice key, nev_slice path) {
  if (!nev_slice_starts_with(path, key)) return false;
  return key.p[key.len - 1] == '/' || path.len == key.len || path.p[key.len] == '/';
}

// The path the upstream gets: its own base path, then the client's path
// behind the rule's prefix, then the query. It is only ever a path: the
// upstream's scheme, host and port come from the configuration alone.
std::string upstream_target(nev_slice base, nev_slice rest, nev_slice query) {
  std::string target(base.p, base.len);
  if (!target.empty() && target.back() == '/' && rest.len > 0 && rest.p[0] == '/') target.pop_back();
  if (rest.len > 0 && rest.p[0] != '/' && (target.empty() || target.back() != '/')) target += '/';
  target.append(rest.p, rest.len);
  if (target.empty()) target = "/";
  if (query.len > 0) target += "?" + std::string(query.p, query.len);
  return target;
}

// A fragment ("#...") names a part of what the client has already: it is
// never part of what a server is asked for (RFC 9110 section 4.2.4), and
// goes to no upstream.
nev_slice before_fragment(nev_slice text) {
  const void *hash = text.len > 0 ? std::memchr(text.p, '#', text.len) : nullptr;
  return hash != nullptr ? nev_slice{text.p, size_t(static_cast<const char *>(hash) - text.p)} : text;
}

// The query the upstream gets: none when the fragment began in the path.
nev_slice query_without_fragment(const nev_http_view *request) {
  if (before_fragment(request->uri).len != request->uri.len) return nev_slice{request->query.p, 0};
  return before_fragment(request->query);
}

// The proxy rule of url_rewrites that covers the request's path, once
// normalised without its fragment (into normalized, which *path points into).
bool find_proxy_rule(const nev_http_view *request, const nev_serve_options &options, std::string &normalized,
                     nev_slice *path, nev_slice *key, nev_slice *value) {
  if (options.url_rewrites == nullptr) return false;
  const nev_slice uri = before_fragment(request->uri);
  normalized.assign(uri.p != nullptr ? uri.p : "", uri.len);
  *path = nev_slice{normalized.data(), 0};
  if (!nev_normalize_uri_path(nev_slice{normalized.data(), normalized.size()}, path)) return false;
  for (const char *rest = options.url_rewrites; (rest = nev_next_list_entry(rest, key, value)) != nullptr;)
    if (key->len > 0 && nev_http_is_proxy_target(*value) && covers_path(*key, *path)) return true;
  return false;
}

}  // namespace

void nev_http_proxy_client_took(nev_connection *upstream) {
  if (proxy_upstream *st = state_of(upstream)) pump(upstream, st, false);
}

void nev_http_proxy_client_gone(nev_connection *upstream) {
  proxy_upstream *st = state_of(upstream);
  if (st == nullptr) return;
  st->client = nullptr;
  upstream->flags |= NEV_CONN_CLOSE_NOW;
}

int nev_http_proxy_rewrites(nev_connection *conn, const nev_http_view *request, const nev_serve_options &options) {
  std::string normalized;
  nev_slice path, key, value;
  if (!find_proxy_rule(request, options, normalized, &path, &key, &value)) return 0;
  if (has_hidden_separator(path)) {
    nev_http_send_error(conn, 400, nullptr, options.extra_headers);
    return 1;
  }
  if (options.refuse_forwarding != nullptr && options.refuse_forwarding(conn, request)) return 1;
  nev_http_reverse_proxy(conn, request, path, key, value, options);
  return 1;
}

bool nev_http_proxy_forwards(const nev_http_view *request, const nev_serve_options &options) {
  std::string normalized;
  nev_slice path, key, value;
  return find_proxy_rule(request, options, normalized, &path, &key, &value) && !has_hidden_separator(path);
}

int nev_http_port_redirect(nev_connection *conn, const nev_http_view *request, const nev_serve_options &options) {
  if (options.url_rewrites == nullptr) return 0;
  sockaddr_in local{};
  nev_iface_get_address(conn, 0, &local);
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "%%%u", unsigned(ntohs(local.sin_port)));
  nev_slice key, value;
  for (const char *rest = options.url_rewrites; (rest = nev_next_list_entry(rest, &key, &value)) != nullptr;) {
    if (nev_slice_cmp_cstr(key, wanted) != 0) continue;
    // The target goes behind the configured URL: anything but a path (the
    // parser turns an absolute-form target into one) would change the host
    // the client is sent to ("@evil.com").
    if (request->uri.len == 0 || request->uri.p[0] != '/') {
      nev_http_send_error(conn, 400, nullptr, options.extra_headers);
      return 1;
    }
    nev_http_status_line(conn, 301, options.extra_headers);
    nev_enqueue_format(conn, "Content-Length: 0\r\nLocation: %.*s%.*s%s%.*s\r\n\r\n", int(value.len), value.p,
                       int(request->uri.len), request->uri.p, request->query.len ? "?" : "", int(request->query.len),
                       request->query.p);
    return 1;
  }
  return 0;
}

void nev_http_reverse_proxy(nev_connection *client, const nev_http_view *request, nev_slice normalized_path,
                            nev_slice rule_key, nev_slice upstream, const nev_serve_options &options) {
  const std::string url(upstream.p, upstream.len);
  auto st = std::make_unique<proxy_upstream>();
  st->client = client;
  st->head_request = nev_slice_cmp_cstr(request->method, "HEAD") == 0;
  st->client_http10 = nev_slice_cmp_cstr(request->protocol, "HTTP/1.1") != 0;
  st->timeout_s = options.proxy_timeout_s > 0 ? options.proxy_timeout_s : NEV_PROXY_DEFAULT_TIMEOUT_S;
  if (options.extra_headers != nullptr) st->extra_headers = options.extra_headers;
  const char *error = "cannot parse url";
  nev_dial_options dial{};
  dial.error_text = &error;
  dial.user_data = st.get();
  nev_slice path, user_info, host;
  nev_connection *up = nev_dial_url(client->manager, upstream_handler, &dial, "http", nullptr, "https", nullptr,
                                    url.c_str(), &path, &user_info, &host);
  NEV_LOG(3, ("Proxying %.*s to %s (rule: %.*s)", int(request->uri.len), request->uri.p, url.c_str(),
              int(rule_key.len), rule_key.p));
  if (up == nullptr) {
    NEV_LOG(0, ("Error connecting to %s: %s", url.c_str(), error));
    nev_http_send_error(client, 502, nullptr, options.extra_headers);
    return;
  }
  unsigned port = 0;
  nev_parse_uri(nev_slice{url.data(), url.size()}, nullptr, nullptr, nullptr, &port, nullptr, nullptr, nullptr);
  const std::string target = upstream_target(
      path, nev_slice{normalized_path.p + rule_key.len, normalized_path.len - rule_key.len},
      query_without_fragment(request));
  const std::string bytes = upstream_request(request, nev_slice{target.data(), target.size()}, host, port);
  nev_enqueue(up, bytes.data(), bytes.size());
  up->recv_limit = NEV_PROXY_RECV_LIMIT;
  up->proto_data = st.get();
  up->proto_data_destructor = delete_state;
  nev_timer_set(up, nev_now() + st->timeout_s);
  nev_http_proto_data *pd = nev_http_proto_data_get(client);
  if (pd == nullptr) pd = nev_http_proto_data_create(client);
  pd->proxy_link = up;
  st.release();
}
