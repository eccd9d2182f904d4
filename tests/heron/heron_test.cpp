// Drives the built heron in a temporary tree whose web/osprey.so is a fake
// plug-in (fake_plugin.cpp), and a fake systemctl for -install/-remove.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nev_core.h"
#include "test_common.h"

namespace fs = std::filesystem;

namespace {

// Upper bound on every wait in this file; past it, finish reports -1 instead of blocking the test
// run on a hung heron.
constexpr auto kHangLimit = std::chrono::seconds(30);

// Console mode prints this block to standard output before anything else, and after an unknown
// option it goes to standard error. Tests compare it byte for byte, including the tabs and the
// three closing line ends.
const char* const kUsage =
    "Brenlox Web Server-1.0.0\n"
    "Parameters:\n"
    " -install  to install the service.\n"
    " -remove   to remove the service.\n"
    " -user     to change a user's password or rights (heron -user for more).\n"
    " -nc\t     to run as a normal executable without console.\n"
    " none\t     to run as a normal executable.\n\n\n";

// Reads one log line "LEVEL - <time> - <message> - <code>" into
// "LEVEL <message> <code>"; the time must look like "Mon Jan 05 12:34:56 2025".
bool parseLogLine(const std::string& line, std::string* entry) {
  // The level is recognised only with its " - " separator directly after it; any other line, such
  // as the usage text, is not a log line.
  std::string level;
  if (line.rfind("INFO - ", 0) == 0)
    level = "INFO";
  else if (line.rfind("ERROR - ", 0) == 0)
    level = "ERROR";
  else if (line.rfind("WARNING - ", 0) == 0)
    level = "WARNING";
  else
    return false;
  // Template for the time: A means an upper-case letter, a a lower-case one, 0 a digit, and any
  // other character must match exactly, so "Mon Jan 05 12:34:56 2025" fits.
  const std::string timeShape = "Aaa Aaa 00 00:00:00 0000";
  // The 3 skips the " - " after the level, which every accepted prefix has.
  std::string rest = line.substr(level.size() + 3);
  // Room for the time plus the " - " that follows it; without this check the loop and compare
  // below could read past the end.
  if (rest.size() < timeShape.size() + 3) return false;
  for (size_t i = 0; i < timeShape.size(); ++i) {
    char want = timeShape[i];
    unsigned char got = static_cast<unsigned char>(rest[i]);
    bool ok = want == 'A'   ? isupper(got) != 0
              : want == 'a' ? islower(got) != 0
              : want == '0' ? isdigit(got) != 0
                            : got == want;
    if (!ok) return false;
  }
  if (rest.compare(timeShape.size(), 3, " - ") != 0) return false;
  rest.erase(0, timeShape.size() + 3);
  // The last " - " separates the code, so a message that itself contains " - " stays whole: "fake
  // - Starting - 0" gives the message "fake - Starting" and the code "0".
  size_t codeAt = rest.rfind(" - ");
  if (codeAt == std::string::npos) return false;
  std::string code = rest.substr(codeAt + 3);
  // The code must be nonempty and made only of digits and minus signs, as in 0, 9006 or -1.
  if (code.empty() || code.find_first_not_of("-0123456789") != std::string::npos) return false;
  // The time is dropped and single spaces join the parts, giving for example "INFO fake - Starting
  // 0"; passing a null entry only checks the shape.
  if (entry != nullptr) *entry = level + " " + rest.substr(0, codeAt) + " " + code;
  return true;
}

// A file that cannot be opened reads as empty text, so a run that never wrote stdout.txt or
// trace.txt simply has nothing in it.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on line ends and drops them; a last line without a line end is kept, and a final line end
// adds no empty entry.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "LEVEL message code" of every log line, without the time.
std::vector<std::string> logEntries(const std::string& text) {
  // Lines that are not log lines are skipped, so standard output can be parsed here with the usage
  // text still in front.
  std::vector<std::string> entries;
  for (const std::string& line : linesOf(text)) {
    std::string entry;
    if (parseLogLine(line, &entry)) entries.push_back(entry);
  }
  return entries;
}

bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Callers treat false as heron having hung or never reached the state within kHangLimit.
bool waitUntil(const std::function<bool()>& condition) {
  return testcommon::wait_for(condition, std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit),
                              std::chrono::milliseconds(20));
}

