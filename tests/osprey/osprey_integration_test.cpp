// The plug-in end to end: the built heron (and a fake database server) run in
// temporary trees, driven over real sockets and by real peers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_tree.h"

using namespace ospreytest;
using testcommon::free_port;
using testcommon::run_command;

namespace {

const std::vector<std::string> kAllFixtures = {"echoapp.so", "authapp.so", "rawapp.so", "failapp.so",
                                               "mqttapp.so", "oldapp.so",  "wsecho.so", "wsnoconnect.so"};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string portText(int port) { return std::to_string(port); }

// heron started in a tree; its log and standard streams are kept in the tree.
class Heron {
 public:
  Heron(const TestTree& tree, const std::vector<std::string>& args = {"-s"}) : tree_(tree) {
    std::vector<std::string> argv = {tree.path("heron")};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(
        argv, tree.root(), std::map<std::string, std::string>{{"OSPREY_FIXTURE_EVENTS", tree.eventsPath()}},
        tree.path("heron.out"), tree.path("heron.err"));
  }
  bool waitReady() { return waitForText(tree_.path("heron.log"), "osprey - Web server is ready", 30000); }
  // SIGTERM, then the exit within the teardown's time.
  int stop(int timeoutMs = 20000) {
    process_->signal(SIGTERM);
    return process_->wait(timeoutMs);
  }
  int wait(int timeoutMs) { return process_->wait(timeoutMs); }
  std::string log() const { return tree_.read("heron.log"); }
  std::string err() const { return tree_.read("heron.err"); }
  std::string out() const { return tree_.read("heron.out"); }

 private:
  const TestTree& tree_;
  std::unique_ptr<Process> process_;
};

std::string httpConfig(int port, const std::string& extra = "") {
  return "{\n  \"listening_http_port\": \"" + portText(port) + "\"" + extra + "\n}\n";
}

const char* kWelcome = "<html><body>welcome</body></html>";

// ---------------------------------------------------------------------------

TEST(HeronConfig, LookupOrderAndMissingFiles) {
  // Nowhere: console mode prints the usage, logs both places tried, ends 9006.
  {
    TestTree tree({});
    std::remove(tree.path("config").c_str());
    Heron heron(tree, {});
    ASSERT_EQ(heron.wait(20000), 1);
    EXPECT_TRUE(contains(heron.out(), "Brenlox Web Server-1.0.0\nParameters:\n -install  to install the service.\n"));
    std::string log = heron.log();
    EXPECT_TRUE(contains(log, "ERROR - ")) << log;
    EXPECT_TRUE(contains(log, "Not able to load Web Server configuration from [../config/osprey.json] or "
                              "[./config/osprey.json] - neither file exists. - -1"))
        << log;
    EXPECT_TRUE(contains(log, "osprey - Couldn't start Web server. Not able to load configuration. - 9006")) << log;
    EXPECT_TRUE(contains(log, "INFO - ")) << log;
    EXPECT_FALSE(hasSanitizerReport(heron.err())) << heron.err();
  }
  // An invalid ../config/osprey.json hides a valid ./config/osprey.json.
  {
    TestTree outer({});
    TestTree& tree = outer;
    tree.write("run/.keep", "");
    std::filesystem::copy_file(tree.path("heron"), tree.path("run/heron"));
    std::filesystem::create_symlink(tree.path("web"), tree.path("run/web"));
    tree.write("config/osprey.json", "{ not json");
    tree.write("run/config/osprey.json", httpConfig(free_port()));
    Process heron({tree.path("run/heron")}, tree.path("run"), {}, tree.path("out"), tree.path("err"));
    ASSERT_EQ(heron.wait(20000), 1);
    std::string log = tree.read("run/heron.log");
    EXPECT_TRUE(
        contains(log, "Not able to load Web Server configuration from [../config/osprey.json]. Invalid JSON document "
                      "at line 1, column 3."))
        << log;
    EXPECT_TRUE(contains(log, " - 9006")) << log;
  }
  // A valid ../config/osprey.json wins over ./config/osprey.json.
  {
    TestTree tree({});
    std::filesystem::create_directories(tree.path("run"));
    std::filesystem::copy_file(tree.path("heron"), tree.path("run/heron"));
    std::filesystem::create_symlink(tree.path("web"), tree.path("run/web"));
    int outerPort = free_port();
    int innerPort = free_port();
    tree.write("config/osprey.json", httpConfig(outerPort));
    tree.write("run/config/osprey.json", httpConfig(innerPort));
    Process heron({tree.path("run/heron"), "-s"}, tree.path("run"), {}, tree.path("out"), tree.path("err"));
    ASSERT_TRUE(waitForText(tree.path("run/heron.log"), "osprey - Web server is ready", 30000));
    EXPECT_TRUE(contains(tree.read("run/heron.log"), "HTTP server listening at port " + portText(outerPort)));
    heron.signal(SIGTERM);
    EXPECT_EQ(heron.wait(20000), 0);
    EXPECT_FALSE(hasSanitizerReport(tree.read("err"))) << tree.read("err");
  }
}

// ---------------------------------------------------------------------------

class HeronApps : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<TestTree>(kAllFixtures);
    port_ = free_port();
    tree_->write("web/index.html", kWelcome);
    tree_->write("config/osprey.json", R"({
  "listening_http_port": ")" + portText(port_) +
                                           R"(",
  "extra_headers": ["X-Extra: 1", "", "X-Other: 2", "X-Ends-Head: 3\r\n"],
  "mqtt_enabled": "TRUE",
  "mqtt_statistics_interval": 3,
  "mqtt_statistics_persistence_interval": 0,
  "mqtt_conn_inactive_timeout": "45",
  "web_thread_count": {"bad": 1},
  "applications": ["echo;echoapp", "auth;authapp.dll", "raw;rawapp.so", "old;oldapp",
                   "rest;echoapp", "build;echoapp", "MQTT;mqttapp", "mqtt;mqttapp",
                   "echo;rawapp", "bad entry", "missing;nosuchlib"],
  "websocket_applications": ["ws;wsecho", "wsno;wsnoconnect"]
})");
    heron_ = std::make_unique<Heron>(*tree_);
    ASSERT_TRUE(heron_->waitReady()) << heron_->log();
  }
  void TearDown() override {
    if (heron_) {
      EXPECT_EQ(heron_->stop(), 0);
      EXPECT_FALSE(hasSanitizerReport(heron_->err())) << heron_->err();
    }
  }

  std::unique_ptr<TestTree> tree_;
  std::unique_ptr<Heron> heron_;
  int port_ = 0;
};

