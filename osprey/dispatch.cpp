// Request routing into web applications, replies, and websocket sessions.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>

#include "admin/admin.h"
#include "appkit.h"
#include "run.h"

namespace osprey {

namespace {

constexpr size_t kTokenMax = 1023;
// A websocket application's peer that has not logged in sends messages of
// at most this size (larger ones are refused from their frame's header,
// unread), and logs in within kLoginSeconds.
constexpr size_t kMaxFrameBeforeLogin = 1u << 20;
constexpr double kLoginSeconds = 10;
// JSON text is UTF-8 (RFC 8259), and so is every reply: a client reads its
// non-ASCII characters by this label.
constexpr const char* kJsonHead = "Content-Type: text/json; charset=utf-8\r\nContent-Length: %zu\r\n\r\n";
constexpr const char* kEmptyBlock = "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kRemotingPrefix = "Ext.ns(\"Ext.app\"); Ext.app.REMOTING_API = ";

std::atomic<ServerRun*> gCurrentRun{nullptr};

// Websocket sessions by connection, so that the teardown can end those whose
// connection the engine dropped without a close event.
struct SessionEntry {
  WebsocketAppSession* session;
  WebsocketApp* app;
};
std::mutex gSessionsMutex;
std::map<nev_connection*, SessionEntry>& sessions() {
  static std::map<nev_connection*, SessionEntry> table;
  return table;
}

// Frees the iterator's buffers on every return path.
class SegmentWalk {
 public:
  explicit SegmentWalk(nev_slice uri) { uriSegmentsOpen(&it_, uri.p, uri.len); }
  ~SegmentWalk() { uriSegmentsClose(&it_); }
  SegmentWalk(const SegmentWalk&) = delete;
  SegmentWalk& operator=(const SegmentWalk&) = delete;
  const char* next() { return nextUriSegment(&it_); }
  const char* rest() const { return uriSegmentsRest(&it_); }

 private:
  UriSegments it_;
};

WebServerThreadData* recordOf(nev_connection* conn) {
  auto* record = static_cast<WebServerThreadData*>(conn->user_data);
  if (record != nullptr) return record;
  ServerRun* run = gCurrentRun.load();
  return run != nullptr ? run->record() : nullptr;
}

const char* extraHeadersOf(nev_connection* conn) {
  WebServerThreadData* record = recordOf(conn);
  return record != nullptr ? record->extra_headers : nullptr;
}

template <class App>
App* findByPrefix(YXHashTable<App>& registry, const char* segment) {
  App* found = nullptr;
  registry.Lock();
  for (int32_t i = 0; i < registry.count && found == nullptr; ++i)
    if (strcasecmp(registry.items[i]->value->prefix, segment) == 0) found = registry.items[i]->value;
  registry.Unlock();
  return found;
}

std::string sliceText(nev_slice slice) { return std::string(slice.p != nullptr ? slice.p : "", slice.len); }

// The first segment of the path as static files map it: empty and "."
// segments passed over, ".." going back (never above the root), escapes
// decoded; empty when there is none or a segment does not decode. A path
// without "%" and dot or empty segments is its own reading, and is not read
// again.
std::string mappedFirstSegment(nev_slice uri) {
  const std::string_view path(uri.p != nullptr ? uri.p : "", uri.len);
  if (path.find('%') == std::string_view::npos && path.find("/.") == std::string_view::npos &&
      path.find("//") == std::string_view::npos)
    return "";
  std::string first;
  size_t depth = 0;
  for (size_t pos = 0, end = 0; pos < path.size(); pos = end) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    end = std::min(path.find('/', pos), path.size());
    if (end == pos) break;
    std::string segment(end - pos + 1, '\0');
    const int n = nev_url_decode(path.data() + pos, end - pos, segment.data(), segment.size(), 0);
    if (n <= 0) return "";
    segment.resize(static_cast<size_t>(n));
    if (segment == ".") continue;
    if (segment == "..") {
      if (depth > 0 && --depth == 0) first.clear();
      continue;
    }
    if (depth++ == 0) first = std::move(segment);
  }
  return first;
}

// A path that names an application's prefix only once read as static files
// read it ("/./mqtt/...", "//mqtt/...", "/%6dqtt/...") is the application's:
// the folder of that name keeps the application's own files (the broker's
// command files, with their passwords), never served around it.
bool namesApplicationOnceRead(nev_slice uri) {
  const std::string first = mappedFirstSegment(uri);
  return !first.empty() && findByPrefix(webApps(), first.c_str()) != nullptr;
}

void serveStatic(nev_connection* conn, const nev_http_view* view) {
  ServerRun* run = gCurrentRun.load();
  if (run == nullptr) {
    nev_http_send_error(conn, 503, nullptr, nullptr);
    return;
  }
  nev_http_serve_files(conn, view, run->serveOptions());
}

constexpr const char* kBodyNotJson =
    "{\"success\":false,\"errorCode\":9006,\"errorMessage\":\"The request body is not a JSON document.\"}";

// A 401 names the scheme the client must answer with (RFC 7235): without it
// clients do not ask for credentials at all.
void sendBasicChallenge(nev_connection* conn) {
  WebServerThreadData* record = recordOf(conn);
  const char* realm = record != nullptr && record->auth_domain != nullptr ? record->auth_domain : "";
  nev_http_status_line(conn, 401, extraHeadersOf(conn));
  nev_enqueue_format(conn, "WWW-Authenticate: Basic realm=\"%s\", charset=\"UTF-8\"\r\n%s", realm, kEmptyBlock);
}

// The HTTP status of an application's own error code: a route the
// application does not have (8006, "not supported") is not found, a request
// that lacks what the route needs (9006) is a bad request; other codes stay
// server errors. The code itself stays in the reply's body.
int httpStatusOfAppCode(int code) {
  switch (code) {
    case 8006:
      return 404;
    case 9006:
      return 400;
    default:
      return 500;
  }
}

void sendJsonBlock(nev_connection* conn, const char* text) {
  // The text goes in as it is: formatted together with its head, a large
  // reply would be copied once more on its way to the send buffer.
  const size_t length = std::strlen(text);
  nev_enqueue_format(conn, kJsonHead, length);
  nev_enqueue(conn, text, length);
}

void sendRemotingDescription(nev_connection* conn, WEBAPP* app) {
  json_object* api = nullptr;
  app->getAPI(&api);
  zvJsonPtr owner(api);
  std::string text = kRemotingPrefix;
  const char* json = zvJsonToString(api);
  if (json != nullptr) text += json;
  nev_enqueue_format(conn,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/json; charset=utf-8\r\n"
                     "Content-Length: %d\r\n\r\n%s",
                     static_cast<int>(text.size()), text.c_str());
}

// The request's body as the application asked for it.
struct Body {
  std::string text;  // the copy, folded; RAW bodies are handed out from here
  json_object* json = nullptr;
  bool jsonNull = false;  // the body is the JSON null: JSON, with no members
  // Why a body that is JSON is refused all the same: past the nesting bound
  // (400, 9006), or holding a text the applications would read cut (an
  // invalid parameter: 200, 9007).
  std::string refusal;
  bool invalidParameter = false;
  bool present = false;
  ~Body() { zvJsonRelease(json); }
};

// Returns 0, or the HTTP status of a body that was not parsed because of the
// parse bounds (413: too many values, 503: too much parsed at once).
int readBody(const nev_http_view* view, WEBAPP* app, bool raw, Body* body) {
  body->present = true;
  body->text = sliceText(view->body);
  if (app->unicode == 0) {
    const nev_slice* type = nev_http_find_header(view, "Content-Type");
    if (type == nullptr || !contentTypeIsIso8859(type->p, type->len))
      body->text.resize(foldUnicodeEscapes(body->text.data(), body->text.size()));
  }
  if (raw) return 0;
  // A NUL byte would end the text early and leave the rest unseen.
  if (std::memchr(body->text.data(), '\0', body->text.size()) != nullptr) return 0;
  body->json = zvJsonFromString(body->text.c_str());
  // The application gets the tree: the copy of the text would only sit
  // beside it while the request is served.
  std::string().swap(body->text);
  if (body->json != nullptr) {
    // A text the applications would read cut at its NUL is refused before
    // they see it (numbers past a double are refused where they are kept).
    if (const char* why = zvJsonUnheldValue(body->json, VOKT_UNHELD_NUL_TEXT)) {
      body->refusal = std::string("Invalid parameter - The request body ") + why + ".";
      body->invalidParameter = true;
      zvJsonRelease(body->json);
      body->json = nullptr;
    }
    return 0;
  }
  switch (zvJsonLastParseStatus().error) {
    case VOKT_JSON_PARSED:
      body->jsonNull = true;
      return 0;
    case VOKT_JSON_TOO_DEEP:
      body->refusal = "The request body nests arrays and objects deeper than " + std::to_string(VOKT_JSON_MAX_DEPTH) +
                      " levels.";
      return 0;
    case VOKT_JSON_TOO_LARGE:
      return 413;
    case VOKT_JSON_BUSY:
      return 503;
    default:
      return 0;
  }
}

// A refusal in the members every application's failures carry.
std::string bodyRefusalJson(int code, const std::string& message) {
  zvJsonPtr reply(zvJsonAlloc());
  zvJsonSetError(code, message.c_str(), reply.get());
  return zvJsonToString(reply.get());
}

void writeReply(nev_connection* conn, int status, bool raw, void* reply) {
  nev_http_status_line(conn, status, extraHeadersOf(conn));
  bool success = status >= 200 && status <= 299;
  if (raw) {
    if (reply != nullptr)
      nev_enqueue(conn, reply, std::strlen(static_cast<const char*>(reply)));
    else
      nev_enqueue_format(conn, "%s", kEmptyBlock);
    return;
  }
  auto* object = static_cast<json_object*>(reply);
  const char* text = object != nullptr ? zvJsonToString(object) : nullptr;
  if (success) {
    sendJsonBlock(conn, text != nullptr && std::strlen(text) > 3 ? text : "");
  } else if (text != nullptr) {
    sendJsonBlock(conn, text);
  } else {
    nev_enqueue_format(conn, "%s", kEmptyBlock);
  }
}

void releaseReply(bool raw, void* reply) {
  if (raw)
    std::free(reply);
  else
    zvJsonRelease(static_cast<json_object*>(reply));
}

// The request record of a call into an application, without credentials;
// query stays the caller's.
WebAppRequestRecord requestRecord(int method, const SegmentWalk& walk, const std::string& query) {
  WebAppRequestRecord request;
  std::memset(&request, 0, sizeof request);
  request.version = WEBAPP_RECORD_VERSION;
  request.method = method;
  request.url = walk.rest();
  request.query = query.empty() ? nullptr : query.c_str();
  request.allocate = std::malloc;
  return request;
}

// Bodies arriving whose request was looked at once (its later parts need no
// second look). Some are not kept: those that passed their route's limit,
// and those sent to static files, which take none. Their bytes are dropped
// as they come, so that the receive buffer never fills with them (a full one
// is refused by the HTTP layer in its own words), and the request is
// answered once the body is all in (413 for one past its limit): a client
// still sending would not read an earlier reply. The size is what the head
// announced, or every byte seen where more came (or none was announced).
struct WatchedBody {
  uint64_t announced = 0;
  uint64_t seen = 0;
  bool dropped = false;
  uint64_t size() const { return std::max(announced, seen); }
};
std::mutex gOversizeMutex;
std::map<nev_connection*, WatchedBody>& oversizeBodies() {
  static std::map<nev_connection*, WatchedBody> bodies;
  return bodies;
}
// How many bodies the map holds, read without its mutex: while it holds
// none, a request looks no further. A connection's own entry is made on
// the path of its own earlier events, so it is never missed.
std::atomic<size_t> gOversizeCount{0};

// The size the request's body has at least: its announced length, or what has come of it.
uint64_t announcedBodySize(const nev_http_view* view) {
  const nev_slice* length = nev_http_find_header(view, "Content-Length");
  if (length == nullptr) return view->body.len;
  return std::strtoull(sliceText(*length).c_str(), nullptr, 10);  // checked by the parser
}

// The limit the route's application puts on its body; 0 for none.
int64_t bodyLimitOf(WEBAPP* app, const SegmentWalk& walk) {
  if (app->bodyLimit == nullptr) return 0;
  const char* rest = walk.rest();
  return app->bodyLimit(rest[0] == '/' ? rest + 1 : rest);
}

// Whether the route reads the body of its requests: the application takes
// one for the method, and the route's limit (limit, from bodyLimitOf) does
// not say it reads none. A body nobody reads is dropped as it comes,
// whoever sends it, and the request answered once it is in.
bool routeReadsBody(const WEBAPP* app, int method, int64_t limit) {
  return method < WEBAPP_METHOD_COUNT && app->bodyByMethod[method] != 0 && limit >= 0;
}

// Takes the connection's watched body, if any: the size of one dropped as
// it came, or 0.
uint64_t takeOversizeBody(nev_connection* conn) {
  if (gOversizeCount.load(std::memory_order_relaxed) == 0) return 0;
  std::lock_guard<std::mutex> hold(gOversizeMutex);
  auto found = oversizeBodies().find(conn);
  if (found == oversizeBodies().end()) return 0;
  uint64_t size = found->second.dropped ? found->second.size() : 0;
  oversizeBodies().erase(found);
  gOversizeCount.fetch_sub(1, std::memory_order_relaxed);
  return size;
}

// A part of a request's body worth a look: the request has a body (its
// length announced, or chunks to come), or a body passed its limit
// somewhere. Most requests (those without one) end here, with no lock taken
// and no path walked.
bool bodyWorthWatching(const nev_http_view* view) {
  return gOversizeCount.load(std::memory_order_relaxed) != 0 || announcedBodySize(view) != 0 ||
         nev_http_find_header(view, "Transfer-Encoding") != nullptr;
}

// A body larger than the application takes for the route is answered 413
// before it is parsed: a parse costs many times the body's size.
// oversize: the size of a body dropped as it came (see oversizeBodies), or 0.
bool bodyPastLimit(nev_connection* conn, const nev_http_view* view, WEBAPP* app, const SegmentWalk& walk, int method,
                   uint64_t oversize) {
  uint64_t size = std::max<uint64_t>(oversize, view->body.len);
  if (app->bodyLimit == nullptr || size == 0) return false;
  int64_t limit = bodyLimitOf(app, walk);
  if (limit <= 0 || size <= static_cast<uint64_t>(limit)) return false;
  if (app->bodyRefused != nullptr) {
    std::string query = sliceText(view->query);
    WebAppRequestRecord request = requestRecord(method, walk, query);
    void* reply = nullptr;
    bool raw = app->contentMode == WEBAPP_CONTENT_RAW;
    int status = app->bodyRefused(&request, size, limit, &reply);
    writeReply(conn, status >= 200 && status <= 599 ? status : 413, raw, reply);
    releaseReply(raw, reply);
    return true;
  }
  if (app->router == &::router) {  // the administration application answers everything with 200
    zvJsonPtr reply = admin::bodyTooLongReply(limit);
    nev_http_status_line(conn, 200, extraHeadersOf(conn));
    sendJsonBlock(conn, zvJsonToString(reply.get()));
    return true;
  }
  char text[256];
  snprintf(text, sizeof text,
           "{\"success\":false,\"errorCode\":9006,\"errorMessage\":\"The request body of %zu bytes is larger than "
           "the %lld bytes this command accepts\"}",
           static_cast<size_t>(size), static_cast<long long>(limit));
  nev_http_status_line(conn, 413, extraHeadersOf(conn));
  sendJsonBlock(conn, text);
  return true;
}

// What the head of a request carries for its application: the token and
// the Basic credentials, as far as the application takes them.
struct HeadCredentials {
  HeadCredentials(const nev_http_view* view, const WEBAPP* app) {
    withToken = app->tokenMode != 0;
    if (withToken) {
      const nev_slice* value = nev_http_find_header(view, "token");
      if (value != nullptr && value->len <= kTokenMax) token = sliceText(*value);
    }
    if (app->basicAuthMode != WEBAPP_AUTH_NONE) {
      const nev_slice* value = nev_http_find_header(view, "Authorization");
      withCredentials = value != nullptr && decodeBasicCredentials(value->p, value->len, &credentials);
    }
  }
  // Without the credentials the application requires: answered with the challenge.
  bool missing(const WEBAPP* app) const { return !withCredentials && app->basicAuthMode == WEBAPP_AUTH_REQUIRED; }
  // Credentials osprey refuses to pass on (too long, a NUL or a line break): answered with the challenge too.
  bool refused() const { return credentials.refusedWhy != nullptr; }
  // The credentials, and the server they log on to.
  void fill(WebAppRequestRecord* request, nev_connection* conn) const {
    const WebServerThreadData* record = recordOf(conn);
    request->linkedServer = record != nullptr ? record->linked_vix_server : nullptr;
    request->token = withToken ? token.c_str() : nullptr;
    request->user = withCredentials ? credentials.user : nullptr;
    request->password = withCredentials ? credentials.password : nullptr;
  }

