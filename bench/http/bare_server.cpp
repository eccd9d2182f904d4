// The floor of a thread-per-connection server, for comparison with ours: a
// thread per accepted connection that blocks in recv, and answers each GET of
// a file in the root folder with the reply head our engine sends and the
// file's bytes, read once at start-up. No parser beyond finding the path and
// the end of each head, no locks, no clock, no checks of the file.
// Usage: bare_server <port> <document root>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Whole replies by request path ("/name").
std::map<std::string, std::string> g_replies;

std::string reply_for(const std::string &body) {
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Date: Sat, 12 Dec 2026 07:00:00 GMT\r\n"
      "Last-Modified: Sat, 12 Dec 2026 07:00:00 GMT\r\n"
      "Accept-Ranges: bytes\r\n"
      "Content-Type: text/html\r\n"
      "Connection: keep-alive\r\n"
      "Content-Length: " +
      std::to_string(body.size()) +
      "\r\n"
      "Etag: \"675a8a00.3e8\"\r\n\r\n";
  return head + body;
}

bool load_root(const char *root) {
  DIR *dir = opendir(root);
  if (dir == nullptr) return false;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string(root) + "/" + entry->d_name, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    g_replies["/" + std::string(entry->d_name)] = reply_for(body.str());
  }
  closedir(dir);
  return true;
}

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

bool send_all(int fd, const std::string &bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void *serve(void *arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string pending;
  char chunk[16384];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t end;
    bool ok = true;
    while (ok && (end = pending.find("\r\n\r\n")) != std::string::npos) {
      // "GET /path HTTP/1.1"
      size_t start = pending.find(' ');
      size_t stop = start == std::string::npos ? start : pending.find(' ', start + 1);
      auto found = stop == std::string::npos ? g_replies.end() : g_replies.find(pending.substr(start + 1, stop - start - 1));
      ok = send_all(fd, found != g_replies.end() ? found->second : kNotFound);
      pending.erase(0, end + 4);
    }
    if (!ok) break;
  }
  close(fd);
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <document root>\n", argv[0]);
    return 2;
  }
  if (!load_root(argv[2])) {
    std::fprintf(stderr, "bare_server: cannot read %s\n", argv[2]);
    return 1;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 1024) != 0) {
    std::fprintf(stderr, "bare_server: cannot listen on port %s\n", argv[1]);
    return 1;
  }
  std::printf("bare_server: serving %s on port %s\n", argv[2], argv[1]);
  std::fflush(stdout);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    pthread_t thread;
    if (pthread_create(&thread, &attr, serve, reinterpret_cast<void *>(static_cast<intptr_t>(fd))) != 0) close(fd);
  }
}