TEST_F(HeronApps, RoutesRequestsToTheApplications) {
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::vector<std::string> inBody;
    std::vector<std::string> notInBody;
  } cases[] = {
      {"GET",
       "/echo/items/7?a=1&b=2",
       {"token: tok123"},
       "",
       200,
       {R"("method":2)", R"("url":"/items/7")", R"("query":"a=1&b=2")", R"("token":"tok123")", R"("user":null)",
        R"("version":1)"},
       {}},
      {"GET", "/ECHO/x", {}, "", 200, {R"("url":"/x")", R"("token":"")", R"("query":null)"}, {}},
      {"GET", "/echo", {}, "", 200, {R"("url":"")"}, {}},
      {"POST", "/echo/p", {}, R"({"k":1})", 200, {R"("method":1)", R"("body":{"k":1})"}, {}},
      {"PUT", "/echo/p", {}, "not json", 200, {R"("method":3)"}, {R"("body")"}},
      {"DELETE", "/echo/d", {}, "", 200, {R"("method":4)"}, {}},
      {"PATCH", "/echo/d", {}, "", 200, {R"("method":6)"}, {}},
      {"OPTIONS", "/echo/d", {}, "", 200, {R"("method":5)"}, {}},
      {"GET",
       "/echo/x",
       {"Authorization: Basic dXNlcjpwYXNz"},
       "",
       200,
       {R"("user":"user")", R"("password":"pass")"},
       {}},
      {"GET", "/echo/x", {"Authorization: Basic dXNlcg=="}, "", 200, {R"("user":"user")", R"("password":"")"}, {}},
      {"GET", "/auth/x", {"Authorization: Basic dXNlcjpwYXNz"}, "", 200, {R"("user":"user")"}, {}},
      {"GET", "/echo/x", {"token: " + std::string(1024, 't')}, "", 200, {R"("token":"")"}, {}},
      {"POST",
       "/old/doThing",
       {"token: abc"},
       R"({"a":1})",
       200,
       {R"("command":"doThing")", R"("token":"abc")", R"("request":{"a":1})"},
       {}},
      {"POST", "/build/production/rest/items/7", {}, "{}", 200, {R"("url":"/items/7")"}, {}},
      {"POST", "/build/other/x", {}, "{}", 200, {R"("url":"/x")"}, {}},
      {"GET", "/echo/status/404", {}, "", 404, {R"("method":2)"}, {}},
      {"GET", "/echo/status/-5", {}, "", 500, {R"("method":2)"}, {}},
      // An application's own code is no HTTP status: it stays in the body. A
      // route the application does not support is not found, a request that
      // lacks what the route needs is a bad one.
      {"GET", "/echo/status/8006", {}, "", 404, {R"("method":2)"}, {}},
      {"GET", "/echo/status/9006", {}, "", 400, {R"("method":2)"}, {}},
      {"GET", "/echo/status/10001", {}, "", 500, {R"("method":2)"}, {}},
      {"GET", "/echo/status/101", {}, "", 500, {R"("method":2)"}, {}},
  };
  for (const Case& c : cases) {
    HttpReply reply = httpCall(port_, c.method, c.target, c.headers, c.body, !c.body.empty());
    std::string label = c.method + " " + c.target;
    EXPECT_EQ(reply.status, c.status) << label << "\n" << reply.head << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "text/json; charset=utf-8") << label;
    EXPECT_EQ(reply.header("X-Extra"), "1") << label;
    EXPECT_EQ(reply.header("X-Other"), "2") << label;
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size())) << label;
    for (const std::string& part : c.inBody)
      EXPECT_TRUE(contains(reply.body, part)) << label << ": " << part << "\n" << reply.body;
    for (const std::string& part : c.notInBody) EXPECT_FALSE(contains(reply.body, part)) << label << ": " << part;
  }
  // A method is its whole name, in its case (RFC 9110): one the server does
  // not implement reaches no application, so "DELETEX" never deletes what a
  // filter of DELETE let through.
  for (const std::string method : {"POSTX", "post", "DELETEME", "Get"}) {
    HttpReply reply = httpCall(port_, method, "/echo/p", {}, "{}", true);
    EXPECT_EQ(reply.status, 501) << method << "\n" << reply.head << reply.body;
    EXPECT_FALSE(contains(reply.body, R"("method")")) << method << "\n" << reply.body;
  }
}

