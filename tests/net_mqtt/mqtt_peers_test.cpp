// The engine's broker core with real MQTT clients on 127.0.0.1:
// mosquitto_pub/mosquitto_sub and paho (mqtt_peer.py) against
// mqtt_test_host. The host must stop cleanly on SIGTERM with no sanitizer
// report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_common.h"

// The test's own environment, handed unchanged to the spawned host by posix_spawn.
extern char **environ;

namespace {

// Reads a whole file into a string; a path that cannot be opened gives an empty string, so log
// dumps in failure messages simply come out blank.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command under a time limit; returns its exit status and output.
int run(const std::string &command, std::string *output, int seconds = 60) {
  // The command sits inside single quotes for sh -c, so it must hold none itself; stderr is merged
  // into the output, and a command past the limit is ended by timeout with a nonzero status.
  testcommon::command_result result =
      testcommon::run_command("timeout " + std::to_string(seconds) + " sh -c '" + command + "' 2>&1");
  *output = result.output;
  return result.status;
}

class BrokerHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp creates the file only to reserve a unique name; the child reopens it by path below.
    char tmpl[] = "/tmp/mqtt_host_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    stderr_path_ = tmpl;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its stdout into the pipe and drops the read end, so only this process reads
    // it.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The open has no O_CREAT, so the file must already exist, which is why mkstemp made it first;
    // O_TRUNC empties it.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_TRUNC, 0600);
    char *argv[] = {const_cast<char *>(MQTT_TEST_HOST), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, MQTT_TEST_HOST, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With its own write end closed, this process sees end of file if the host exits, instead of
    // blocking.
    close(out[1]);

    // "PORT <n>" once the listener is bound.
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    // Bytes are read one at a time up to the first newline, each wait limited to 10 s. A timeout
    // or end of file leaves a partial line, and the sscanf check below then fails and prints the
    // host's stderr.
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
      char c;
      if (read(out[0], &c, 1) != 1) break;
      line.push_back(c);
    }
    close(out[0]);
    ASSERT_EQ(sscanf(line.c_str(), "PORT %d", &port_), 1) << line << slurp(stderr_path_);
  }

  void TearDown() override {
    if (pid_ > 0) {
      // SIGTERM first, then up to 200 polls 50 ms apart (10 s) for a clean exit; only after that
      // SIGKILL and a blocking wait, so no child is left behind.
      kill(pid_, SIGTERM);
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 200 && !ended; i++) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      std::string log = slurp(stderr_path_);
      EXPECT_TRUE(ended) << "host did not stop within 10 s\n" << log;
      // A host ended by SIGKILL or by a signal fails here, as does any nonzero exit.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
    // Reached whether or not the host started, so the temporary file never outlives the test.
    unlink(stderr_path_.c_str());
  }

  std::string port() const { return std::to_string(port_); }

  void peer(const std::string &scenario) {
    std::string out;
    int rc = run(std::string("/usr/bin/python3 ") + MQTT_PEER_SCRIPT + " " + port() + " " + scenario, &out, 90);
    EXPECT_EQ(rc, 0) << out << "\nhost log:\n" << slurp(stderr_path_);
  }

  // Starts mosquitto_sub and returns once its SUBACK arrived; the reader
  // takes the rest of its output.
  FILE *start_sub(const std::string &args) {
    // stdbuf -oL line-buffers the client's debug output (-d) so the SUBACK line arrives before any
    // publication is sent.
    std::string line = "timeout 30 stdbuf -oL mosquitto_sub -d -p " + port() + " " + args + " 2>&1";
    FILE *p = popen(line.c_str(), "r");
    char buf[1024];
    // Blocks on lines until the SUBACK shows; on end of file without it the failure is recorded
    // and the stream still returned, so finish can close it.
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr)
      if (strstr(buf, "received SUBACK") != nullptr) return p;
    ADD_FAILURE() << "mosquitto_sub got no SUBACK: " << args;
    return p;
  }

  // Reads until the client ends, after its -C count of messages or its -W wait, then closes the
  // stream.
  static std::string finish(FILE *p) {
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    if (p != nullptr) pclose(p);
    return out;
  }

  void pub(const std::string &args) {
    std::string out;
    EXPECT_EQ(run("mosquitto_pub -p " + port() + " " + args, &out), 0) << out;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string stderr_path_;
};

TEST_F(BrokerHost, MosquittoQosBothWays) {
  for (int sub_qos = 0; sub_qos <= 2; sub_qos++) {
    for (int pub_qos = 0; pub_qos <= 2; pub_qos++) {
      SCOPED_TRACE("sub " + std::to_string(sub_qos) + " pub " + std::to_string(pub_qos));
      FILE *sub = start_sub("-q " + std::to_string(sub_qos) + " -t q/t -C 1 -W 20 -v");
      pub("-q " + std::to_string(pub_qos) + " -t q/t -m hello");
      std::string out = finish(sub);
      EXPECT_NE(out.find("q/t hello"), std::string::npos) << out;
      // The delivered QoS is the lower of the two: subscribing at 2 and publishing at 1 must show
      // q1 in the debug line.
      int delivered = std::min(sub_qos, pub_qos);
      EXPECT_NE(out.find("received PUBLISH (d0, q" + std::to_string(delivered)), std::string::npos) << out;
    }
  }
}