// A runnable tree: a copy of heron (the service mode changes to the program's
// own directory, so it must lie in the tree), web/osprey.so and the files the
// fakes write.
class HeronTree : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's of pattern in place. The web directory starts empty, so a test that
  // never calls usePlugin runs without a plug-in. The trace path goes into env_, so every child
  // started afterwards writes its events into this tree.
  void SetUp() override {
    char pattern[] = "/tmp/heron-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::copy_file(HERON_PROGRAM, root_ / "heron");
    fs::create_directory(root_ / "web");
    env_["FAKE_PLUGIN_TRACE"] = (root_ / "trace.txt").string();
  }

  // A heron still running after a failed assertion is killed and reaped, so it cannot outlive the
  // test or hold the tree. The error_code overload keeps the cleanup from throwing.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (HasFailure()) {
      std::cerr << "--- stdout\n"
                << stdoutText() << "--- stderr\n"
                << stderrText() << "--- heron.log\n"
                << logText() << "--- trace\n"
                << readFile(root_ / "trace.txt");
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A symlink, so each test picks which built fake (with or without zvPlugin_stop) heron will
  // load.
  void usePlugin(const char* library) { fs::create_symlink(library, root_ / "web" / "osprey.so"); }

  // Buffered test output is flushed before the fork so the child cannot write it a second time. In
  // the child, chdir makes heron.log, stdout.txt and web/osprey.so resolve inside the tree. Exit
  // codes 120 and 121 mark a child that failed before or at execv.
  void start(const std::vector<std::string>& args) {
    fflush(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (chdir(root_.c_str()) != 0) _exit(120);
      for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
      int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      std::vector<std::string> all{(root_ / "heron").string()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // The strings in all live until execv replaces the process, so their buffers stay valid as
      // argv.
      for (std::string& arg : all) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(121);
    }
  }

  // Waits for heron to end and returns its exit status (-1: it hung).
  int finish() {
    int status = 0;
    // WNOHANG polling keeps a hung heron from blocking the test; a child that never ends leaves
    // pid_ set, so TearDown still kills it.
    bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    // Cleared once reaped, so TearDown does not signal a pid that may already belong to another
    // process.
    pid_ = 0;
    // A death by signal is reported as 128 plus the signal number, as a shell reports it, so it
    // can never equal the 0, 1 or 2 that heron returns itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int run(const std::vector<std::string>& args) {
    start(args);
    return finish();
  }

  // waitpid with WNOHANG returns 0 only while the child is alive.
  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  void expectCleanExit(int status) { expectExit(status, 0); }

  // The exit status, and standard error free of sanitizer reports.
  void expectExit(int status, int wanted) {
    EXPECT_EQ(status, wanted);
    std::string err = stderrText();
    // Sanitizer builds report on standard error, so a run that exits with the right status still
    // fails if it left such a report.
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }

  std::string stdoutText() { return readFile(root_ / "stdout.txt"); }
  std::string stderrText() { return readFile(root_ / "stderr.txt"); }
  std::string logText() { return readFile(root_ / "heron.log"); }
  std::vector<std::string> trace() { return linesOf(readFile(root_ / "trace.txt")); }
  bool traced(const std::string& event) { return contains(trace(), event); }
  bool logged(const std::string& entry) { return contains(logEntries(logText()), entry); }

  // Temporary tree of the current test, removed in TearDown.
  fs::path root_;
  // Variables set in every child that start launches; they persist across runs within one test
  // unless erased.
  std::map<std::string, std::string> env_;
  // Child process id, 0 when no child is waiting to be reaped.
  pid_t pid_ = 0;
};

// ---------------------------------------------------------------------------
// Console mode and the log
// ---------------------------------------------------------------------------

