// Whether a request comes from this server's own pages: the Host and Origin
// rules that keep a page of a rebound name (a foreign name that resolves to
// this machine) away from sockets and applications that trust the visitor's
// network position.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "nev_http.h"

namespace {

std::string lower_text(nev_slice s) {
  std::string out(s.p, s.len);
  for (char &ch : out) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// "8080", "127.0.0.1:8080": the number behind the last colon; 0 when none.
unsigned port_of_listening(const char *text) {
  const char *colon = std::strrchr(text, ':');
  const char *digits = colon != nullptr ? colon + 1 : text;
  if (*digits == '\0' || std::strlen(digits) > 5) return 0;
  unsigned port = 0;
  for (const char *p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    port = port * 10 + unsigned(*p - '0');
  }
  return port <= 65535 ? port : 0;
}

// Splits "host[:port]" or "[v6][:port]". False when the text is not that
// (an empty host, a port that is not a number).
bool split_authority(nev_slice authority, nev_slice *host, int *port) {
  size_t host_end = 0;
  if (authority.len > 0 && authority.p[0] == '[') {
    while (host_end < authority.len && authority.p[host_end] != ']') ++host_end;
    if (host_end == authority.len) return false;
    ++host_end;
  } else {
    while (host_end < authority.len && authority.p[host_end] != ':') ++host_end;
  }
  *host = nev_slice{authority.p, host_end};
  *port = -1;
  if (host_end == 0) return false;
  if (host_end == authority.len) return true;
  if (authority.p[host_end] != ':') return false;
  const nev_slice digits{authority.p + host_end + 1, authority.len - host_end - 1};
  if (digits.len == 0 || digits.len > 5) return false;
  int value = 0;
  for (size_t i = 0; i < digits.len; ++i) {
    if (digits.p[i] < '0' || digits.p[i] > '9') return false;
    value = value * 10 + (digits.p[i] - '0');
  }
  *port = value;
  return value <= 65535;
}

bool is_local_address(const std::string &host, nev_connection *conn) {
  if (host == "[::1]") return true;
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) != 1) return false;
  if ((ntohl(literal.s_addr) >> 24) == 127) return true;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (conn == nullptr || conn->sock == NEV_INVALID_SOCKET ||
      getsockname(conn->sock, reinterpret_cast<sockaddr *>(&local), &length) != 0 || local.sin_family != AF_INET)
    return false;
  return local.sin_addr.s_addr == literal.s_addr;
}

// The host as names compare: lower case, without a trailing dot.
std::string host_name_of(nev_slice host_slice) {
  std::string host = lower_text(host_slice);
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  return host;
}

bool names_machine(const std::string &host, nev_connection *conn) {
  return host == "localhost" || is_local_address(host, conn);
}

// The host names this server: an address of its own, a loopback name, or a
// name the configuration gives.
bool names_this_server(nev_slice host_slice, nev_connection *conn, const nev_http_own_site &site) {
  const std::string host = host_name_of(host_slice);
  if (names_machine(host, conn)) return true;
  return std::find(site.names.begin(), site.names.end(), host) != site.names.end();
}

const char *check_origin(const nev_http_view &view, nev_connection *conn, const nev_http_own_site &site) {
  // A request names one origin; with several, the one checked need not be
  // the one a peer believes.
  size_t count = 0;
  for (size_t i = 0; i < NEV_HTTP_HEADER_SLOTS && view.header_name[i].len != 0; ++i)
    if (view.header_name[i].len == 6 && nev_ncasecmp(view.header_name[i].p, "origin", 6) == 0) ++count;
  if (count > 1) return "more than one Origin";
  const nev_slice *origin = nev_http_find_header(&view, "Origin");
  if (origin == nullptr) return nullptr;
  int default_port = 0;
  nev_slice authority{};
  for (const auto &[scheme, port] : {std::pair{"http://", 80}, std::pair{"https://", 443}}) {
    const size_t n = std::strlen(scheme);
    if (origin->len > n && nev_ncasecmp(origin->p, scheme, n) == 0) {
      default_port = port;
      authority = nev_slice{origin->p + n, origin->len - n};
    }
  }
  nev_slice host{};
  int port = -1;
  if (default_port == 0 || !split_authority(authority, &host, &port)) return "an Origin that names no web page";
  if (!names_this_server(host, conn, site)) return "an Origin of another host";
  const unsigned effective = unsigned(port >= 0 ? port : default_port);
  if (std::find(site.ports.begin(), site.ports.end(), effective) == site.ports.end())
    return "an Origin of a port this server does not listen on";
  return nullptr;
}

}  // namespace

bool nev_http_names_this_machine(nev_slice host, nev_connection *conn) {
  return names_machine(host_name_of(host), conn);
}

nev_http_own_site nev_http_own_site_of(const std::vector<const char *> &listening, const char *url_rewrites) {
  nev_http_own_site site;
  for (const char *text : listening)
    if (text != nullptr)
      if (const unsigned port = port_of_listening(text)) site.ports.push_back(port);
  nev_slice key{}, value{};
  for (const char *rest = url_rewrites; rest != nullptr && (rest = nev_next_list_entry(rest, &key, &value)) != nullptr;)
    if (key.len > 1 && key.p[0] == '@') site.names.push_back(lower_text(nev_slice{key.p + 1, key.len - 1}));
  return site;
}

namespace {

// The request target as the start line gives it: the parsed view keeps only
// its path.
nev_slice request_target_of(const nev_http_view &view) {
  const char *end = view.message.p + view.message.len;
  const char *p = view.method.p + view.method.len;
  while (p < end && *p == ' ') ++p;
  const char *q = p;
  while (q < end && *q != ' ' && *q != '\r' && *q != '\n') ++q;
  return nev_slice{p, size_t(q - p)};
}

// The authority of a target in absolute form ("http://name:port/path"); false
// for origin form ("/path") and "*". RFC 7230 5.4: that authority, not Host,
// is the host the request is for.
bool absolute_target_authority(nev_slice target, nev_slice *authority) {
  if (target.len == 0 || target.p[0] == '/' || target.p[0] == '*') return false;
  const std::string_view text(target.p, target.len);
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const size_t start = scheme_end + 3;
  const size_t end = std::min(text.find_first_of("/?", start), text.size());
  *authority = nev_slice{target.p + start, end - start};
  return true;
}

}  // namespace

const char *nev_http_foreign_request(const nev_http_view &view, nev_connection *conn, const nev_http_own_site &site,
                                     bool with_origin) {
  nev_slice host{};
  int port = -1;
  nev_slice target_authority{};
  if (absolute_target_authority(request_target_of(view), &target_authority)) {
    // A name with user information ("user@host") is no host this server answers for.
    const std::string_view text(target_authority.p, target_authority.len);
    if (text.find('@') != std::string_view::npos || !split_authority(target_authority, &host, &port))
      return "a malformed host in the request target";
    if (!names_this_server(host, conn, site)) return "a request target that does not name this server";
    return with_origin ? check_origin(view, conn, site) : nullptr;
  }
  const nev_slice *host_header = nev_http_find_header(&view, "Host");
  // Browsers always send Host: a request without one comes from no page.
  // A WebSocket handshake needs one all the same (RFC 6455).
  if (host_header == nullptr) return with_origin ? "no Host" : nullptr;
  if (!split_authority(nev_slice_strip(*host_header), &host, &port)) return "a malformed Host";
  if (!names_this_server(host, conn, site)) return "a Host that does not name this server";
  return with_origin ? check_origin(view, conn, site) : nullptr;
}
