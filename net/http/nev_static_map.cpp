// The socket-free half of static serving: option defaults, URI mapping,
// hidden files, index files, MIME types, ranges and conditional requests.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "nev_file.h"
#include "nev_log.h"
#include "nev_static.h"
#include "nev_ws_codec.h"

namespace {

nev_slice cstr(const char *s) { return nev_slice_from_cstr(s); }

// Case-insensitive and strictly shorter: a suffix equal to the whole text never matches, so with
// suffix "gz" the text "gz" fails while "a.gz" passes.
bool ends_with_nocase(nev_slice text, nev_slice suffix) {
  return suffix.len < text.len && nev_ncasecmp(text.p + text.len - suffix.len, suffix.p, suffix.len) == 0;
}

// An overlong "/" or "." must never turn into a separator or a dot segment.
bool valid_utf8(const std::string &s) { return nev_utf8_valid(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }


// The root a URI maps under, and where in the URI the mapping starts.
struct map_root {
  std::string root;
  // Offset into the request URI where the mapping begins; everything before it is replaced by the
  // root.
  size_t start = 0;
};

// The first host or pattern entry of url_rewrites that applies. Reverse-proxy
// and port-redirect entries belong to the proxy layer and are passed over;
// entries with an empty target are treated as not matching.
bool rewrite_root(const nev_http_view *view, const char *rewrites, map_root &out) {
  if (!rewrites) return false;
  // Empty when the request has no Host header, so no "@" entry can match it.
  const nev_slice host = [&] {
    const nev_slice *h = nev_http_find_header(view, "Host");
    return h ? *h : nev_slice{nullptr, 0};
  }();
  nev_slice key, value;
  for (const char *rest = rewrites; (rest = nev_next_list_entry(rest, &key, &value)) != nullptr;) {
    // Entries are taken in list order, and the first that passes every test wins.
    if (key.len == 0 || value.len == 0 || nev_http_is_proxy_target(value) || key.p[0] == '%') continue;
    if (key.p[0] == '@') {
      if (key.len > 1 && host.len == key.len - 1 && nev_ncasecmp(host.p, key.p + 1, host.len) == 0) {
        out.root.assign(value.p, value.len);
        out.start = 0;
        return true;
      }
      continue;
    }
    // A length of 0 means the key did not match a prefix of the URI.
    const size_t m = nev_match_prefix_slice(key, view->uri);
    if (m == 0) continue;
    // The match must end at a segment boundary. Key "/docs/" on URI "/docs/a" gives m=6 with
    // uri[5]='/', so start=5 and the rest is "/a". Key "/doc" on URI "/docs" has neither a '/'
    // after nor a '/' before the end, so the entry is skipped.
    if (m == view->uri.len || view->uri.p[m] == '/') {
      out.start = m;
    } else if (view->uri.p[m - 1] == '/') {
      out.start = m - 1;
    } else {
      continue;
    }
    out.root.assign(value.p, value.len);
    return true;
  }
  return false;
}

struct mime_row {
  const char *ext;
  const char *type;
};

// Searched in order; the first row wins.
const mime_row kMimeTable[] = {
    {"html", "text/html"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"shtm", "text/html"},
    {"shtml", "text/html"},
    {"css", "text/css"},
    {"js", "application/x-javascript"},
    {"ico", "image/x-icon"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"torrent", "application/x-bittorrent"},
    {"wav", "audio/x-wav"},
    {"mp3", "audio/x-mp3"},
    {"mid", "audio/mid"},
    {"m3u", "audio/x-mpegurl"},
    {"ogg", "application/ogg"},
    {"ram", "audio/x-pn-realaudio"},
    {"xml", "text/xml"},
    {"ttf", "application/x-font-ttf"},
    {"json", "application/json"},
    {"xslt", "application/xml"},
    {"xsl", "application/xml"},
    {"ra", "audio/x-pn-realaudio"},
    {"doc", "application/msword"},
    {"exe", "application/octet-stream"},
    {"zip", "application/x-zip-compressed"},
    {"xls", "application/excel"},
    {"tgz", "application/x-tar-gz"},
    {"tar", "application/x-tar"},
    {"gz", "application/x-gunzip"},
    {"arj", "application/x-arj-compressed"},
    {"rar", "application/x-rar-compressed"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"swf", "application/x-shockwave-flash"},
    {"mpg", "video/mpeg"},
    {"webm", "video/webm"},
    {"mpeg", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
};

}  // namespace

// Only null fields are filled; a field already set, even to an empty string, is left as the caller
// gave it.
void nev_serve_options_defaults(nev_serve_options &o) {
  if (!o.document_root) o.document_root = ".";
  if (!o.index_files) o.index_files = "index.html,index.htm,index.shtml,index.cgi,index.php";
  if (!o.dir_password_file) o.dir_password_file = ".htpasswd";
  if (!o.enable_directory_listing) o.enable_directory_listing = "yes";
  if (!o.ssi_pattern) o.ssi_pattern = "**.shtml$|**.shtm$";
  if (!o.cgi_pattern) o.cgi_pattern = "**.cgi$|**.php$";
}

// Builds the file path for the URI one decoded segment at a time and returns 1. It returns 0,
// leaving out.path untouched, when there is no usable root, a segment fails to decode or looks
// wrong, or the path grows too long.
int nev_http_map_uri(const nev_http_view *view, const nev_serve_options &options, nev_http_mapped &out) {
  map_root r;
  if (!rewrite_root(view, options.url_rewrites, r)) {
    r.root = options.document_root ? options.document_root : ".";
    r.start = 0;
  }
  // An empty rewrite target or an empty document root maps nothing.
  if (r.root.empty()) return 0;
  std::string path = r.root;
  // A trailing slash is trimmed so components join with exactly one '/', except that "/" is kept.
  // root_length then marks where the URI-derived part starts; ".." handling and the hidden checks
  // rely on it.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t root_length = path.size();

  const char *uri = view->uri.p;
  const size_t uri_len = view->uri.len;
  // Once a stat fails, nothing deeper can exist, so later components are appended without further
  // file-system calls.
  bool exists = true;
  bool at_root = true;  // the root is a directory: no need to ask the file system
  size_t pos = r.start;
  // The default path_info is empty and points at the end of the URI.
  out.path_info = nev_slice{uri + uri_len, 0};
  // Each round first stats the path built so far. If that is a regular file, the rest of the URI
  // becomes path_info. With root "/srv" and URI "/x.cgi/a/b", once "/srv/x.cgi" stats as a file,
  // path_info is "/a/b".
  while (pos < uri_len) {
    // pos is at a "/" (or the start of the rest of the URI).
    if (exists && !at_root) {
      struct stat st;
      if (nev_file_stat(path.c_str(), &st) != 0) {
        exists = false;
      } else if (S_ISREG(st.st_mode)) {
        out.path_info = nev_slice{uri + pos, uri_len - pos};
        break;
      }
    }
    while (pos < uri_len && uri[pos] == '/') ++pos;
    size_t end = pos;
    while (end < uri_len && uri[end] != '/') ++end;
    // Only slashes were left (a trailing "/"), so the walk ends.
    if (end == pos) break;
    // Each segment is decoded on its own, so an encoded "%2F" cannot become a separator. The
    // buffer is one byte longer than the encoded text.
    std::string component(end - pos + 1, '\0');
    const int n = nev_url_decode(uri + pos, end - pos, component.data(), component.size(), 0);
    // A decode error or a non-positive length rejects the whole URI rather than skipping the
    // segment.
    if (n <= 0) return 0;
    component.resize(size_t(n));
    pos = end;
    at_root = false;
    if (component == ".") continue;
    if (component == "..") {
      const size_t slash = path.rfind('/');
      // ".." drops the last component but never cuts into the root. With root "/srv" (length 4),
      // "/srv/a" becomes "/srv", and a further ".." finds the slash at 0 < 4 and changes nothing.
      if (slash != std::string::npos && slash >= root_length) path.resize(slash);
      continue;
    }
    // Checked after decoding. The three-character set includes NUL, which would otherwise cut the
    // C string the file system sees.
    if (!valid_utf8(component) || component.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      NEV_LOG(3, ("[%.*s] smells funny", int(component.size()), component.data()));
      return 0;
    }
    path += '/';
    path += component;
  }
  // Checked once, after all components are joined, including any path that stopped early at a
  // regular file.
  if (path.size() >= NEV_PATH_MAX) return 0;
  out.path = std::move(path);
  out.root_length = root_length;
  NEV_LOG(4, ("'%.*s' -> '%s' + '%.*s'", int(uri_len), uri, out.path.c_str(), int(out.path_info.len), out.path_info.p));
  return 1;
}

// Tries each listed name in order and returns 1 for the first one that is a regular file; a
// directory with an index name is passed over. st is optional and is copied only on success.
int nev_http_find_index(const std::string &dir, const char *index_list, std::string &index_path, struct stat *st) {
  if (!index_list) return 0;
  nev_slice name;
  for (const char *rest = index_list; (rest = nev_next_list_entry(rest, &name, nullptr)) != nullptr;) {
    if (name.len == 0) continue;
    std::string candidate = dir;
    // A '/' is added unless dir already ends with one.
    if (candidate.empty() || candidate.back() != '/') candidate += '/';
    candidate.append(name.p, name.len);
    struct stat cst;
    if (nev_file_stat(candidate.c_str(), &cst) == 0 && S_ISREG(cst.st_mode)) {
      NEV_LOG(4, ("[%s] [%s]", dir.c_str(), candidate.c_str()));
      index_path = std::move(candidate);
      if (st) *st = cst;
      return 1;
    }
  }
  return 0;
}

// Judges only the last component of path (all of it if there is no '/'). Returns 1 when any of the
// three rules hides it.
int nev_http_is_hidden(nev_slice path, const nev_serve_options &options, int dots_hidden) {
  const char *slash = nullptr;
  for (size_t i = path.len; i > 0; --i) {
    if (path.p[i - 1] == '/') {
      slash = path.p + i - 1;
      break;
    }
  }
  const nev_slice name = slash ? nev_slice{slash + 1, size_t(path.p + path.len - slash - 1)} : path;
  // "." and ".." count as hidden only when the caller asks; the walk behind the root passes 0
  // because mapping has already resolved them.
  if (dots_hidden && ((name.len == 1 && name.p[0] == '.') || (name.len == 2 && name.p[0] == '.' && name.p[1] == '.')))
    return 1;
  if (options.dir_password_file && *options.dir_password_file) {
    const nev_slice pattern = cstr(options.dir_password_file);
    // The password file name must match across the whole name, not just a prefix, and an empty
    // name never matches.
    if (nev_match_prefix_slice(pattern, name) == name.len && name.len > 0) return 1;
  }
  if (options.hidden_pattern && *options.hidden_pattern) {
    // Any positive match of the hidden pattern against the name hides it.
    if (nev_match_prefix_slice(cstr(options.hidden_pattern), name) > 0) return 1;
  }
  return 0;
}

namespace {

// Any element of the path behind the root is hidden.
bool hidden_behind_root(const nev_http_mapped &mapped, const nev_serve_options &options) {
  const std::string &path = mapped.path;
  // pos starts at a '/' and each round extends the prefix to the next component's end, so each
  // component is judged once as the last element of its prefix. With root_length 4 and
  // "/srv/a/.htpasswd", the prefixes are "/srv/a" and then "/srv/a/.htpasswd".
  for (size_t pos = mapped.root_length; pos < path.size();) {
    size_t end = path.find('/', pos + 1);
    if (end == std::string::npos) end = path.size();
    if (nev_http_is_hidden(nev_slice{path.data(), end}, options, 0)) return true;
    pos = end;
  }
  return false;
}

// Compares device and inode, so another name or link for the global auth file is caught as well.
// If that file cannot be stat'd, nothing matches it.
bool is_global_password_file(const struct stat &file, const nev_serve_options &options) {
  struct stat global;
  return options.global_auth_file && *options.global_auth_file &&
         nev_file_stat(options.global_auth_file, &global) == 0 && file.st_dev == global.st_dev &&
         file.st_ino == global.st_ino;
}

}  // namespace

// Returns the real path when the file may be served and an empty string when it may not. real and
// real_root must already be resolved paths.
std::string nev_http_servable_real(std::string real, const std::string &real_root, const struct stat &file,
                                   const nev_serve_options &options, bool program_wanted) {
  if (real.empty() || real_root.empty()) return std::string();
  nev_http_mapped resolved;
  resolved.path = std::move(real);
  // With "/" as the root the hidden walk starts at 0, so the first component is checked too.
  resolved.root_length = real_root == "/" ? 0 : real_root.size();
  // A plain prefix test is not enough: root "/srv/www" is a prefix of "/srv/www2/x", but the
  // character after it is '2', not '/', so that path is outside.
  const bool inside = resolved.path.compare(0, real_root.size(), real_root) == 0 &&
                      (resolved.path.size() == real_root.size() || resolved.path[real_root.size()] == '/' ||
                       real_root == "/");
  if (!inside || hidden_behind_root(resolved, options) || is_global_password_file(file, options)) return std::string();
  const char *cgi = options.cgi_pattern;
  // Unless the caller wants to run a program, a path that matches the CGI pattern is refused, so
  // scripts are not sent as plain content.
  if (!program_wanted && cgi != nullptr && *cgi != '\0' &&
      nev_match_prefix_slice(cstr(cgi), nev_slice{resolved.path.data(), resolved.path.size()}) > 0)
    return std::string();
  return std::move(resolved.path);
}

// Works on the mapped path without resolving links; the auth-file identity check runs only when
// the path can be stat'd.
int nev_http_path_is_hidden(const nev_http_mapped &mapped, const nev_serve_options &options) {
  if (hidden_behind_root(mapped, options)) return 1;
  struct stat st;
  return options.global_auth_file && *options.global_auth_file && nev_file_stat(mapped.path.c_str(), &st) == 0 &&
         is_global_password_file(st, options);
}

// Both paths go through realpath, so links are judged by where they lead. Any failure to resolve
// or stat yields an empty string.
std::string nev_http_servable_target(const std::string &path, const std::string &root,
                                     const nev_serve_options &options, bool program_wanted) {
  char real_root[PATH_MAX], real[PATH_MAX];
  struct stat st;
  if (realpath(root.c_str(), real_root) == nullptr || realpath(path.c_str(), real) == nullptr ||
      nev_file_stat(real, &st) != 0)
    return std::string();
  return nev_http_servable_real(real, real_root, st, options, program_wanted);
}

// Names the file an open descriptor refers to through the /proc/self/fd link. Returns empty when
// it cannot give one.
std::string nev_http_opened_path(int fd) {
  char link[32], real[NEV_PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, real, sizeof real);
  // readlink adds no terminator, and a result that fills the buffer may be truncated; names that
  // are not absolute paths are refused too.
  if (n <= 0 || size_t(n) >= sizeof real || real[0] != '/') return std::string();
  // A file removed since it was opened is named with this mark behind the
  // name it had: no name it can be judged by.
  static const char kRemoved[] = " (deleted)";
  // Length of the mark without its terminating NUL.
  constexpr size_t kRemovedLength = sizeof kRemoved - 1;
  if (size_t(n) >= kRemovedLength && std::memcmp(real + n - kRemovedLength, kRemoved, kRemovedLength) == 0)
    return std::string();
  return std::string(real, size_t(n));
}

// Empty when the path cannot be resolved.
std::string nev_http_real_path(const std::string &path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? std::string(real) : std::string();
}

// Judges the file by the name its open descriptor has now, rather than by the name that was
// opened. st is the caller's stat of that descriptor. An unresolvable root returns empty before
// the link is read.
std::string nev_http_servable_opened(int fd, const struct stat &st, const std::string &root,
                                     const nev_serve_options &options, bool program_wanted) {
  const std::string real_root = nev_http_real_path(root);
  std::string real = real_root.empty() ? std::string() : nev_http_opened_path(fd);
  if (real.empty()) return real;
  return nev_http_servable_real(std::move(real), real_root, st, options, program_wanted);
}

// Table order decides: the first row whose extension ends the path behind a '.' wins,
// case-insensitively, so "a.PNG" gives "image/png". Returns an empty slice when no row fits.
nev_slice nev_mime_builtin(nev_slice path) {
  for (const mime_row &row : kMimeTable) {
    const size_t n = std::strlen(row.ext);
    if (path.len > n && path.p[path.len - n - 1] == '.' && nev_ncasecmp(path.p + path.len - n, row.ext, n) == 0)
      return cstr(row.type);
  }
  return nev_slice{nullptr, 0};
}

int nev_mime_type_of(nev_slice path, nev_slice *mime, nev_slice *encoding, const nev_serve_options &options) {
  *encoding = nev_slice{nullptr, 0};
  *mime = nev_slice{nullptr, 0};
  // The caller's list is searched before the built-in table. Its suffixes are matched as plain
  // endings with no '.' required, and the first matching entry wins.
  if (options.extra_mime_types) {
    nev_slice suffix, type;
    for (const char *rest = options.extra_mime_types; (rest = nev_next_list_entry(rest, &suffix, &type)) != nullptr;) {
      if (suffix.len > 0 && type.len > 0 && ends_with_nocase(path, suffix)) {
        *mime = type;
        return 1;
      }
    }
  }
  // For a ".gz" file the type of the name without those three characters is tried. "a.css.gz"
  // gives text/css with gzip encoding. Plain "a.gz" has no inner type and keeps
  // application/x-gunzip with no encoding.
  nev_slice found = nev_mime_builtin(path);
  if (found.len && nev_slice_cmp_cstr(found, "application/x-gunzip") == 0) {
    const nev_slice shorter{path.p, path.len - 3};
    const nev_slice inner = nev_mime_builtin(shorter);
    NEV_LOG(4, ("'%.*s' '%.*s' '%.*s'", int(path.len), path.p, int(shorter.len), shorter.p, int(inner.len), inner.p));
    if (inner.len) {
      *mime = inner;
      *encoding = cstr("gzip");
      return 1;
    }
  }
  *mime = found;
  // Returns 1 only when some type was found; mime is left empty otherwise.
  return found.len != 0;
}

// Returns how many numbers were read: "bytes=100-" gives 1, "bytes=100-200" gives 2. For
// "bytes=-5" the first %lld reads -5 and the literal '-' then fails, giving 1 with first=-5. A
// sscanf end-of-input result becomes 0.
int nev_http_parse_range(nev_slice value, int64_t *first, int64_t *last) {
  std::string text(value.p, value.len);
  long long a = 0, b = 0;
  int n = std::sscanf(text.c_str(), "bytes=%lld-%lld", &a, &b);
  if (n >= 1) *first = a;
  if (n >= 2) *last = b;
  return n < 0 ? 0 : n;
}

namespace {

// "bytes=-0": a suffix of no bytes can never be satisfied (RFC 9110 section
// 14.1.2). Other suffix ranges are answered with the whole file.
bool is_empty_suffix(nev_slice value) {
  // "bytes=-" alone is too short to count; "bytes=-0" and "bytes=-000" both count.
  static const char kSuffix[] = "bytes=-";
  const size_t n = sizeof kSuffix - 1;
  if (value.len <= n || std::memcmp(value.p, kSuffix, n) != 0) return false;
  for (size_t i = n; i < value.len; ++i)
    if (value.p[i] != '0') return false;
  return true;
}

}  // namespace

// Starts as the whole file (length = size, default status) and changes only for a satisfiable
// single range (206) or an unsatisfiable one (416, length 0).
nev_http_range nev_http_select_range(const nev_slice *range_header, int64_t size) {
  nev_http_range r;
  r.length = size;
  if (!range_header) return r;
  int64_t first = 0, last = 0;
  // Several ranges are answered with the whole file, as RFC 9110 section
  // 14.2 allows: a part for the first of them alone would be a wrong answer.
  if (std::memchr(range_header->p, ',', range_header->len) != nullptr) return r;
  if (is_empty_suffix(*range_header)) {
    r.status = 416;
    r.length = 0;
    return r;
  }
  const int n = nev_http_parse_range(*range_header, &first, &last);
  // Negative numbers come from suffix forms such as "bytes=-5", which parse as first=-5.
  if (n < 1 || first < 0 || (n == 2 && last < 0)) return r;  // suffix or malformed: whole file
  // An open or overlong end is clamped to the last byte. With size 1000, "bytes=100-" gives 206
  // with first 100 and length 900, and "bytes=500-2000" gives length 500.
  if (n == 1 || last >= size) last = size - 1;
  // With size 1000, "bytes=1000-" or "bytes=5-2" gives 416. With size 0, last becomes -1, so any
  // range gives 416.
  if (first > last || first >= size) {
    r.status = 416;
    r.length = 0;
    return r;
  }
  r.status = 206;
  r.first = first;
  r.length = last - first + 1;
  return r;
}

// If-None-Match takes precedence: when it is present, If-Modified-Since is not looked at. The
// whole header value must equal this file's entity tag, case-insensitively.
int nev_http_is_not_modified(const nev_http_view *view, const struct stat &st) {
  if (const nev_slice *inm = nev_http_find_header(view, "If-None-Match")) {
    char etag[64];
    const size_t n = nev_http_etag(etag, sizeof etag, st);
    return inm->len == n && nev_ncasecmp(inm->p, etag, n) == 0;
  }
  if (const nev_slice *ims = nev_http_find_header(view, "If-Modified-Since")) {
    // A date not understood (0, which 1970 and before also give) is ignored:
    // a file of that time would pass for unmodified since whatever was sent.
    const std::string text(ims->p, ims->len);
    const time_t since = nev_http_parse_date(text.c_str());
    // Not modified when the file's time is no later than the date sent.
    return since > 0 && st.st_mtime <= since;
  }
  return 0;
}

// Returns the Range header, or null when If-Range names another version; null means the whole file
// is sent.
const nev_slice *nev_http_range_asked(const nev_http_view *view, const struct stat &st) {
  const nev_slice *range = nev_http_find_header(view, "Range");
  const nev_slice *if_range = nev_http_find_header(view, "If-Range");
  if (range == nullptr || if_range == nullptr) return range;
  // A quoted value is an entity tag and must match byte for byte. Anything else is read as a date
  // that must equal the file's modification time exactly.
  if (if_range->len > 0 && if_range->p[0] == '"') {
    char etag[64];
    const size_t n = nev_http_etag(etag, sizeof etag, st);
    return if_range->len == n && std::memcmp(if_range->p, etag, n) == 0 ? range : nullptr;
  }
  const std::string text(if_range->p, if_range->len);
  const time_t date = nev_http_parse_date(text.c_str());
  return date > 0 && date == st.st_mtime ? range : nullptr;
}

// Returns true for PUT, DELETE or MKCOL and false for every other method.
int nev_http_is_dav_method(const nev_http_view *view) {
  return nev_slice_cmp_cstr(view->method, "PUT") == 0 || nev_slice_cmp_cstr(view->method, "DELETE") == 0 ||
         nev_slice_cmp_cstr(view->method, "MKCOL") == 0;
}

bool nev_http_is_proxy_target(nev_slice value) {
  return (value.len >= 7 && nev_ncasecmp(value.p, "http://", 7) == 0) ||
         (value.len >= 8 && nev_ncasecmp(value.p, "https://", 8) == 0);
}