TEST_F(HeronTree, ConsoleShowsUsageThenLogsToFileAndStdout) {
  usePlugin(FAKE_PLUGIN);
  // A failing start makes heron end by itself with status 1, so console mode can be checked
  // without sending a signal.
  env_["FAKE_PLUGIN_FAIL"] = "1";
  // Both no arguments and an argument that is not an option run console mode.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"notAnOption"}}) {
    fs::remove(root_ / "heron.log");
    expectExit(run(args), 1);
    std::string out = stdoutText();
    ASSERT_EQ(out.substr(0, std::string(kUsage).size()), kUsage);
    std::vector<std::string> expected{"INFO fake - Starting 0", "ERROR fake - Couldn't start 9006"};
    EXPECT_EQ(logEntries(out), expected);
    EXPECT_EQ(logEntries(logText()), expected);
    // Every line of the file is a log line, and standard output holds nothing else.
    EXPECT_EQ(linesOf(logText()).size(), expected.size());
    // After the usage block, standard output holds exactly the log lines and nothing else.
    EXPECT_EQ(linesOf(out.substr(std::string(kUsage).size())).size(), expected.size());
    EXPECT_TRUE(traced("init"));
  }
}

TEST_F(HeronTree, LogFileIsAppendedAcrossRuns) {
  usePlugin(FAKE_PLUGIN);
  env_["FAKE_PLUGIN_FAIL"] = "1";
  expectExit(run({}), 1);
  expectExit(run({}), 1);
  EXPECT_EQ(logEntries(logText()).size(), 4u);
}

TEST_F(HeronTree, ConcurrentLogLinesStayWhole) {
  usePlugin(FAKE_PLUGIN);
  env_["FAKE_PLUGIN_LOG_THREADS"] = "4";
  // A run time of 0 lets the server end as soon as the logging threads have finished; 4 threads of
  // 50 lines give the 200 lines counted below.
  env_["FAKE_PLUGIN_RUN_MS"] = "0";
  expectCleanExit(run({}));
  std::vector<std::string> lines = linesOf(logText());
  int threadLines = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(parseLogLine(line, nullptr)) << line;
    if (line.find("fake - thread ") != std::string::npos) ++threadLines;
  }
  EXPECT_EQ(threadLines, 200);
  EXPECT_TRUE(logged("INFO fake - terminated 0"));
}

// A flood of lines (what clients can cause: a warning per refused request)
// is cut to a steady rate after a burst; the log counts what it left out, at
// most once a second, so that a flood lasting past the burst does not add a
// count to every line the rate lets in.
TEST_F(HeronTree, AFloodOfLinesIsCutAndCounted) {
  usePlugin(FAKE_PLUGIN);
  // 60 threads times 50 lines makes 3,000 lines; with a 20 ms gap each thread takes about a
  // second.
  env_["FAKE_PLUGIN_LOG_THREADS"] = "60";  // 3,000 lines over about a second
  env_["FAKE_PLUGIN_LOG_GAP_MS"] = "20";
  env_["FAKE_PLUGIN_RUN_MS"] = "1500";  // the rate has room again for what follows
  expectCleanExit(run({}));
  unsigned long long written = 0, leftOut = 0, counts = 0;
  for (const std::string& line : linesOf(logText())) {
    EXPECT_TRUE(parseLogLine(line, nullptr)) << line;
    if (line.find("fake - thread ") != std::string::npos) ++written;
    // The count is the number that directly follows "heron - ", whose 8 characters are skipped.
    const size_t at = line.find("heron - ");
    if (at != std::string::npos && line.find("messages were left out of the log") != std::string::npos) {
      leftOut += std::stoull(line.substr(at + 8));
      ++counts;
    }
  }
  // At most one count line per second over a run of about 1.5 seconds keeps the count lines to a
  // handful.
  EXPECT_LE(counts, 4u);
  EXPECT_GE(written, 900u);  // the burst, less the start's own lines
  EXPECT_LT(written, 3000u);
  // Every thread line is either written or included in a count, so none goes missing unaccounted.
  EXPECT_EQ(written + leftOut, 3000u);
  EXPECT_TRUE(logged("INFO fake - terminated 0"));
}