// w/b/c matches both w/+/c and w/#, yet must arrive once; w matches w/# as its parent; other
// matches nothing.
TEST_F(BrokerHost, MosquittoWildcardsDeliverOnce) {
  FILE *sub = start_sub("-t w/+/c -t w/# -t +/solo -C 3 -W 20 -v");
  pub("-t w/b/c -m one");
  pub("-t other -m none");
  pub("-t w -m parent");
  pub("-t x/solo -m three");
  std::string out = finish(sub);
  EXPECT_NE(out.find("w/b/c one"), std::string::npos) << out;
  EXPECT_NE(out.find("w parent"), std::string::npos) << out;
  EXPECT_NE(out.find("x/solo three"), std::string::npos) << out;
  EXPECT_EQ(out.find("none"), std::string::npos) << out;
  size_t count = 0;
  // Stepping one past each hit stops the same occurrence being counted twice.
  for (size_t at = 0; (at = out.find("received PUBLISH", at)) != std::string::npos; at++) count++;
  EXPECT_EQ(count, 3u) << out;
}

TEST_F(BrokerHost, TwoQos2PublishersLoseNothing) {
  FILE *sub = start_sub("-q 2 -t lot -C 400 -W 60");
  std::string out_a, out_b;
  // mosquitto_pub -l sends each stdin line as its own message, so each thread publishes 200
  // distinct payloads.
  std::thread a([&] { run("seq 1 200 | sed s/^/a/ | mosquitto_pub -p " + port() + " -q 2 -t lot -l", &out_a); });
  std::thread b([&] { run("seq 1 200 | sed s/^/b/ | mosquitto_pub -p " + port() + " -q 2 -t lot -l", &out_b); });
  a.join();
  b.join();
  std::string out = finish(sub);
  std::set<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && (line[0] == 'a' || line[0] == 'b') && line.find(' ') == std::string::npos) lines.insert(line);
  EXPECT_EQ(lines.size(), 400u) << out_a << out_b;
}

TEST_F(BrokerHost, PahoQosRoundTrip) { peer("qos_round_trip"); }
TEST_F(BrokerHost, PahoUnsubscribeRemovesEveryFilter) { peer("unsubscribe_every_filter"); }
TEST_F(BrokerHost, PahoOverlapAndDollarTopics) { peer("overlap_and_dollar"); }
TEST_F(BrokerHost, PahoKeepAlivePings) { peer("keepalive_pings"); }
TEST_F(BrokerHost, RawRefusals) { peer("refusals"); }
TEST_F(BrokerHost, RawConnectSplitAcrossWrites) { peer("split_connect"); }
TEST_F(BrokerHost, RawUnsupportedLevelsAnsweredConnack1) { peer("protocol_levels"); }
TEST_F(BrokerHost, RawViolationsCloseUnanswered) { peer("violations_close"); }
TEST_F(BrokerHost, RawFirstPacketRefusedFromItsHeader) { peer("first_packet_refused_from_header"); }
TEST_F(BrokerHost, RawWrongAcknowledgementsClose) { peer("wrong_acknowledgements_close"); }
TEST_F(BrokerHost, RawMqtt31Client) { peer("mqtt31_client"); }
TEST_F(BrokerHost, SilentClientClosedAfterKeepAlive) { peer("silent_client_closed"); }
TEST_F(BrokerHost, ManyClientsAtOnce) { peer("churn"); }
TEST_F(BrokerHost, SubscribersVanishDuringFanOut) { peer("abrupt_disconnects"); }
TEST_F(BrokerHost, LockstepPublishersDeliverPromptly) { peer("lockstep_publishers"); }
TEST_F(BrokerHost, PipelinedPublicationsFanOutWholeAndInOrder) { peer("pipelined_fan_out"); }
TEST_F(BrokerHost, PipelinedRunsReachEverySubscriberPromptly) { peer("pipelined_rounds"); }

// SIGTERM while clients are connected: their sessions go with their
// connections, and the host ends without leaks (checked at its exit).
TEST_F(BrokerHost, StopsWithClientsConnected) {
  FILE *a = start_sub("-q 1 -t keep/# -W 5");
  FILE *b = start_sub("-q 2 -t keep/x -W 5");
  pub("-q 1 -t keep/x -m held");
  // The host is stopped while both subscribers are still connected; pid_ is then cleared so the
  // fixture's own TearDown only removes the log file.
  TearDown();
  pid_ = -1;
  finish(a);
  finish(b);
}

}  // namespace