  std::string token;
  bool withToken = false;
  BasicCredentials credentials;
  bool withCredentials = false;
};

// Basic credentials with a part too long to pass on reach no application:
// the log names the user that was tried.
void logRefusedCredentials(nev_connection* conn, const BasicCredentials& credentials) {
  char address[64] = "";
  nev_conn_addr_to_str(conn, address, sizeof address, NEV_SOCK_STRINGIFY_IP | NEV_SOCK_STRINGIFY_REMOTE);
  logf(OSPREY_LOG_WARNING, "osprey - Basic credentials of user [%s] from %s refused - %s",
       appkit::loggableName(credentials.refusedUser).c_str(), address, credentials.refusedWhy);
}

// Answers the request through the application; false leaves it to static
// serving.
bool dispatchToWebApp(nev_connection* conn, const nev_http_view* view, WEBAPP* app, SegmentWalk& walk, int method,
                      uint64_t oversize) {
  const HeadCredentials head(view, app);
  if (head.refused() || head.missing(app)) {
    if (head.refused()) logRefusedCredentials(conn, head.credentials);
    sendBasicChallenge(conn);
    return true;
  }
  bool raw = app->contentMode == WEBAPP_CONTENT_RAW;
  if (bodyPastLimit(conn, view, app, walk, method, oversize)) return true;
  Body body;
  if (method < WEBAPP_METHOD_COUNT && app->bodyByMethod[method] != 0) {
    if (const int refusal = readBody(view, app, raw, &body)) {
      nev_http_send_error(conn, refusal,
                          refusal == 413 ? "The request's JSON holds too many values"
                                         : "Too many large requests at once; try again later",
                          refusal == 503 ? "Retry-After: 1\r\n" : nullptr);
      return true;
    }
    if (!raw && body.json == nullptr && !body.jsonNull && app->bodyByMethod[method] == 1) {
      // Refused before the application sees it; the body says why, in the
      // members every application's failures carry.
      nev_http_status_line(conn, body.invalidParameter ? 200 : 400, extraHeadersOf(conn));
      sendJsonBlock(conn, body.refusal.empty()
                              ? kBodyNotJson
                              : bodyRefusalJson(body.invalidParameter ? 9007 : 9006, body.refusal).c_str());
      return true;
    }
  }
  std::string query = sliceText(view->query);
  WebAppRequestRecord request = requestRecord(method, walk, query);
  head.fill(&request, conn);

  void* bodyArgument = nullptr;
  if (body.present) bodyArgument = raw ? static_cast<void*>(body.text.data()) : body.json;
  if (body.present && raw) request.bodyLength = body.text.size();
  void* reply = nullptr;
  int status;
  if (app->routerXtd != nullptr) {
    status = app->routerXtd(&request, bodyArgument, &reply);
  } else {
    if (method != WEBAPP_METHOD_POST) return false;
    const char* command = request.url[0] == '/' ? request.url + 1 : request.url;
    json_object* jsonReply = nullptr;
    app->router(command, request.token, body.json, &jsonReply);
    reply = jsonReply;
    status = 0;
  }
  if (status == 0) status = 200;
  if (status == -1) {
    releaseReply(raw, reply);
    return false;
  }
  // Applications return their own error codes (8006, 9006, 101...) as the
  // status. Only 200-599 can end an HTTP exchange: a four-digit status makes
  // clients drop the whole reply, and a 1xx one leaves them waiting for the
  // real answer. The code itself stays in the reply's body.
  if (status < 200 || status > 599) status = httpStatusOfAppCode(status);
  writeReply(conn, status, raw, reply);
  releaseReply(raw, reply);
  return true;
}


// The application the request's path names (walk then stands after its
// prefix), or null.
WEBAPP* appOfRequest(SegmentWalk& walk) {
  const char* first = walk.next();
  std::string segment = first != nullptr ? first : "";
  if (strcasecmp(segment.c_str(), "build") == 0) {
    const char* stage = walk.next();
    if (stage != nullptr && (strcasecmp(stage, "production") == 0 || strcasecmp(stage, "testing") == 0)) {
      const char* third = walk.next();
      segment = third != nullptr ? third : "";
    }
  }
  return segment.empty() ? nullptr : findByPrefix(webApps(), segment.c_str());
}

// Remembers what was decided for the body arriving; one not kept leaves
// the buffer as it comes.
void watchFromNowOn(nev_connection* conn, const nev_http_view* view, bool dropped) {
  const WatchedBody body{announcedBodySize(view), view->body.len, dropped};
  if (!dropped && view->body.len >= body.size()) return;  // whole already: nothing more comes
  std::lock_guard<std::mutex> hold(gOversizeMutex);
  if (oversizeBodies().emplace(conn, body).second) gOversizeCount.fetch_add(1, std::memory_order_relaxed);
  if (dropped) conn->flags |= NEV_CONN_DROP_CHUNK;
}

// The workbench's GET serves its pages and its description of calls, to any
// site: no application is reached.
bool servesPagesOrDescription(const WEBAPP* app, int method) {
  return method == WEBAPP_METHOD_GET && app->getAPI != nullptr && strcasecmp(app->prefix, "plover") == 0;
}

// Static serving reads no body but a program's or a forwarded request's.
bool staticServingReadsBody(const nev_http_view* view) {
  ServerRun* run = gCurrentRun.load();
  return run == nullptr || nev_http_request_reads_body(view, run->serveOptions());
}

// A request whose answer its head decides (the Basic credentials it
// requires are missing, or the application's own look at the head, its
// path, method and credentials, answers it) is answered before its body is
// read: the body then goes as it comes, and nobody keeps it for a request
// that cannot use it. So is one its application leaves to static serving,
// unless that reads the body. One it
// refuses for the body its head announces (a log-on's, past what a log-on
// takes) is answered as any body past its limit and closed: nobody waits
// for bytes nobody reads.
bool answeredFromHead(nev_connection* conn, const nev_http_view* view, WEBAPP* app, const SegmentWalk& walk,
                      int method) {
  const HeadCredentials head(view, app);
  if (head.refused() || head.missing(app)) {
    // Refused credentials reach no application: it would log the logon of a user without a name again.
    if (head.refused()) logRefusedCredentials(conn, head.credentials);
    sendBasicChallenge(conn);
  } else if (app->credentialsRefused != nullptr) {
    std::string query = sliceText(view->query);
    WebAppRequestRecord request = requestRecord(method, walk, query);
    head.fill(&request, conn);
    request.bodyLength = announcedBodySize(view);
    void* reply = nullptr;
    const bool raw = app->contentMode == WEBAPP_CONTENT_RAW;
    const int status = app->credentialsRefused(&request, &reply);
    if (status == 0) {
      releaseReply(raw, reply);
      return false;
    }
    if (status == -1) {
      // Not the application's path: static serving answers it, from its
      // head as well when it reads no body (a program's or a forwarded
      // request's it does).
      releaseReply(raw, reply);
      if (staticServingReadsBody(view)) return false;
      serveStatic(conn, view);
      nev_http_answered_before_body(conn);
      return true;
    }
    if (status == 413 && reply == nullptr) {
      if (!bodyPastLimit(conn, view, app, walk, method, request.bodyLength)) return false;
      conn->flags |= NEV_CONN_CLOSE_AFTER_SEND;
    } else {
      writeReply(conn, status >= 200 && status <= 599 ? status : 401, raw, reply);
      releaseReply(raw, reply);
    }
  } else {
    return false;
  }
  nev_http_answered_before_body(conn);
  return true;
}

// A request's head is whole (shown before any body byte when none came
// with it), or part of its body has come: once it is known that nobody will read
// it (a static file's), or that it passes what its application takes for
// the route, the rest is not kept (see oversizeBodies); a request that is
// refused from its head alone is answered now.
void watchBody(nev_connection* conn, const nev_http_view* view) {
  {
    std::lock_guard<std::mutex> hold(gOversizeMutex);
    auto found = oversizeBodies().find(conn);
    if (found != oversizeBodies().end()) {
      WatchedBody& body = found->second;
      if (!body.dropped) return;
      body.seen += view->body.len;  // each part once: a dropped part leaves the buffer
      body.announced = std::max(body.announced, announcedBodySize(view));
      conn->flags |= NEV_CONN_DROP_CHUNK;
      return;
    }
  }
  SegmentWalk walk(view->uri);
  WEBAPP* app = appOfRequest(walk);
  int method = app != nullptr ? webAppMethodCode(view->method.p, view->method.len) : 0;
  if (method == 0) {
    watchFromNowOn(conn, view, !staticServingReadsBody(view));
    return;
  }
  // A request for another site is refused before its body, as one without
  // its credentials is: nobody reads a body for an answer known from the head.
  // Answered: the HTTP layer drops the rest and raises no request event.
  if (!servesPagesOrDescription(app, method) && refuseForeignRequest(conn, view, false)) {
    nev_http_answered_before_body(conn);
    return;
  }
  if (answeredFromHead(conn, view, app, walk, method)) return;
  uint64_t size = std::max<uint64_t>(announcedBodySize(view), view->body.len);
  int64_t limit = bodyLimitOf(app, walk);
  watchFromNowOn(conn, view, !routeReadsBody(app, method, limit) || (limit > 0 && size > static_cast<uint64_t>(limit)));
}

// The header's value for the log: control bytes and overlong values would
// forge or flood its lines.
std::string headerForLog(const nev_http_view* view, const char* name) {
  const nev_slice* value = nev_http_find_header(view, name);
  if (value == nullptr) return "none";
  std::string text = sliceText(*value).substr(0, 200);
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return text;
}

}  // namespace

// Applications act on the token or the socket a request brings, with no
// cookie a browser would keep to its own site: a page of a rebound name must
// not reach them from its visitor's machine. Answers 403 and logs when the
// request is not this server's own (withOrigin: nor from its own pages).
bool refuseForeignRequest(nev_connection* conn, const nev_http_view* view, bool withOrigin) {
  ServerRun* run = gCurrentRun.load();
  if (run == nullptr) return false;
  const char* why = nev_http_foreign_request(*view, conn, run->ownSite(), withOrigin);
  if (why == nullptr) return false;
  char address[64] = "";
  nev_conn_addr_to_str(conn, address, sizeof address, NEV_SOCK_STRINGIFY_IP | NEV_SOCK_STRINGIFY_REMOTE);
  logf(OSPREY_LOG_WARNING, "osprey - Refused %s %.*s from %s - %s (Host [%s], Origin [%s]).",
       nev_http_find_header(view, "Upgrade") != nullptr ? "WebSocket handshake" : "request", static_cast<int>(std::min<size_t>(view->uri.len, 200)),
       view->uri.p, address, why, headerForLog(view, "Host").c_str(), headerForLog(view, "Origin").c_str());
  nev_http_send_error(conn, 403, nullptr, nullptr);
  return true;
}

namespace {

// Names the connection's client to the applications called on this thread
// (their failed log-ons are counted per address), and lets them ask whether
// it is still connected (long work for a client that left stops), until the
// scope ends. The connection's own thread runs the call, so its socket stays
// open meanwhile.
class ClientAddressScope {
 public:
  explicit ClientAddressScope(nev_connection* conn) {
    char address[64] = "";
    nev_conn_addr_to_str(conn, address, sizeof address, NEV_SOCK_STRINGIFY_IP | NEV_SOCK_STRINGIFY_REMOTE);
    VOKTSetClientAddress(address);
    VOKTSetClientSocket(conn->sock);
  }
  ~ClientAddressScope() {
    VOKTSetClientAddress(nullptr);
    VOKTSetClientSocket(-1);
  }
  ClientAddressScope(const ClientAddressScope&) = delete;
  ClientAddressScope& operator=(const ClientAddressScope&) = delete;
};

void routeHttpRequest(nev_connection* conn, const nev_http_view* view) {
  // Taken whichever way the request goes: the connection's next request starts afresh.
  const uint64_t oversize = takeOversizeBody(conn);
  SegmentWalk walk(view->uri);
  WEBAPP* app = appOfRequest(walk);
  int method = app != nullptr ? webAppMethodCode(view->method.p, view->method.len) : 0;
  if (app == nullptr && namesApplicationOnceRead(view->uri)) {
    nev_http_send_error(conn, 404, nullptr, nullptr);
    return;
  }
  if (method == 0) {
    serveStatic(conn, view);
    return;
  }
  ClientAddressScope client(conn);
  if (servesPagesOrDescription(app, method)) {
    const char* next = walk.next();
    if (view->query.len > 0 && next != nullptr && strcasecmp(next, "zvGetApi") == 0) {
      sendRemotingDescription(conn, app);
    } else {
      serveStatic(conn, view);
    }
    return;
  }
  if (refuseForeignRequest(conn, view, false)) return;
  if (!dispatchToWebApp(conn, view, app, walk, method, oversize)) serveStatic(conn, view);
}

// ---- Websocket sessions ----

// An upgrade on a path no websocket application serves is refused before
// the switch, not accepted and left without a session.
void refuseUnservedUpgrade(nev_connection* conn, const nev_http_view* view) {
  if (refuseForeignRequest(conn, view, true)) return;
  SegmentWalk walk(view->uri);
  const char* segment = walk.next();
  if (segment == nullptr || findByPrefix(websocketApps(), segment) == nullptr)
    nev_http_send_error(conn, 404, nullptr, nullptr);
}

void openSession(nev_connection* conn, const nev_http_view* view) {
  SegmentWalk walk(view->uri);
  const char* segment = walk.next();
  if (segment == nullptr) return;
  WebsocketApp* app = findByPrefix(websocketApps(), segment);
  if (app == nullptr) return;  // the connection stays open without an application
  char error[kMessageSize] = {};
  WebsocketAppSession* session = nullptr;
  if (app->connectSession != nullptr) {
    session = app->connectSession(app, conn, error);
  } else {
    snprintf(error, sizeof error,
             "Not able to connect websocket application [%s]. [connectSession] symbols was not "
             "provided by the application library [%s].",
             app->prefix, app->library);
  }
  conn->private_word = session;
  if (session == nullptr) {
    nev_ws_send_frame(conn, NEV_WS_OP_TEXT, error, std::strlen(error));
    // After the message is out: closing at once would drop it unsent.
    conn->flags |= NEV_CONN_CLOSE_AFTER_SEND;
    return;
  }
  // Until its peer logs in, the session's connection is held to small
  // frames and a short time, and is the first to go when the slots are full.
  if (!session->loggedIn) nev_ws_await_login(conn, kMaxFrameBeforeLogin, clientTimeLimit(kLoginSeconds));
  std::lock_guard<std::mutex> hold(gSessionsMutex);
  sessions()[conn] = SessionEntry{session, app};
}

void passFrame(nev_connection* conn, const nev_ws_frame* frame) {
  auto* session = static_cast<WebsocketAppSession*>(conn->private_word);
  if (session == nullptr || session->handler == nullptr) return;
  char* reply = nullptr;
  size_t length = 0;
  session->handler(session, reinterpret_cast<const char*>(frame->data), frame->size, &reply, &length);
  if (session->loggedIn) nev_ws_logged_in(conn);
  if (reply != nullptr && length > 0) nev_ws_send_frame(conn, NEV_WS_OP_TEXT, reply, length);
  VOKTFree(reply);
}

// Whoever takes the entry out of the table ends the session: the close event
// or the teardown, never both.
bool takeSession(nev_connection* conn, SessionEntry* entry) {
  std::lock_guard<std::mutex> hold(gSessionsMutex);
  auto found = sessions().find(conn);
  if (found == sessions().end()) return false;
  *entry = found->second;
  sessions().erase(found);
  return true;
}

void endSession(nev_connection* conn, const SessionEntry& entry) {
  char error[kMessageSize] = {};
  if (entry.app->disconnectSession != nullptr) entry.app->disconnectSession(conn, entry.session, error, entry.app);
}

void closeSession(nev_connection* conn) {
  appCalls().enterAlways();
  SessionEntry entry;
  if (takeSession(conn, &entry)) endSession(conn, entry);
  conn->private_word = nullptr;
  appCalls().leave();
}

}  // namespace

void setCurrentRun(ServerRun* run) { gCurrentRun.store(run); }

void clearCurrentRun(ServerRun* run) { gCurrentRun.compare_exchange_strong(run, nullptr); }

void disconnectRemainingSessions() {
  std::map<nev_connection*, SessionEntry> remaining;
  {
    std::lock_guard<std::mutex> hold(gSessionsMutex);
    remaining.swap(sessions());
  }
  for (const auto& [conn, entry] : remaining) endSession(nullptr, entry);
}

namespace {

// Every event of the web server's connections; may throw (applications).
void handleEvent(nev_connection* conn, int event, void* data) {
  if (event == NEV_EVENT_HTTP_CHUNK && !bodyWorthWatching(static_cast<const nev_http_view*>(data))) return;
  // The client is named only where an application may be called: the
  // engine's other events (reads, writes, poll rounds) come many times a
  // request, and a request goes to an application only when
  // routeHttpRequest finds one (static files call none). Writing the
  // address out on each would cost a static file a noticeable share of its
  // time.
  if (event == NEV_EVENT_CLOSE) {
    takeOversizeBody(conn);
    if (conn->private_word != nullptr) {
      ClientAddressScope client(conn);
      closeSession(conn);
    }
    return;
  }
  if (event != NEV_EVENT_HTTP_REQUEST && event != NEV_EVENT_HTTP_CHUNK && event != NEV_EVENT_WS_HANDSHAKE_REQUEST &&
      event != NEV_EVENT_WS_HANDSHAKE_DONE && event != NEV_EVENT_WS_FRAME)
    return;
  std::optional<ClientAddressScope> client;
  if (event != NEV_EVENT_HTTP_REQUEST) client.emplace(conn);
  if (event == NEV_EVENT_WS_HANDSHAKE_REQUEST) {
    refuseUnservedUpgrade(conn, static_cast<const nev_http_view*>(data));
    return;
  }
  AppCall call;
  if (event == NEV_EVENT_HTTP_CHUNK) {
    if (call) watchBody(conn, static_cast<const nev_http_view*>(data));
    return;
  }
  if (!call) {
    // The server is stopping: no application is called any more.
    if (event == NEV_EVENT_HTTP_REQUEST) nev_http_send_error(conn, 503, nullptr, nullptr);
    return;
  }
  switch (event) {
    case NEV_EVENT_HTTP_REQUEST:
      routeHttpRequest(conn, static_cast<const nev_http_view*>(data));
      break;
    case NEV_EVENT_WS_HANDSHAKE_DONE:
      openSession(conn, static_cast<const nev_http_view*>(data));
      break;
    case NEV_EVENT_WS_FRAME:
      passFrame(conn, static_cast<const nev_ws_frame*>(data));
      break;
  }
}

}  // namespace

void webServerEventHandler(nev_connection* conn, int event, void* data, nev_unlock_fn unlock) {
  if (unlock != nullptr) unlock(conn);
  guardHandler(conn, "webServerEventHandler", [&] { handleEvent(conn, event, data); });
}

}  // namespace osprey