// A full log file is set aside once (replacing the one set aside before) and
// a new one begun, as private as the first.
TEST_F(HeronTree, AFullLogFileIsSetAside) {
  usePlugin(FAKE_PLUGIN);
  env_["FAKE_PLUGIN_FAIL"] = "1";
  // 64 MiB, written as 64 shifted left by 20.
  const uintmax_t full = uintmax_t(64) << 20;
  { std::ofstream(root_ / "heron.log") << "INFO - earlier - 0\n"; }
  fs::resize_file(root_ / "heron.log", full);  // sparse: no disk is used
  { std::ofstream(root_ / "heron.log.1") << "older\n"; }
  expectExit(run({}), 1);
  // The full file became heron.log.1 at its full size, replacing the earlier "older" file.
  EXPECT_EQ(fs::file_size(root_ / "heron.log.1"), full);
  std::vector<std::string> expected{"INFO fake - Starting 0", "ERROR fake - Couldn't start 9006"};
  EXPECT_EQ(logEntries(logText()), expected);
  // The new file carries only the owner's read and write bits, that is mode 0600.
  EXPECT_EQ(fs::status(root_ / "heron.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HeronTree, NoConsoleDiscardsStandardOutput) {
  usePlugin(FAKE_PLUGIN);
  env_["FAKE_PLUGIN_RUN_MS"] = "0";
  for (const char* option : {"-nc", "/NC"}) {
    fs::remove(root_ / "heron.log");
    expectCleanExit(run({option}));
    EXPECT_EQ(stdoutText(), "");
    EXPECT_TRUE(logged("INFO fake - ready 0"));
    EXPECT_TRUE(logged("INFO fake - terminated 0"));
  }
}

TEST_F(HeronTree, UnknownOptionPrintsTheUsageAndFails) {
  usePlugin(FAKE_PLUGIN);
  // These options end with status 2 before the plug-in is touched: no trace and no log file.
  for (const char* option : {"-x", "/whatever", "-", "--help"}) {
    expectExit(run({option}), 2);
    EXPECT_EQ(stdoutText(), "");
    EXPECT_EQ(stderrText(), "Unknown option [" + std::string(option) + "]\n" + kUsage);
    EXPECT_TRUE(trace().empty());
    EXPECT_FALSE(fs::exists(root_ / "heron.log"));
  }
}

TEST_F(HeronTree, MissingPluginIsReportedAfterUsage) {
  // No usePlugin here, so web/osprey.so is missing; the message also names the working folder so a
  // reader can see where the path was resolved.
  const std::string missing = "Not able to load osprey symbols for agent. Can't find library [web/osprey.so]: 2"
                              " - working folder [" + root_.string() + "]";
  expectExit(run({}), 1);
  std::vector<std::string> lines = linesOf(stdoutText().substr(std::string(kUsage).size()));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(missing), std::string::npos) << lines[0];
  EXPECT_NE(logText().find(missing), std::string::npos) << logText();
  // Without standard output the log still says why.
  fs::remove(root_ / "heron.log");
  expectExit(run({"-nc"}), 1);
  EXPECT_EQ(stdoutText(), "");
  EXPECT_NE(logText().find(missing), std::string::npos) << logText();
}

TEST_F(HeronTree, MissingEntryPointIsNamed) {
  // This build lacks zvPlugin_stop. An empty trace shows the symbols are all resolved before
  // zvPlugin_init runs.
  usePlugin(FAKE_PLUGIN_WITHOUT_STOP);
  expectExit(run({}), 1);
  EXPECT_NE(stdoutText().find("Not able to load symbols for osprey. Unable to resolve function "
                              "zvPlugin_stop - -1\n"),
            std::string::npos);
  // In the log form, parseLogLine has folded " - -1" into the code -1.
  EXPECT_TRUE(logged("ERROR Not able to load symbols for osprey. Unable to resolve function zvPlugin_stop -1"));
  EXPECT_TRUE(trace().empty());
}

TEST_F(HeronTree, LogFileThatCannotOpenKeepsTheServerDown) {
  usePlugin(FAKE_PLUGIN);
  // A directory in place of the log makes opening it fail, and the server must not be started at
  // all.
  fs::create_directory(root_ / "heron.log");
  expectExit(run({}), 1);
  EXPECT_NE(stdoutText().find("Couldn't open log file for appending [heron.log] - syserror [21] - "
                              "Is a directory\n"),
            std::string::npos);
  EXPECT_FALSE(traced("init-entered"));
}

// ---------------------------------------------------------------------------
// Service mode
// ---------------------------------------------------------------------------

TEST_F(HeronTree, ServiceStopsOnSignal) {
  usePlugin(FAKE_PLUGIN);
  for (int signal : {SIGTERM, SIGINT}) {
    // The trace is cleared so each signal's round shows its own stop and start-returned events.
    fs::remove(root_ / "trace.txt");
    start({"-s"});
    ASSERT_TRUE(waitUntil([&] { return traced("running"); }));
    kill(pid_, signal);
    expectCleanExit(finish());
    EXPECT_TRUE(traced("stop"));
    EXPECT_TRUE(traced("start-returned"));
    EXPECT_TRUE(logged("INFO fake - terminated 0"));
  }
}

TEST_F(HeronTree, ServiceRunsInTheProgramDirectory) {
  usePlugin(FAKE_PLUGIN);
  fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  // Forked by hand because start would change into the tree; this child starts from elsewhere, and
  // the log must still land in the program's directory.
  pid_ = fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    if (chdir(elsewhere.c_str()) != 0) _exit(120);
    setenv("FAKE_PLUGIN_TRACE", (root_ / "trace.txt").c_str(), 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    execl((root_ / "heron").c_str(), "heron", "-s", nullptr);
    _exit(121);
  }
  ASSERT_TRUE(waitUntil([&] { return traced("running"); }));
  kill(pid_, SIGTERM);
  expectCleanExit(finish());
  EXPECT_TRUE(logged("INFO fake - terminated 0"));
  EXPECT_FALSE(fs::exists(elsewhere / "heron.log"));
}

// A stop that lands before the plug-in has a server to stop must still end
// it once it has one.
TEST_F(HeronTree, StopBeforeTheServerExistsStillStopsIt) {
  usePlugin(FAKE_PLUGIN);
  // zvPlugin_start sleeps a second before its server exists, so the SIGTERM arrives while the
  // fake's zvPlugin_stop still finds nothing to stop; heron must still stop the server once it
  // exists.
  env_["FAKE_PLUGIN_START_DELAY_MS"] = "1000";
  start({"-s"});
  ASSERT_TRUE(waitUntil([&] { return traced("start-entered"); }));
  kill(pid_, SIGTERM);
  expectCleanExit(finish());
  EXPECT_TRUE(traced("running"));
  EXPECT_TRUE(traced("start-returned"));
}

TEST_F(HeronTree, StopDuringInitNeverStartsTheServer) {
  usePlugin(FAKE_PLUGIN);
  env_["FAKE_PLUGIN_INIT_DELAY_MS"] = "1000";
  start({"-s"});
  ASSERT_TRUE(waitUntil([&] { return traced("init-entered"); }));
  kill(pid_, SIGTERM);
  expectCleanExit(finish());
  EXPECT_TRUE(traced("init"));
  // Heron must not call zvPlugin_stop before zvPlugin_init has returned, and must not go on to
  // start.
  EXPECT_FALSE(traced("stop-before-init"));
  EXPECT_FALSE(traced("start-entered"));
}

// A failed start ends the service with status 1 after its log lines, so that
// systemd sees the failure; plug-in threads still logging meanwhile do no harm.
TEST_F(HeronTree, FailedStartEndsTheServiceWithStatus1) {
  usePlugin(FAKE_PLUGIN);
  env_["FAKE_PLUGIN_FAIL"] = "1";
  // A thread keeps logging after zvPlugin_start has returned, while heron is already ending.
  env_["FAKE_PLUGIN_LINGER"] = "1";
  start({"-s"});
  expectExit(finish(), 1);
  EXPECT_TRUE(logged("ERROR fake - Couldn't start 9006"));
  EXPECT_TRUE(
      logged("ERROR heron - The web server ended without a stop request; the service ends "
             "with exit status 1 9006"));
}

// So does a server that ends without being told to; a missing plug-in too.
TEST_F(HeronTree, ServerEndingByItselfEndsTheServiceWithStatus1) {
  usePlugin(FAKE_PLUGIN);
  // With a run time of 0 the server ends without any stop request.
  env_["FAKE_PLUGIN_RUN_MS"] = "0";
  start({"-s"});
  expectExit(finish(), 1);
  EXPECT_TRUE(logged("INFO fake - terminated 0"));
  // Without the plug-in, the service also ends with status 1.
  fs::remove(root_ / "web" / "osprey.so");
  start({"-s"});
  expectExit(finish(), 1);
}

TEST_F(HeronTree, HangUpIsLoggedAndTheServiceGoesOn) {
  usePlugin(FAKE_PLUGIN);
  start({"-s"});
  ASSERT_TRUE(waitUntil([&] { return traced("running"); }));
  kill(pid_, SIGHUP);
  ASSERT_TRUE(waitUntil([&] {
    return logged(
        "INFO heron - SIGHUP received and ignored; osprey.json is read at start, restart "
        "the service to apply a change 0");
  }));
  // The hang-up neither ends heron nor asks the plug-in to stop.
  EXPECT_TRUE(running());
  EXPECT_FALSE(traced("stop"));
  kill(pid_, SIGTERM);
  expectCleanExit(finish());
  EXPECT_TRUE(traced("stop"));
}

// ---------------------------------------------------------------------------
// -install / -remove
// ---------------------------------------------------------------------------

// The fake systemctl records its arguments and plays the service's state from
// a file: "stop" makes it "deactivating", the next query finds it "inactive".
const char* const kFakeSystemctl = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls.txt"
state=$(cat "$dir/state.txt" 2>/dev/null || echo inactive)
case "$1" in
  daemon-reload) [ -z "$FAIL_RELOAD" ] || exit 1 ;;
  stop) echo deactivating > "$dir/state.txt" ;;
  is-active)
    if [ "$2" != "--quiet" ]; then echo "$state"; fi
    if [ "$state" = deactivating ]; then echo inactive > "$dir/state.txt"; fi
    [ "$state" = active ] || exit 3 ;;
