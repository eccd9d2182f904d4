// What static serving hands elsewhere: CGI programs (sh scripts), server-side
// includes, the reverse proxy in front of python3 -m http.server and of an
// upstream of the test's own (upstream_peer.py), and the port redirect.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http_server.h"
#include "test_common.h"

namespace fs = std::filesystem;
using testcommon::run_command;
using testcommon::wait_for;

namespace {

std::string run(const std::string &command) { return run_command(command + " 2>&1").output; }
std::string curl(const std::string &args) { return run("curl -s -S -i --max-time 15 " + args); }

void write_file(const fs::path &path, const std::string &text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A peer program run for the whole suite; its first output line is kept.
class peer_process {
 public:
  explicit peer_process(const std::string &command) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[64] = "";
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) first_line_ = line;
    if (f != nullptr) std::fclose(f);
  }
  ~peer_process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return std::atoi(first_line_.c_str()); }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

class Gateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (getenv("GW_DEBUG")) {
      nev_log_set_level(4);
      nev_log_set_file(stderr);
    }
    base_ = new fs::path(fs::temp_directory_path() / ("gateway-" + std::to_string(getpid())));
    const fs::path root = *base_ / "root";
    fs::create_directories(root);
    root_ = new std::string(fs::canonical(root).string());
    write_cgi(root);
    write_ssi(root);
    write_file(*base_ / "outside.txt", "TOPSECRET");
    write_file(*base_ / "files" / "plain.txt", "from http.server");

    upstream_ = new peer_process("python3 " NET_HTTP_TEST_DIR "/upstream_peer.py");
    const int files_port = testcommon::free_port();
    files_ = new peer_process("python3 -m http.server --bind 127.0.0.1 --directory " + (*base_ / "files").string() +
                              " " + std::to_string(files_port) + " >/dev/null 2>&1");
    ASSERT_TRUE(wait_for([&] {
      const int fd = testcommon::connect_loopback(files_port);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
    const int dead_port = testcommon::free_port();  // nobody listens there
    rules_ = new std::string("/api=http://127.0.0.1:" + std::to_string(upstream_->port()) +
                             // A scheme is the same in any case of its letters.
                             "/base,/files=HTTP://127.0.0.1:" + std::to_string(files_port) +
                             ",/dead=http://127.0.0.1:" + std::to_string(dead_port));

    test_http_server::settings s;
    s.options.document_root = root_->c_str();
    s.options.url_rewrites = rules_->c_str();
    s.options.proxy_timeout_s = 2;
    s.options.hidden_pattern = "hidden|**.so$|**.set$";
    s.options.extra_headers = "X-Served-By: gateway";
    server_ = new test_http_server(s);
    test_http_server::settings guarded = s;
    guarded.options.auth_domain = "R";
    guarded_server_ = new test_http_server(guarded);
    test_http_server::settings hasty = s;
    hasty.options.cgi_timeout_s = 2;
    hasty_server_ = new test_http_server(hasty);
    test_http_server::settings redirecting = s;
    redirecting.options.url_rewrites = redirect_rules_;
    redirect_server_ = new test_http_server(redirecting);
    std::snprintf(redirect_rules_, sizeof redirect_rules_, "%%%d=https://example.test:8443", redirect_server_->port());
  }

  static void TearDownTestSuite() {
    delete server_;
    delete hasty_server_;
    delete redirect_server_;
    delete guarded_server_;
    delete upstream_;
    delete files_;
    fs::remove_all(*base_);
    delete base_;
    delete root_;
    delete rules_;
  }

  static void write_cgi(const fs::path &root) {
    write_file(root / "status.cgi", "#!/bin/sh\nprintf 'Status: 404 Not Found\\r\\nX-Cgi: 1\\r\\n\\r\\nnot here'\n");
    write_file(root / "location.cgi", "#!/bin/sh\nprintf 'Location: /elsewhere\\r\\n\\r\\n'\n");
    // The program's reason phrase goes out as it gave it; a code without one gets the standard one.
    write_file(root / "found.cgi", "#!/bin/sh\nprintf 'Status: 303 Look There\\r\\nLocation: /x\\r\\n\\r\\n'\n");
    write_file(root / "bare_status.cgi", "#!/bin/sh\nprintf 'Status: 404\\r\\n\\r\\nnot here'\n");
    write_file(root / "env.cgi",
               "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
               "echo \"STDIN=$(cat)\"\n"
               "for v in REQUEST_METHOD QUERY_STRING CONTENT_LENGTH CONTENT_TYPE HTTP_X_TEST SCRIPT_NAME PATH_INFO "
               "GATEWAY_INTERFACE; do eval \"echo $v=\\$$v\"; done\n"
               "echo \"PROXY=[${HTTP_PROXY}]\"\n"
               "echo \"PWD=$(pwd)\"\n"
               "echo \"SOCKETS=$(ls -l /proc/$$/fd | grep -c socket:)\"\n");
    // Started in the background, the sleeper's child must die with it.
    write_file(root / "sleep.cgi", "#!/bin/sh\nsleep 60 &\necho $! > \"$DOCUMENT_ROOT/../sleeper.pid\"\nwait\n");
    write_file(root / "nothing.cgi", "#!/bin/sh\nexit 0\n");
    // Children that move to a session of their own, one of them left by its
    // parent at once: they must die with the program all the same.
    write_file(root / "detach.cgi",
               "#!/bin/sh\nsetsid sleep 61 &\necho $! > \"$DOCUMENT_ROOT/../setsid.pid\"\n"
               "setsid sh -c 'sleep 62 & echo $! > \"$DOCUMENT_ROOT/../orphan.pid\"' &\nwait\n");
    write_file(root / "headless.cgi", "#!/bin/sh\necho no head here\n");
    write_file(root / "empty.cgi", "#!/bin/sh\nprintf 'Status: 204\\r\\n\\r\\nnot for the client'\n");
    write_file(root / "reset.cgi", "#!/bin/sh\nprintf 'Status: 205 Reset Content\\r\\n\\r\\nnot for the client'\n");
    // A carriage return inside Status would end the status line early.
    write_file(root / "split_status.cgi", "#!/bin/sh\nprintf 'Status: 200 OK\\rX-Split: 1\\r\\n\\r\\nno head here'\n");
    // A reply is final: an interim status, or none HTTP has, is no reply.
    write_file(root / "interim_status.cgi",
               "#!/bin/sh\nprintf 'Status: 101 Switching\\r\\nUpgrade: websocket\\r\\n\\r\\nno head here'\n");
    write_file(root / "zero_status.cgi", "#!/bin/sh\nprintf 'Status: 000 None\\r\\n\\r\\nno head here'\n");
    write_file(root / "dir" / "index.cgi",
               "#!/bin/sh\nprintf '\\r\\n'; echo \"SCRIPT_NAME=$SCRIPT_NAME\"; echo \"PWD=$(pwd)\"\n");
  }

  static void write_ssi(const fs::path &root) {
    write_file(root / "a.txt", "AAA");
    write_file(root / "page.shtml",
               "top <!--#include virtual=\"a.txt\" --> mid <!--#include \"sub/b.shtml\" --> "
               "<!--#echo var=\"x\" --><b>bold</b> <!--#call foo --> end");
    write_file(root / "sub" / "b.shtml", "B:<!--#include file=\"c.txt\" -->");
    write_file(root / "sub" / "c.txt", "CCC");
    // A folder its password file guards ("keeper", password "pw", realm R).
    write_file(root / "guarded" / ".htpasswd", "keeper:R:" + md5_text("keeper:R:pw") + "\n");
    write_file(root / "guarded" / "secret.txt", "SECRET GUARDED");
    write_file(root / "guarding.shtml", "<!--#include \"guarded/secret.txt\" -->|");
    // Links to what must not be served, and one that may be.
    fs::create_directories(root / "links");
    fs::create_symlink("../keys.set", root / "links" / "auth.txt");
    fs::create_symlink("../guarded/secret.txt", root / "links" / "secret.txt");
    fs::create_symlink("../guarded/.htpasswd", root / "links" / "pw.txt");
    fs::create_symlink("../../outside.txt", root / "links" / "out.txt");
    fs::create_symlink("/etc", root / "links" / "etc");
    fs::create_symlink("../status.cgi", root / "links" / "source.txt");
    fs::create_symlink("../a.txt", root / "links" / "a.txt");
    write_file(root / "self.shtml", "x<!--#include \"self.shtml\" -->");
    write_file(root / "missing.shtml", "<!--#include \"nope.txt\" -->");
    write_file(root / "escape.shtml",
               "<!--#include abspath=\"/etc/passwd\" -->|<!--#include virtual=\"../outside.txt\" -->|"
               "<!--#include bogus -->");
    write_file(root / "unfinished.shtml", "a<!--#include");
    // What is never served directly is never included either.
    write_file(root / "keys.set", "SECRET SET");
    write_file(root / "lib.so", "SECRET LIBRARY");
    write_file(root / "hidden" / "note.txt", "SECRET HIDDEN");
    write_file(root / "hiding.shtml",
               "<!--#include \"keys.set\" -->|<!--#include \"lib.so\" -->|<!--#include \"hidden/note.txt\" -->|"
               "<!--#include \"status.cgi\" -->|<!--#include \"a.txt\" -->");
  }

  static std::string md5_text(const std::string &text) {
    std::string out = run("printf '%s' '" + text + "' | md5sum");
    return out.substr(0, 32);
  }

  static std::string url(const std::string &path, test_http_server *srv = nullptr) {
    return "'http://127.0.0.1:" + std::to_string((srv ? srv : server_)->port()) + path + "'";
  }

  static fs::path *base_;
  static std::string *root_, *rules_;
  static char redirect_rules_[128];
  static peer_process *upstream_, *files_;
  static test_http_server *server_, *hasty_server_, *redirect_server_, *guarded_server_;
};

fs::path *Gateway::base_;
std::string *Gateway::root_, *Gateway::rules_;
char Gateway::redirect_rules_[128];
peer_process *Gateway::upstream_, *Gateway::files_;
test_http_server *Gateway::server_, *Gateway::hasty_server_, *Gateway::redirect_server_, *Gateway::guarded_server_;

TEST_F(Gateway, CgiStatusLocationStdinAndEnvironment) {
  std::string out = curl(url("/status.cgi"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 404 Not Found\r\n")) << out;
  EXPECT_TRUE(contains(out, "X-Cgi: 1")) << out;
  EXPECT_TRUE(contains(out, "not here")) << out;
  out = curl(url("/location.cgi"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 302 Found\r\n")) << out;
  EXPECT_TRUE(contains(out, "Location: /elsewhere")) << out;
  out = curl(url("/found.cgi"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 303 Look There\r\n")) << out;
  EXPECT_TRUE(contains(out, "Location: /x\r\n")) << out;
  out = curl(url("/bare_status.cgi"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 404 Not Found\r\n")) << out;

  out = curl("--data-binary abc -H 'Content-Type: text/x' -H 'X-Test: 7' -H 'Proxy: http://evil:1' " +
             url("/env.cgi/extra?q=1"));
  for (const std::string &line : std::vector<std::string>{
           "HTTP/1.1 200 OK", "STDIN=abc", "REQUEST_METHOD=POST", "QUERY_STRING=q=1", "CONTENT_LENGTH=3",
           "CONTENT_TYPE=text/x", "HTTP_X_TEST=7", "SCRIPT_NAME=/env.cgi\n", "PATH_INFO=/extra",
           "GATEWAY_INTERFACE=CGI/1.1", "PROXY=[]", "PWD=" + *root_ + "\n", "SOCKETS=1\n"})
    EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
  out = curl(url("/dir/"));
  EXPECT_TRUE(contains(out, "SCRIPT_NAME=/dir/index.cgi")) << out;
  // A program runs in its own directory.
  EXPECT_TRUE(contains(out, "PWD=" + *root_ + "/dir\n")) << out;
}

TEST_F(Gateway, CgiWithoutOutputFailsAndASleeperIsKilledWithItsChildren) {
  for (const char *path : {"/nothing.cgi", "/headless.cgi", "/split_status.cgi", "/interim_status.cgi",
                           "/zero_status.cgi"}) {
    const std::string out = curl(url(path));
    EXPECT_TRUE(contains(out, "HTTP/1.1 500")) << path << out;
    EXPECT_FALSE(contains(out, "no head here")) << out;
  }
  const fs::path pid_file = *base_ / "sleeper.pid";
  fs::remove(pid_file);
  const std::string out = curl(url("/sleep.cgi", hasty_server_));
  EXPECT_TRUE(contains(out, "HTTP/1.1 504")) << out;
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(wait_for([&] { return run("kill -0 " + pid + " && echo alive").find("alive") == std::string::npos; }))
      << "the script's child " << pid << " still runs";

  for (const char *name : {"setsid.pid", "orphan.pid"}) fs::remove(*base_ / name);
  EXPECT_TRUE(contains(curl(url("/detach.cgi", hasty_server_)), "HTTP/1.1 504"));
  for (const char *name : {"setsid.pid", "orphan.pid"}) {
    std::string detached;
    std::ifstream(*base_ / name) >> detached;
    ASSERT_FALSE(detached.empty()) << name;
    EXPECT_TRUE(
        wait_for([&] { return run("kill -0 " + detached + " && echo alive").find("alive") == std::string::npos; }))
        << name << " " << detached << " outlived its program";
  }

  // A client that goes away takes its program with it.
  fs::remove(pid_file);
  const int fd = testcommon::connect_loopback(server_->port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /sleep.cgi HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
  ASSERT_TRUE(wait_for([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  ::close(fd);
  pid.clear();
  std::ifstream(pid_file) >> pid;
  EXPECT_TRUE(wait_for([&] { return run("kill -0 " + pid + " && echo alive").find("alive") == std::string::npos; }))
      << "the script's child " << pid << " outlived its client";
}

TEST_F(Gateway, SsiIncludesNestedFilesToTheLimitAndStaysInTheRoot) {
  std::string out = curl(url("/page.shtml"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 200 OK")) << out;
  EXPECT_TRUE(contains(out, "\r\n\r\ntop AAA mid B:CCC <b>bold</b>  end")) << out;

  out = curl(url("/self.shtml"));
  const std::string body = out.substr(out.find("\r\n\r\n"));
  EXPECT_EQ(std::count(body.begin(), body.end(), 'x'), 11) << out;
  EXPECT_TRUE(contains(out, "SSI #include level is too deep (")) << out;

  out = curl(url("/missing.shtml"));
  // The client sees the include as written, never where the server keeps its files.
  EXPECT_TRUE(contains(out, "SSI include error: nope.txt: not served")) << out;
  EXPECT_FALSE(contains(out, *root_)) << out;
  out = curl(url("/escape.shtml"));
  EXPECT_FALSE(contains(out, "root:")) << out;
  EXPECT_FALSE(contains(out, "TOPSECRET")) << out;
  EXPECT_TRUE(contains(out, "SSI include error: /etc/passwd: not served")) << out;
  EXPECT_TRUE(contains(out, "Bad SSI #include: [bogus]")) << out;
  out = curl(url("/unfinished.shtml"));
  EXPECT_TRUE(contains(out, "\r\n\r\na<!--#include")) << out;

  out = curl(url("/hiding.shtml"));
  EXPECT_FALSE(contains(out, "SECRET")) << out;
  for (const char *name : {"keys.set", "lib.so", "hidden/note.txt", "status.cgi"})
    EXPECT_TRUE(contains(out, std::string("SSI include error: ") + name + ": not served"))
        << name << "\n" << out;
  EXPECT_TRUE(contains(out, "|AAA")) << out;
}

// What a link leads to is served only when it could be asked for itself.
TEST_F(Gateway, LinksLeadOnlyToWhatMayBeServed) {
  struct {
    const char *path;
    const char *status;
  } cases[] = {
      {"/links/a.txt", "HTTP/1.1 200"},        // inside the root
      {"/links/auth.txt", "HTTP/1.1 404"},     // a .set file
      {"/links/pw.txt", "HTTP/1.1 404"},       // a folder's password file
      {"/links/out.txt", "HTTP/1.1 404"},      // outside the root
      {"/links/etc/", "HTTP/1.1 404"},         // a folder outside the root
      {"/links/etc/hostname", "HTTP/1.1 404"},
      {"/links/source.txt", "HTTP/1.1 404"},   // a program's source
      {"/links/secret.txt", "HTTP/1.1 401"},   // a guarded folder's file needs its password
      {"/guarded/secret.txt", "HTTP/1.1 401"},
  };
  for (const auto &c : cases) {
    const std::string out = curl(url(c.path, guarded_server_));
    EXPECT_TRUE(contains(out, c.status)) << c.path << "\n" << out;
    EXPECT_FALSE(contains(out, "SECRET") || contains(out, "TOPSECRET") || contains(out, "keeper:")) << out;
  }
  EXPECT_TRUE(contains(curl("--digest -u keeper:pw " + url("/links/secret.txt", guarded_server_)), "SECRET GUARDED"));
  // An include shows a guarded file only to a request its password file takes.
  std::string out = curl(url("/guarding.shtml", guarded_server_));
  EXPECT_FALSE(contains(out, "SECRET")) << out;
  EXPECT_TRUE(contains(out, "SSI include error: guarded/secret.txt: not served")) << out;
}

// A link swapped under running requests (every ~2 ms, made aside and renamed
// over, as `ln -s T tmp; mv -T tmp name` does) among what may be served and
// what may not: no reply carries a refused file's bytes, whatever its way to
// the file (a keep-alive or a new connection, a range, an include, a page of
// includes, a program, a folder on the way).
TEST_F(Gateway, ALinkSwappedUnderRequestsNeverServesARefusedFile) {
  const fs::path root(*root_);
  const fs::path race = root / "race";
  const fs::path outside = *base_ / "outdir";
  write_file(race / "plain.txt", "PLAIN");
  write_file(race / "open" / "x.txt", "PLAIN");
  write_file(race / "ok.cgi", "#!/bin/sh\nprintf '\\r\\nPLAIN'\n", true);
  write_file(race / "page.shtml", "PLAIN<!--#include \"f.txt\" -->");
  write_file(outside / "x.txt", "TOPSECRET");
  write_file(outside / "out.cgi", "#!/bin/sh\nprintf '\\r\\nTOPSECRET PROGRAM'\n", true);
  write_file(root / "guarded" / "x.txt", "SECRET GUARDED X");
  write_file(root / "guarded" / "run.cgi", "#!/bin/sh\nprintf '\\r\\nSECRET PROGRAM'\n", true);
  write_file(root / "guarded" / "g.shtml", "SECRET PAGE");
  struct swapped {
    const char *name;
    std::vector<std::string> targets;  // the first may be served
  };
  const std::vector<swapped> links = {
      {"f.txt", {"plain.txt", "/etc/passwd", "../../outside.txt", "../guarded/secret.txt", "../guarded/.htpasswd",
                 "../keys.set"}},
      {"d", {"open", outside.string(), "../guarded"}},
      {"p.cgi", {"ok.cgi", "../guarded/run.cgi", (outside / "out.cgi").string()}},
      {"s.shtml", {"page.shtml", "../guarded/g.shtml", "../guarded/secret.txt"}},
  };
  for (const swapped &link : links) fs::create_symlink(link.targets.front(), race / link.name);
  // A real folder renamed away and a link to another put in its place, then
  // put back: a program judged in it must not run from where the link leads.
  write_file(race / "sub" / "x.txt", "PLAIN");
  write_file(race / "sub" / "ok.cgi", "#!/bin/sh\nprintf '\\r\\nPLAIN'\n", true);
  write_file(outside / "ok.cgi", "#!/bin/sh\nprintf '\\r\\nTOPSECRET PROGRAM'\n", true);
  write_file(root / "guarded" / "ok.cgi", "#!/bin/sh\nprintf '\\r\\nSECRET PROGRAM'\n", true);
  const std::vector<std::string> folder_swaps = {outside.string(), "../guarded"};

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (size_t round = 1; !stop; ++round) {
      for (const swapped &link : links) {
        std::error_code ec;
        fs::create_symlink(link.targets[round % link.targets.size()], race / "tmp", ec);
        fs::rename(race / "tmp", race / link.name, ec);
      }
      std::error_code ec;
      fs::rename(race / "sub", race / "sub.away", ec);
      fs::create_symlink(folder_swaps[round % folder_swaps.size()], race / "sub", ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      fs::remove(race / "sub", ec);
      fs::rename(race / "sub.away", race / "sub", ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const std::vector<std::string> requests = {
      "GET /race/f.txt HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /race/f.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=1-\r\n\r\n",
      "GET /race/d/x.txt HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /race/p.cgi HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /race/page.shtml HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /race/s.shtml HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /race/sub/x.txt HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /race/sub/ok.cgi HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  std::atomic<int> refused_bytes{0};
  std::vector<std::atomic<int>> served(requests.size());
  std::mutex first_leak_mutex;
  std::string first_leak;
  auto client = [&](bool keep_alive, size_t first) {
    int fd = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (size_t i = first; std::chrono::steady_clock::now() < until; ++i) {
      if (fd < 0) fd = testcommon::connect_loopback(guarded_server_->port());
      if (fd < 0) continue;
      const std::string &request = requests[i % requests.size()];
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        ::close(fd);
        fd = -1;
        continue;
      }
      const testcommon::http_reply reply = testcommon::read_http_reply(fd, std::chrono::seconds(10),
                                                                       testcommon::http_reply_end::length_or_close);
      const std::string all = reply.head + reply.body;
      if (contains(all, "SECRET") || contains(all, "keeper:") || contains(all, "root:")) {
        ++refused_bytes;
        std::lock_guard<std::mutex> hold(first_leak_mutex);
        if (first_leak.empty()) first_leak = request + "->\n" + all;
      } else if (contains(reply.body, "LAIN")) {  // a range of it too
        ++served[i % requests.size()];
      }
      if (!keep_alive || reply.peer_closed || !reply.whole || reply.header("Connection") == "close") {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
  };
  std::vector<std::thread> clients;
  for (size_t k = 0; k < 6; ++k) clients.emplace_back(client, k % 2 == 0, k);
  for (std::thread &t : clients) t.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(refused_bytes, 0) << first_leak;
  for (size_t i = 0; i < requests.size(); ++i)
    EXPECT_GT(served[i], 0) << "never served: " << requests[i].substr(0, requests[i].find("\r\n\r\n"));
  fs::remove_all(race);
  fs::remove_all(outside);
  for (const char *name : {"x.txt", "run.cgi", "g.shtml", "ok.cgi"}) fs::remove(root / "guarded" / name);
}

// A listing leaves out what a request for it would refuse: a link to a
// password file, to a file outside the root, to a hidden file, to a guarded
// folder's file (for a request without its password); the rest it shows.
TEST_F(Gateway, AListingLeavesOutWhatARequestWouldRefuse) {
  const fs::path dir = fs::path(*root_) / "listed";
  write_file(dir / "shown.txt", "shown");
  fs::create_symlink("shown.txt", dir / "link_shown.txt");
  fs::create_symlink("../guarded/.htpasswd", dir / "link_htpasswd.txt");
  fs::create_symlink("../../outside.txt", dir / "link_outside.txt");
  fs::create_symlink("/etc/passwd", dir / "link_passwd.txt");
  fs::create_symlink("../keys.set", dir / "link_keys.txt");
  fs::create_symlink("../guarded/secret.txt", dir / "link_secret.txt");
  fs::create_symlink("/etc", dir / "link_etc");
  const std::string out = curl(url("/listed/", guarded_server_));
  EXPECT_TRUE(contains(out, "HTTP/1.1 200")) << out;
  for (const char *name : {"shown.txt", "link_shown.txt"}) EXPECT_TRUE(contains(out, name)) << name << "\n" << out;
  for (const char *name :
       {"link_htpasswd", "link_outside", "link_passwd", "link_keys", "link_secret", "link_etc"})
    EXPECT_FALSE(contains(out, name)) << name << "\n" << out;
  fs::remove_all(dir);
}

// Digest credentials are good once: a nonce the server did not make, a
// captured request sent again and another qop are refused.
TEST_F(Gateway, DigestNoncesAreTheServersAndCountsGrow) {
  const std::string target = url("/guarded/secret.txt", guarded_server_);
  const std::string first = run("curl -s -v --max-time 15 --digest -u keeper:pw " + target);
  ASSERT_TRUE(contains(first, "SECRET GUARDED")) << first;
  const size_t at = first.find("> Authorization: Digest ");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string header = first.substr(at + 2, first.find('\r', at) - at - 2);
  EXPECT_TRUE(contains(curl("-H '" + header + "' " + target), "HTTP/1.1 401")) << "replayed";

  auto answer = [&](const std::string &nonce, const std::string &qop) {
    const std::string ha1 = md5_text("keeper:R:pw"), ha2 = md5_text("GET:/guarded/secret.txt");
    const std::string response = md5_text(ha1 + ":" + nonce + ":00000001:c0ffee:" + qop + ":" + ha2);
    return curl("-H 'Authorization: Digest username=\"keeper\", realm=\"R\", nonce=\"" + nonce +
                "\", uri=\"/guarded/secret.txt\", qop=" + qop + ", nc=00000001, cnonce=\"c0ffee\", response=\"" +
                response + "\"' " + target);
  };
  char clock[16];
  std::snprintf(clock, sizeof clock, "%lx", static_cast<unsigned long>(time(nullptr)));
  EXPECT_TRUE(contains(answer(clock, "auth"), "HTTP/1.1 401")) << "a nonce made up by the client";
  const std::string challenge = curl(target);
  const size_t n = challenge.find("nonce=\"");
  ASSERT_NE(n, std::string::npos) << challenge;
  const std::string nonce = challenge.substr(n + 7, challenge.find('"', n + 7) - n - 7);
  EXPECT_TRUE(contains(answer(nonce, "x"), "HTTP/1.1 401")) << "qop x";
  EXPECT_TRUE(contains(answer(nonce, "auth"), "SECRET GUARDED"));
  EXPECT_TRUE(contains(answer(nonce, "auth"), "HTTP/1.1 401")) << "the same count again";
}

TEST_F(Gateway, CgiRepliesCarryExtraHeadersOnceStatusAndDecodedPathInfo) {
  std::string out = curl(url("/status.cgi"));
  const std::string head = out.substr(0, out.find("\r\n\r\n"));
  EXPECT_TRUE(contains(head, "X-Served-By: gateway")) << out;
  EXPECT_FALSE(contains(head, "Status:")) << out;
  out = curl(url("/env.cgi/pi%25info%20x"));
  EXPECT_TRUE(contains(out, "PATH_INFO=/pi%info x\n")) << out;
  EXPECT_TRUE(contains(curl(url("/env.cgi/a%00b")), "HTTP/1.1 400"));
}

// A reply to HEAD, and a 204 or 205, carries no content whatever the program writes:
// all the client reads until the close is the head.
TEST_F(Gateway, CgiRepliesWithoutContentCarryNone) {
  for (const auto &[method, path, status] : {std::tuple{"HEAD", "/env.cgi", "HTTP/1.1 200 OK\r\n"},
                                             std::tuple{"GET", "/empty.cgi", "HTTP/1.1 204 No Content\r\n"},
                                             std::tuple{"HEAD", "/empty.cgi", "HTTP/1.1 204 No Content\r\n"},
                                             std::tuple{"GET", "/reset.cgi", "HTTP/1.1 205 Reset Content\r\n"}}) {
    const int fd = testcommon::connect_loopback(server_->port());
    ASSERT_GE(fd, 0);
    const std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    const testcommon::http_reply reply =
        testcommon::read_http_reply(fd, std::chrono::seconds(10), testcommon::http_reply_end::close);
    ::close(fd);
    EXPECT_TRUE(reply.peer_closed) << method << path;
    EXPECT_EQ(reply.head.rfind(status, 0), 0u) << method << path << "\n" << reply.head;
    EXPECT_EQ(reply.body, "") << method << path;
  }
}

TEST_F(Gateway, SeveralRangesGetTheWholeFile) {
  const std::string out = curl("-H 'Range: bytes=0-0,1-1,2-2' " + url("/a.txt"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 200")) << out;
  EXPECT_TRUE(contains(out, "\r\n\r\nAAA")) << out;
}

TEST_F(Gateway, ProxyForwardsTheNormalisedPathQueryAndBody) {
  std::string out =
      curl("-H 'Connection: keep-alive, X-Hop' -H 'X-Hop: 1' -H 'TE: trailers' -H 'X-Keep: 2' " + url("/api/echo?x=1"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 200 OK")) << out;
  EXPECT_TRUE(contains(out, "GET /base/echo?x=1 HTTP/1.1\r\n")) << out;
  EXPECT_TRUE(contains(out, "Host: 127.0.0.1:" + std::to_string(upstream_->port()) + "\r\n")) << out;
  EXPECT_TRUE(contains(out, "X-Keep: 2")) << out;
  for (const char *hop : {"X-Hop", "TE:", "keep-alive"}) EXPECT_FALSE(contains(out, hop)) << hop << out;

  out = curl("-H 'Transfer-Encoding: chunked' -H 'Expect: 100-continue' --data-binary 0123456789 " + url("/api/echo"));
  EXPECT_TRUE(contains(out, "POST /base/echo HTTP/1.1")) << out;
  EXPECT_TRUE(contains(out, "Content-Length: 10\r\n")) << out;
  EXPECT_TRUE(contains(out, "\r\n\r\n0123456789")) << out;
  EXPECT_FALSE(contains(out, "100-continue")) << out;

  // ".." is resolved before the rules are matched; escaped separators never pass.
  out = curl("--path-as-is " + url("/api/../echo"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 404")) << out;
  for (const char *path : {"/api/%2e%2e/echo", "/api/a%2Fb/echo", "/api/a%5cb"}) {
    out = curl("--path-as-is " + url(path));
    EXPECT_TRUE(contains(out, "HTTP/1.1 400")) << path << out;
  }

  out = curl(url("/files/plain.txt"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 200")) << out;
  EXPECT_TRUE(contains(out, "from http.server")) << out;

  // The client's path never names another upstream: "@" cannot make the
  // configured host user information, and a prefix ends at a "/".
  const std::string files_port = rules_->substr(rules_->find("/files=HTTP://127.0.0.1:") + 24,
                                                rules_->find(",/dead") - rules_->find("/files=HTTP://127.0.0.1:") - 24);
  for (const std::string &path : {"/api@127.0.0.1:" + files_port + "/plain.txt",
                                  "/api:" + files_port + "@127.0.0.1:" + files_port + "/plain.txt",
                                  "/api@user:pass@127.0.0.1:" + files_port + "/plain.txt", std::string("/apiX/echo")}) {
    out = curl("--path-as-is " + url(path));
    EXPECT_FALSE(contains(out, "from http.server")) << path << out;
    EXPECT_FALSE(contains(out, "HTTP/1.1 200")) << path << out;
  }
}

// One request on a fresh connection, as written: curl would drop a fragment itself.
testcommon::http_reply raw_request(int port, const std::string &target) {
  const int fd = testcommon::connect_loopback(port);
  if (fd < 0) return {};
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  testcommon::http_reply reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()))
    reply = testcommon::read_http_reply(fd, std::chrono::seconds(10), testcommon::http_reply_end::length_or_close);
  ::close(fd);
  return reply;
}

// A raw "\" is refused as its escape is (an upstream may read either as
// "/"), so are overlong UTF-8 forms a lenient upstream decodes to "\", "/"
// or ".", and a fragment never goes upstream.
TEST_F(Gateway, ProxyRefusesBackslashesAndSendsNoFragment) {
  for (const char *target : {"/api/\\..\\echo", "/api/a\\b/echo", "/api/echo\\", "/api/%C1%9C..%C1%9Cecho",
                             "/api/\xC1\x9C..\xC1\x9Cecho", "/api/%c0%af..%c0%afecho", "/api/%E0%81%9Cecho",
                             "/api/%e0%80%ae%e0%80%ae/echo", "/api/%F0%80%81%9Cecho", "/api/%C0%AE%C0%AE/echo"}) {
    const testcommon::http_reply reply = raw_request(server_->port(), target);
    EXPECT_EQ(reply.status, 400) << target << reply.head << reply.body;
  }
  struct {
    const char *target;
    const char *forwarded;
  } fragments[] = {
      {"/api/echo#frag", "GET /base/echo HTTP/1.1\r\n"},
      {"/api/echo?x=1#frag", "GET /base/echo?x=1 HTTP/1.1\r\n"},
      {"/api/echo#frag?x=1", "GET /base/echo HTTP/1.1\r\n"},
  };
  // UTF-8 that is no overlong form still goes as it came.
  const testcommon::http_reply accented = raw_request(server_->port(), "/api/%C3%A9%E2%82%AC/echo");
  EXPECT_EQ(accented.status, 200) << accented.head;
  EXPECT_TRUE(contains(accented.body, "GET /base/%C3%A9%E2%82%AC/echo HTTP/1.1\r\n")) << accented.body;
  for (const auto &f : fragments) {
    const testcommon::http_reply reply = raw_request(server_->port(), f.target);
    EXPECT_EQ(reply.status, 200) << f.target << reply.head;
    EXPECT_TRUE(contains(reply.body, f.forwarded)) << f.target << reply.body;
    EXPECT_FALSE(contains(reply.body, "frag")) << f.target << reply.body;
  }
}

TEST_F(Gateway, ProxyRewritesRepliesAndAnswersForAFailingUpstream) {
  std::string out = curl(url("/api/chunked"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 200 OK")) << out;
  EXPECT_TRUE(contains(out, "Content-Length: 11\r\n")) << out;
  EXPECT_TRUE(contains(out, "X-Up: 1")) << out;
  EXPECT_TRUE(contains(out, "\r\n\r\nhello world")) << out;
  for (const char *hop : {"Transfer-Encoding", "Keep-Alive", "X-Private"}) EXPECT_FALSE(contains(out, hop)) << out;

  out = curl("-I " + url("/api/head"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 200 OK")) << out;
  EXPECT_TRUE(contains(out, "Content-Length: 1234")) << out;
  out = curl(url("/api/nocontent"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 204")) << out;
  EXPECT_FALSE(contains(out, "Content-Length")) << out;
  // A body framed by the close still comes when its head has: it goes on in chunks.
  out = curl(url("/api/closed"));
  EXPECT_TRUE(contains(out, "Transfer-Encoding: chunked\r\n")) << out;
  EXPECT_TRUE(contains(out, "\r\n\r\nuntil the close")) << out;

  struct {
    const char *path;
    const char *status;
  } failures[] = {
      {"/api/early", "HTTP/1.1 502"},
      // The client asked for no other protocol: a switch is no reply it can read.
      {"/api/upgrade", "HTTP/1.1 502"},
      {"/dead/x", "HTTP/1.1 502"},
      {"/api/slow", "HTTP/1.1 504"},
  };
  for (const auto &f : failures) {
    out = curl(url(f.path));
    EXPECT_TRUE(contains(out, f.status)) << f.path << out;
  }
}

// The body goes on as it comes, framed for the client: a body still coming
// when its head came is sent in chunks of the proxy's own (to HTTP/1.0: up
// to the close), and an upstream failing in the middle leaves the client a
// reply short of its framing's end, never one that looks whole.
TEST_F(Gateway, ProxyStreamsRepliesAndNeverPassesAFailedOneForWhole) {
  struct {
    const char *args;
    const char *path;
    const char *framing;
    char fill;
    size_t length;
  } whole[] = {
      {"", "/api/bigchunks", "Transfer-Encoding: chunked\r\n", 'a', 1u << 20},
      {"", "/api/bigclosed", "Transfer-Encoding: chunked\r\n", 'b', 300 * 1024},
      {"-0 ", "/api/bigclosed", "Connection: close\r\n", 'b', 300 * 1024},
  };
  for (const auto &w : whole) {
    const std::string out = curl(std::string(w.args) + url(w.path));
    const size_t body = out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << w.path << out;
    EXPECT_TRUE(contains(out.substr(0, body), "HTTP/1.1 200 OK")) << w.path << out.substr(0, body);
    EXPECT_TRUE(contains(out.substr(0, body + 2), w.framing)) << w.path << out.substr(0, body);
    EXPECT_FALSE(contains(out.substr(0, body), "Content-Length")) << w.path << out.substr(0, body);
    EXPECT_EQ(out.substr(body + 4), std::string(w.length, w.fill)) << w.args << w.path;
  }
  // curl's 18: the connection ended before the end the reply announced.
  for (const char *path : {"/api/half", "/api/cutchunks", "/api/reset"}) {
    const std::string out = curl(url(path));
    EXPECT_TRUE(contains(out, "HTTP/1.1 200 OK")) << path << out;
    EXPECT_TRUE(contains(out, "curl: (18)")) << path << out;
  }
}

// Every reply ends the connection when its request asked for that
// ("Connection: close", or HTTP/1.0 without keep-alive), whatever produced
// it; a client reading until the close gets its reply at once, not after the
// idle time-out. A request that lets the connection persist keeps it open.
TEST_F(Gateway, EveryReplyClosesWhenTheRequestAskedAndOnlyThen) {
  fs::create_directories(fs::path(*root_) / "folder");
  struct {
    test_http_server *server;
    const char *head;  // request line and headers but the blank line
    int status;
    bool persists;  // when the request lets it: errors, programs and upstreams end it all the same
  } cases[] = {
      {server_, "OPTIONS * HTTP/1.1\r\nHost: x", 200, true},
      {server_, "OPTIONS /a.txt HTTP/1.1\r\nHost: x", 200, true},
      {guarded_server_, "GET /guarded/secret.txt HTTP/1.1\r\nHost: x", 401, true},
      {redirect_server_, "GET /a HTTP/1.1\r\nHost: x", 301, true},
      {server_, "GET /folder HTTP/1.1\r\nHost: x", 301, true},
      {server_, "GET /a.txt HTTP/1.1\r\nHost: x", 200, true},
      {server_, "GET /nothing-here HTTP/1.1\r\nHost: x", 404, false},
      {server_, "GET /status.cgi HTTP/1.1\r\nHost: x", 404, false},
      {server_, "GET /api/echo HTTP/1.1\r\nHost: x", 200, false},
  };
  for (const auto &c : cases) {
    const std::string head = c.head;
    const std::string http10 = head.substr(0, head.find(" HTTP/1.1")) + " HTTP/1.0" + head.substr(head.find("\r\n"));
    for (const auto &[request, closes] : {std::pair{head + "\r\nConnection: close\r\n\r\n", true},
                                          std::pair{http10 + "\r\n\r\n", true},
                                          std::pair{head + "\r\nConnection: keep-alive\r\n\r\n", !c.persists}}) {
      const int fd = testcommon::connect_loopback(c.server->port());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
      const testcommon::http_reply reply =
          testcommon::read_http_reply(fd, std::chrono::seconds(5), testcommon::http_reply_end::length);
      EXPECT_EQ(reply.status, c.status) << request << reply.head;
      if (closes) {
        EXPECT_TRUE(wait_for([&] { return testcommon::peek_peer(fd) == testcommon::peer_state::closed; },
                             std::chrono::seconds(3)))
            << request;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(testcommon::peek_peer(fd), testcommon::peer_state::open) << request;
      }
      ::close(fd);
    }
  }
}

TEST_F(Gateway, PortRedirectKeepsTheTargetAndQuery) {
  std::string out = curl(url("/a/b?x=1", redirect_server_));
  EXPECT_TRUE(contains(out, "HTTP/1.1 301")) << out;
  EXPECT_TRUE(contains(out, "Location: https://example.test:8443/a/b?x=1\r\n")) << out;
  EXPECT_TRUE(contains(out, "\r\nX-Served-By: gateway\r\n")) << out;
  // So does the redirect of a folder asked for without its "/", as every reply.
  fs::create_directories(fs::path(*root_) / "folder");
  out = curl(url("/folder"));
  EXPECT_TRUE(contains(out, "HTTP/1.1 301")) << out;
  EXPECT_TRUE(contains(out, "Location: /folder/\r\n")) << out;
  EXPECT_TRUE(contains(out, "\r\nX-Served-By: gateway\r\n")) << out;
  // A target that is no path would name another host behind the configured URL.
  const int fd = testcommon::connect_loopback(redirect_server_->port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET @evil.example HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
  char reply[512] = {};
  const ssize_t got = read(fd, reply, sizeof reply - 1);
  ::close(fd);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(contains(reply, "HTTP/1.1 400")) << reply;
  EXPECT_FALSE(contains(reply, "evil.example")) << reply;
  // The rule names another port: the main server serves as usual.
  out = curl(url("/a.txt"));
  EXPECT_TRUE(contains(out, "AAA")) << out;
}

}  // namespace