TEST_F(HeronApps, RepliesWithoutBodiesAndRefusals) {
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string contentType;
  } cases[] = {
      {"GET", "/echo/empty/204", {}, "", 204, "text/json; charset=utf-8"},
      {"GET", "/echo/none/201", {}, "", 201, "text/json; charset=utf-8"},
      {"GET", "/echo/none/409", {}, "", 409, "text/plain; charset=iso-8859-1"},
      {"GET", "/auth/x", {}, "", 401, "text/plain; charset=iso-8859-1"},
      {"GET", "/auth/x", {"Authorization: Basic OnBhc3M="}, "", 401, "text/plain; charset=iso-8859-1"},
      {"GET", "/auth/x", {"Authorization: Basic " + std::string(4000, 'Q')}, "", 401, "text/plain; charset=iso-8859-1"},
      // "ADMIN:TRUVE\0junk": never handed on cut at the NUL.
      {"GET", "/auth/x", {"Authorization: Basic QURNSU46VFJVVkUAanVuaw=="}, "", 401, "text/plain; charset=iso-8859-1"},
  };
  for (const Case& c : cases) {
    HttpReply reply = httpCall(port_, c.method, c.target, c.headers, c.body, c.method == "POST");
    std::string label = c.method + " " + c.target;
    EXPECT_EQ(reply.status, c.status) << label << "\n" << reply.head;
    EXPECT_EQ(reply.header("Content-Type"), c.contentType) << label;
    EXPECT_EQ(reply.header("Content-Length"), "0") << label;
    EXPECT_EQ(reply.header("X-Extra"), "1") << label;
    EXPECT_TRUE(reply.body.empty()) << label;
    // A 401 names the scheme and realm the client must answer with.
    EXPECT_EQ(reply.header("WWW-Authenticate"),
              c.status == 401 ? R"(Basic realm="brenlox.local", charset="UTF-8")" : "")
        << label;
  }
  // A body that is not JSON never reaches the application; the refusal says why.
  for (const std::string body : {"not json", "", "{\"a\":1,}"}) {
    HttpReply reply = httpCall(port_, "POST", "/echo/p", {}, body, true);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.header("X-Extra"), "1") << body;
    EXPECT_NE(reply.body.find(R"("errorCode":9006)"), std::string::npos) << reply.body;
  }
}