esac
exit 0
)";

class HeronUnit : public HeronTree {
 protected:
  // HERON_UNIT_DIR and HERON_SYSTEMCTL point heron at a unit directory and the fake systemctl
  // inside the tree, so no real systemd is touched.
  void SetUp() override {
    HeronTree::SetUp();
    fs::create_directory(root_ / "units");
    fs::path script = root_ / "systemctl";
    std::ofstream(script) << kFakeSystemctl;
    fs::permissions(script, fs::perms::owner_all);
    env_["HERON_UNIT_DIR"] = (root_ / "units").string();
    env_["HERON_SYSTEMCTL"] = script.string();
  }

  fs::path unitFile() { return root_ / "units" / "yxWebServer.service"; }
  std::vector<std::string> calls() { return linesOf(readFile(root_ / "calls.txt")); }
};

TEST_F(HeronUnit, InstallWritesTheUnitInAnySpelling) {
  // The option is matched without regard to case, with either a - or a / in front.
  for (const char* option : {"-install", "/INSTALL", "-Install"}) {
    fs::remove(unitFile());
    fs::remove(root_ / "calls.txt");
    expectCleanExit(run({option}));
    EXPECT_EQ(stdoutText(), "yxWebServer is installed.\n");
    std::string unit = readFile(unitFile());
    EXPECT_NE(unit.find("Description=Brenlox Web Server\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStart=\"" + (root_ / "heron").string() + "\" -s\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("[Install]\n"), std::string::npos) << unit;
    for (const char* line :
         {"\nRestart=on-failure\n", "\nAfter=network-online.target\n", "\nWants=network-online.target\n"})
      EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    // Installing only reloads systemd; it neither enables nor starts the service.
    EXPECT_EQ(calls(), std::vector<std::string>{"daemon-reload"});
  }
}

// The engine's connection cap follows the descriptor limit, and every
// connection has a thread: the unit must allow a thread for each of them.
TEST_F(HeronUnit, InstalledUnitLeavesAThreadForEveryConnection) {
  expectCleanExit(run({"-install"}));
  std::string unit = readFile(unitFile());
  auto value = [&unit](const std::string& key) {
    size_t at = unit.find("\n" + key + "=");
    // Finds "\nKEY=" and skips the line end and the equals sign, which is the +2; -1 means the key
    // is missing.
    return at == std::string::npos ? -1LL : std::atoll(unit.c_str() + at + key.size() + 2);
  };
  long long descriptors = value("LimitNOFILE");
  long long tasks = value("TasksMax");
  ASSERT_GT(descriptors, 1024) << unit;
  EXPECT_GT(tasks, vokt_connection_cap_for(descriptors)) << unit;
}

TEST_F(HeronUnit, InstallFailuresSayWhatFailedAndLeaveNoUnit) {
  expectCleanExit(run({"-install"}));
  // A second install finds the unit file present and fails without touching it.
  expectExit(run({"-install"}), 1);
  EXPECT_EQ(stdoutText(), "yxWebServer is already installed - the unit file [" + unitFile().string() +
                              "] exists; heron -remove removes it.\n");

  fs::remove(unitFile());
  env_["FAIL_RELOAD"] = "1";
  // A failed daemon-reload must leave no unit file behind.
  expectExit(run({"-install"}), 1);
  EXPECT_EQ(stdoutText(), "[" + (root_ / "systemctl").string() + " daemon-reload] failed with exit status 1\n" +
                              "yxWebServer is not installed; the unit file [" + unitFile().string() +
                              "] was removed again.\n");
  EXPECT_FALSE(fs::exists(unitFile()));

  env_.erase("FAIL_RELOAD");
  env_["HERON_SYSTEMCTL"] = (root_ / "no-systemctl").string();
  expectExit(run({"-install"}), 1);
  EXPECT_EQ(stdoutText().rfind("Not able to run [" + (root_ / "no-systemctl").string() + " daemon-reload]", 0), 0u)
      << stdoutText();
  EXPECT_FALSE(fs::exists(unitFile()));

  env_["HERON_UNIT_DIR"] = (root_ / "missing").string();
  expectExit(run({"-install"}), 1);
  EXPECT_EQ(stdoutText(), "Not able to use the systemd unit directory [" + (root_ / "missing").string() +
                              "] - No such file or directory\n");
}

TEST_F(HeronUnit, RemoveStopsARunningServiceFirst) {
  expectCleanExit(run({"-install"}));
  fs::remove(root_ / "calls.txt");
  // Playing an active service: stop turns the state to deactivating, the first is-active prints
  // that and flips it to inactive, and the second prints inactive. Hence the two is-active calls
  // heron makes while waiting.
  std::ofstream(root_ / "state.txt") << "active\n";
  expectCleanExit(run({"/Remove"}));
  EXPECT_EQ(stdoutText(), "Stopping yxWebServer..\nyxWebServer is stopped.\nyxWebServer is removed.\n");
  EXPECT_FALSE(fs::exists(unitFile()));
  std::vector<std::string> expected{"is-active --quiet yxWebServer.service", "stop --no-block yxWebServer.service",
                                    "is-active yxWebServer.service",         "is-active yxWebServer.service",
                                    "disable --quiet yxWebServer.service",   "daemon-reload"};
  EXPECT_EQ(calls(), expected);
}

TEST_F(HeronUnit, RemoveOfAStoppedOrMissingService) {
  expectCleanExit(run({"-install"}));
  expectCleanExit(run({"-remove"}));
  EXPECT_EQ(stdoutText(), "yxWebServer is removed.\n");
  EXPECT_FALSE(fs::exists(unitFile()));

  // With the unit file already gone, remove fails with status 1 and reports the missing file.
  expectExit(run({"-remove"}), 1);
  EXPECT_EQ(stdoutText(),
            "yxWebServer is not installed - no unit file [" + unitFile().string() + "] - No such file or directory\n");
}

}  // namespace