TEST_F(HeronApps, ApplicationRepliesCloseWhenTheClientAskedForIt) {
  // Clients that asked to close may read until the connection ends.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /echo/x HTTP/1.0\r\n\r\n", 200},
      {"GET /echo/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
      {"GET /auth/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 401},
      {"POST /echo/x HTTP/1.0\r\nContent-Length: 3\r\n\r\nbad", 400},
      // Refused from the head, before the body is read.
      {"POST /auth/x HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", 401},
      {"POST /auth/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", 401},
      {"POST /echo/x HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", 403},
  };
  for (const Case& c : cases) {
    HttpReply reply = httpRequest(port_, c.request, true);
    EXPECT_EQ(reply.status, c.status) << c.request << reply.head;
    EXPECT_TRUE(reply.peer_closed) << c.request;
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size())) << c.request;
  }
}

TEST_F(HeronApps, RawRepliesAndBodyEscapes) {
  // RAW: the application's own head; escapes folded in one pass, the ones
  // JSON must see kept.
  HttpReply raw = httpCall(port_, "POST", "/raw/status/201", {}, R"({"s":"caf\u00e9 \u0022q\u0022 \\u0041 \u0000"})");
  EXPECT_EQ(raw.status, 201) << raw.head;
  EXPECT_EQ(raw.header("X-Fixture"), "raw");
  EXPECT_EQ(raw.header("X-Extra"), "1");
  EXPECT_EQ(raw.body, "{\"s\":\"caf\xc3\xa9 \\u0022q\\u0022 \\\\u0041 \\u0000\"}");
  HttpReply none = httpCall(port_, "GET", "/raw/none/202");
  EXPECT_EQ(none.status, 202);
  EXPECT_EQ(none.header("Content-Type"), "text/plain; charset=iso-8859-1");
  // JSON: folded to the character in UTF-8 without a charset, left to the
  // parser (UTF-8 as well) with an ISO-8859 charset: the same text either way.
  HttpReply folded = httpCall(port_, "POST", "/echo/u", {}, R"({"s":"caf\u00e9"})");
  EXPECT_TRUE(contains(folded.body, "\"s\":\"caf\xc3\xa9\"")) << folded.body;
  HttpReply parsed = httpCall(port_, "POST", "/echo/u", {"Content-Type: application/json; charset=ISO-8859-1"},
                              R"({"s":"caf\u00e9"})");
  EXPECT_TRUE(contains(parsed.body, "\"s\":\"caf\xc3\xa9\"")) << parsed.body;
  // A quote escape never becomes a raw quote that would end the string.
  HttpReply quote = httpCall(port_, "POST", "/echo/u", {}, R"({"s":"a\u0022b"})");
  EXPECT_EQ(quote.status, 200);
  EXPECT_TRUE(contains(quote.body, R"("s":"a\"b")")) << quote.body;
}

TEST_F(HeronApps, UnroutedRequestsFallThroughToFiles) {
  HttpReply welcome = httpCall(port_, "GET", "/index.html");
  EXPECT_EQ(welcome.status, 200);
  EXPECT_EQ(welcome.body, kWelcome);
  struct Case {
    std::string method;
    std::string target;
  } unrouted[] = {{"GET", "/echo/decline"}, {"GET", "/old/doThing"}, {"HEAD", "/echo/x"}, {"GET", "/nobody/x"}};
  for (const Case& c : unrouted) {
    HttpReply reply = httpCall(port_, c.method, c.target);
    EXPECT_EQ(reply.status, 404) << c.method << " " << c.target << "\n" << reply.head;
    EXPECT_FALSE(contains(reply.body, "\"method\"")) << c.target;
  }
  // The libraries and authentication files next to the pages are never served.
  tree_->write("web/localAuthFile.set", "USERID secret\n");
  for (const char* hidden : {"/osprey.so", "/echoapp.so", "/VOKTBasic.so", "/localAuthFile.set"}) {
    HttpReply reply = httpCall(port_, "GET", hidden);
    EXPECT_NE(reply.status, 200) << hidden;
    EXPECT_FALSE(contains(reply.body, "secret")) << hidden;
  }
}

TEST_F(HeronApps, ConfigurationReachesTheApplications) {
  HttpReply reply = httpCall(port_, "GET", "/echo/config");
  ASSERT_EQ(reply.status, 200);
  for (const std::string& part :
       {std::string(R"("document_root":"./web")"),
        std::string(R"("auth_domain":"brenlox.local")"),
        std::string(R"("index_files":"index.html,index.htm,index.shtml,index.cgi,index.php,index.lp")"),
        std::string(R"("enable_directory_listing":"yes")"),
        std::string(R"("cgi_pattern":"**.cgi$|**.pl$|**.php$")"),
        std::string(R"("ssi_pattern":"**.shtml$|**.shtm$")"),
        std::string(R"("extra_headers":"X-Extra: 1\r\nX-Other: 2")"),
        std::string(R"("mqtt_enabled":"Y")"),
        std::string(R"("mqtt_log_enabled":"N")"),
        std::string(R"("mqtt_listening_port":"1883")"),
        std::string(R"("mqtt_websocket_port":null)"),
        std::string(R"("web_thread_count":10)"),
        std::string(R"("mqtt_conn_inactive_timeout":45)"),
        std::string(R"("mqtt_statistics_interval":5)"),
        std::string(R"("mqtt_statistics_persistence_interval":0)"),
        std::string(R"("verbose_level":-1)"),
        std::string(R"("agentMaster":1)"),
        std::string(R"("state":1)"),
        std::string(R"("webDirectory":"./web")"),
        std::string(R"("linked_vix_server":null)"),
        std::string(R"("sqlPort":0)")})
    EXPECT_TRUE(contains(reply.body, part)) << part << "\n" << reply.body;
  std::string log = heron_->log();
  for (const std::string& line :
       {std::string("osprey - Loaded web app: echo - 0"), std::string("osprey - Loaded web app: auth - 0"),
        std::string("osprey - Loaded websocket app: ws - 0"),
        std::string("Not able to parser web application information [bad entry]. Please make sure it is set "
                    "in the following format: <app prefix>;<library name> - -1"),
        std::string("Not able to create web application ["), std::string("nosuchlib"),
        std::string(R"(Invalid value [{"bad":1}] of key [web_thread_count])"),
        // Empty lines would end every reply's head: those elements are left out.
        std::string("Invalid value [] of key [extra_headers] in [./config/osprey.json] - an element that is "
                    "empty or holds an empty line is left out"),
        std::string("osprey - HTTP server listening at port " + portText(port_)),
        std::string("osprey - HTTP server listening at root ./web"),
        std::string("starling - MQTT broker started at port 1883")})
    EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
  // The duplicate "echo;rawapp" is dropped: echo stays the echo application.
  EXPECT_TRUE(contains(httpCall(port_, "GET", "/echo/x").body, R"("url":"/x")"));
  // Both broker entries register (the keys differ); only the last becomes the
  // broker, and its start is called once however its prefix is written.
  std::string events = tree_->events();
  size_t starts = 0;
  for (size_t at = events.find("mqttapp start port=1883 manager=yes"); at != std::string::npos;
       at = events.find("mqttapp start", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << events;
}

TEST_F(HeronApps, WebsocketSessionsOpenEchoAndClose) {
  std::string script = std::string(OSPREY_TEST_SOURCE_DIR) + "/ws_client.py";
  std::string out = run_command("/usr/bin/python3 " + script + " " + portText(port_) + " 2>&1").output;
  EXPECT_TRUE(contains(out, "ws echo:hello")) << out;
  EXPECT_TRUE(contains(out, "ws echo:second")) << out;
  EXPECT_TRUE(contains(out,
                       "wsno Not able to connect websocket application [wsno]. [connectSession] symbols was "
                       "not provided by the application library [wsnoconnect]."))
      << out;
  EXPECT_TRUE(contains(out, "wsno closed")) << out;
  // An upgrade on a path no application serves is refused before the switch.
  EXPECT_TRUE(contains(out, "nobody refused 404")) << out;
  ASSERT_TRUE(waitForText(tree_->eventsPath(), "wsecho disconnect connection=yes", 5000)) << tree_->events();
  EXPECT_TRUE(contains(tree_->events(), "wsecho connect")) << tree_->events();
}

TEST_F(HeronApps, StopEndsOpenSessionsAndWaitsForRunningRouters) {
  // A websocket left open and a router in a call longer than the engine's
  // wait for its connection threads.
  std::string script = std::string(OSPREY_TEST_SOURCE_DIR) + "/ws_client.py";
  Process holder({"/usr/bin/python3", script, portText(port_), "hold"}, tree_->root(), {}, tree_->path("holder.out"),
                 tree_->path("holder.err"));
  ASSERT_TRUE(waitForText(tree_->path("holder.out"), "holding", 10000)) << tree_->read("holder.err");
  std::thread slow([this] { httpCall(port_, "GET", "/echo/slow?ms=5500"); });
  ASSERT_TRUE(waitForText(tree_->eventsPath(), "echoapp slow-begin", 10000));
  EXPECT_EQ(heron_->stop(30000), 0);
  slow.join();
  std::string events = tree_->events();
  size_t slowEnd = events.find("echoapp slow-end");
  size_t echoTerm = events.find("echoapp term");
  ASSERT_NE(slowEnd, std::string::npos) << events;
  ASSERT_NE(echoTerm, std::string::npos) << events;
  EXPECT_LT(slowEnd, echoTerm) << events;
  size_t disconnect = events.find("wsecho disconnect connection=none");
  ASSERT_NE(disconnect, std::string::npos) << events;
  EXPECT_LT(disconnect, events.find("wsecho term")) << events;
  EXPECT_LT(events.find("mqttapp stop"), echoTerm) << events;
  EXPECT_FALSE(hasSanitizerReport(heron_->err())) << heron_->err();
  EXPECT_TRUE(contains(heron_->log(), "osprey - HTTP server terminated - 0"));
  heron_.reset();
}

// ---------------------------------------------------------------------------

TEST(HeronStart, FailingInitLeavesThatApplicationOutAndServesTheRest) {
  TestTree tree(kAllFixtures);
  const int port = free_port();
  tree.write("config/osprey.json", R"({
  "listening_http_port": ")" + portText(port) +
                                       R"(",
  "applications": ["echo;echoapp", "fail;failapp", "old;oldapp"],
  "websocket_applications": ["ws;wsecho"]
})");
  Heron heron(tree, {"-s"});
  ASSERT_TRUE(heron.waitReady()) << heron.log();
  std::string log = heron.log();
  EXPECT_TRUE(contains(log, "osprey - Not able to initialize application [fail] - fixture init failed; it is left "
                            "out and the others are served. - 5"))
      << log;
  // The others answer; the one left out falls through to the files.
  EXPECT_EQ(httpCall(port, "POST", "/echo/p", {}, R"({"a":1})", true).status, 200);
  EXPECT_EQ(httpCall(port, "POST", "/fail/p", {}, R"({"a":1})", true).status, 404);
  std::string events = tree.events();
  for (const char* init : {"echoapp init version=1", "failapp init version=1", "old init", "wsecho init"})
    EXPECT_TRUE(contains(events, init)) << init << "\n" << events;
  EXPECT_TRUE(contains(events, "failapp term")) << events;
  EXPECT_EQ(heron.stop(), 0) << heron.log();
  EXPECT_FALSE(hasSanitizerReport(heron.err())) << heron.err();
  events = tree.events();
  for (const char* term : {"echoapp term", "old term", "wsecho term"})
    EXPECT_TRUE(contains(events, term)) << term << "\n" << events;
}

TEST(HeronStart, HttpsWithoutCertificateBindsNothing) {
  TestTree tree({});
  int port = free_port();
  const std::string https = portText(free_port());
  tree.write("config/osprey.json",
             R"({"listening_http_port": ")" + portText(port) + R"(", "listening_https_port": ")" + https + R"("})");
  Heron heron(tree, {});
  ASSERT_EQ(heron.wait(20000), 1);
  EXPECT_TRUE(contains(heron.log(), "Couldn't start Web server - listening_https_port [" + https +
                                        "] needs ssl_certificate"))
      << heron.log();
  EXPECT_FALSE(contains(heron.log(), "HTTP server listening")) << heron.log();
}

// ---------------------------------------------------------------------------

// The fake database server's output lines.
class FakeHost {
 public:
  FakeHost(const TestTree& tree, const std::string& scenario, const std::string& agent = "ok") : tree_(tree) {
    process_ = std::make_unique<Process>(
        std::vector<std::string>{std::string(OSPREY_FIXTURE_DIR) + "/fakehost", scenario}, tree.root(),
        std::map<std::string, std::string>{{"OSPREY_FIXTURE_EVENTS", tree.eventsPath()}, {"FAKEHOST_AGENT", agent}},
        tree.path("host.out"), tree.path("host.err"));
  }
  bool waitFor(const std::string& text, int ms = 30000) { return waitForText(tree_.path("host.out"), text, ms); }
  int finish(const std::string& stopFile = "stop-now") {
    tree_.write(stopFile, "");
    return process_->wait(30000);
  }
  std::string out() const { return tree_.read("host.out"); }
  std::string err() const { return tree_.read("host.err"); }

 private:
  const TestTree& tree_;
  std::unique_ptr<Process> process_;
};

// The record as the echo fixture sees it, once it shows `part` (the agent's
// answer lands a moment after its call).
HttpReply configWhen(int port, const std::string& part) {
  HttpReply reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  do {
    reply = httpCall(port, "GET", "/echo/config");
    if (contains(reply.body, part)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return reply;
}

TEST(FakeDatabaseServer, StartsWithAServerContext) {
  TestTree tree({"echoapp.so"});
  int port = free_port();
  tree.write("config/osprey.json",
             R"({"listening_http_port": ")" + portText(port) + R"(", "applications": ["echo;echoapp"]})");
  FakeHost host(tree, "run");
  ASSERT_TRUE(host.waitFor("WAITING")) << host.out() << host.err();
  ASSERT_TRUE(host.waitFor("AGENT op=11")) << host.out();
  std::string out = host.out();
  EXPECT_TRUE(contains(out, "INFO description=App Server configType=JSON configPath=./config/osprey.json")) << out;
  EXPECT_TRUE(contains(out, "CALL0 result=100 text=httpd plugin not started yet")) << out;
  EXPECT_TRUE(contains(out, "CALL1 result=0 text={")) << out;
  EXPECT_TRUE(contains(out, R"("listening_http_port":")" + portText(port))) << out;
  EXPECT_TRUE(contains(out, "CALL1SMALL result=153 length=")) << out;
  EXPECT_TRUE(contains(out, "CALL2 result=454")) << out;
  EXPECT_TRUE(contains(out, "START2 result=8009")) << out;
  EXPECT_TRUE(contains(out, "LOG 8009 osprey - Couldn't start Web server. It is already running.")) << out;
  EXPECT_TRUE(contains(out, "AGENT op=10 input=")) << out;
  EXPECT_FALSE(contains(out, "AGENT op=10 input=0")) << out;
  EXPECT_TRUE(contains(out, "AGENT op=11 input=0")) << out;

  HttpReply types = httpCall(port, "GET", "/echo/conntypes");
  EXPECT_TRUE(contains(
      types.body,
      R"({"connectionType":"NAV","protocol":null,"port":"QDB1","serverName":"QDB1@localhost","defaultDB":null})"))
      << types.body;
  EXPECT_TRUE(contains(
      types.body, R"({"connectionType":"SQL","protocol":null,"port":"6597","serverName":null,"defaultDB":"sales"})"))
      << types.body;
  EXPECT_TRUE(contains(types.body, R"({"connectionType":"HTTP","protocol":"TCP/IP","port":")" + portText(port) + "\""))
      << types.body;
  HttpReply config = configWhen(port, R"("agentMaster":1)");
  for (const char* part : {R"("agentMaster":1)", R"("sqlPort":6597)", R"("serverName":"QDB1")",
                           R"("linked_vix_server":"QDB1@localhost")", R"("jvm_lib":"/opt/jvm/libjvm.so")"})
    EXPECT_TRUE(contains(config.body, part)) << part << "\n" << config.body;
  EXPECT_TRUE(contains(httpCall(port, "GET", "/echo/x").body, R"("linkedServer":"QDB1@localhost")"));

  ASSERT_EQ(host.finish(), 0) << host.out();
  out = host.out();
  EXPECT_TRUE(contains(out, "START result=0")) << out;
  EXPECT_TRUE(contains(out, "DONE")) << out;
  EXPECT_TRUE(contains(tree.events(), "echoapp term"));
  EXPECT_FALSE(hasSanitizerReport(host.err())) << host.err();
}

TEST(FakeDatabaseServer, AgentThatIsNotMasterAndRefusalWhileShuttingDown) {
  TestTree tree({"echoapp.so"});
  int port = free_port();
  tree.write("config/osprey.json",
             R"({"listening_http_port": ")" + portText(port) + R"(", "applications": ["echo;echoapp"]})");
  {
    FakeHost host(tree, "run", "notmaster");
    ASSERT_TRUE(host.waitFor("WAITING")) << host.out();
    ASSERT_TRUE(host.waitFor("AGENT op=11"));
    EXPECT_TRUE(contains(configWhen(port, R"("agentMaster":0)").body, R"("agentMaster":0)"));
    ASSERT_EQ(host.finish(), 0);
    EXPECT_TRUE(contains(host.out(), "START result=0")) << host.out();
    EXPECT_FALSE(hasSanitizerReport(host.err())) << host.err();
  }
  std::remove(tree.path("stop-now").c_str());
  std::remove(tree.path("host.out").c_str());
  std::remove(tree.eventsPath().c_str());
  {
    FakeHost host(tree, "shutting");
    ASSERT_EQ(host.finish("unused"), 0);
    std::string out = host.out();
    EXPECT_TRUE(contains(out, "LOG 8009 osprey - Couldn't start Web server. Server is shutting down.")) << out;
    EXPECT_TRUE(contains(out, "START result=8009")) << out;
    EXPECT_TRUE(contains(out, "LOG 0 osprey - HTTP server terminated")) << out;
    // Refused before the configuration: no application is initialised, and
    // the teardown still calls every term.
    EXPECT_FALSE(contains(tree.events(), "init")) << tree.events();
    EXPECT_FALSE(hasSanitizerReport(host.err())) << host.err();
  }
}

TEST(FakeDatabaseServer, StopsAndStartsAgainWithHttps) {
  TestTree tree({"echoapp.so"});
  int httpPort = free_port();
  int httpsPort = free_port();
  run_command("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " +
              tree.path("config/key.pem") + " -out " + tree.path("config/cert.pem") + " 2>/dev/null");
  tree.write("config/osprey.json", R"({"listening_http_port": ")" + portText(httpPort) +
                                       R"(", "listening_https_port": ")" + portText(httpsPort) +
                                       R"(", "ssl_certificate": "config/cert.pem", "ssl_key": "config/key.pem",
  "applications": ["echo;echoapp"]})");
  FakeHost host(tree, "twice");
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(host.waitFor("READY " + std::to_string(round))) << host.out();
    std::string https = run_command("curl -sk https://127.0.0.1:" + portText(httpsPort) + "/echo/round").output;
    EXPECT_TRUE(contains(https, R"("url":"/round")")) << round << ": " << https;
    EXPECT_EQ(httpCall(httpPort, "GET", "/echo/x").status, 200) << round;
    if (round == 1) tree.write("stop-now-1", "");
  }
  ASSERT_EQ(host.finish("stop-now-2"), 0) << host.out();
  std::string out = host.out();
  EXPECT_TRUE(contains(out, "LOG 0 osprey - HTTPS server listening at port " + portText(httpsPort))) << out;
  EXPECT_TRUE(contains(out, "START 1 result=0")) << out;
  EXPECT_TRUE(contains(out, "START 2 result=0")) << out;
  EXPECT_FALSE(hasSanitizerReport(host.err())) << host.err();
}

}  // namespace
