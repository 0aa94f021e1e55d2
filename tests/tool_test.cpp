// The built program, end to end: scripts in, the exact output and exit status out.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/pty.h"

namespace {

using test::Pty;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SERIALLINK_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SERIALLINK_TEST_ASAN)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

struct Result {
  int status = -1;  // the exit status, or -1 when a signal ended the program
  int signal = 0;   // the signal that ended it
  std::string out, err;
};

constexpr int kPipe = -1;    // the test's own pipe on that descriptor
constexpr int kClosed = -2;  // the descriptor closed

// The program running with `args`; standard input and output are the test's pipes, or the given
// descriptors, or closed; its address space limited to `address_space` bytes.
class Program {
 public:
  explicit Program(std::vector<std::string> args, int in = kPipe, int out = kPipe,
                   rlim_t address_space = RLIM_INFINITY, int ignored_signal = 0) {
    // Every descriptor of the test is close-on-exec: the program holds only its own three.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2];
    if ((in == kPipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (out == kPipe && pipe2(out_pipe, O_CLOEXEC) != 0) || pipe2(err_pipe, O_CLOEXEC) != 0)
      return;
    signal(SIGPIPE, SIG_IGN);  // a program gone before its script was written is no failure here
    pid_ = fork();
    if (pid_ == 0) {
      // The program gets what a shell would give it, also when the tests run in the background
      // of a script, which ignores SIGINT.
      for (const int ending : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(ending, SIG_DFL);
      if (ignored_signal != 0) signal(ignored_signal, SIG_IGN);  // as nohup does for SIGHUP
      const rlimit limit{address_space, address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
      place(in == kPipe ? in_pipe[0] : in, 0);
      place(out == kPipe ? out_pipe[1] : out, 1);
      place(err_pipe[1], 2);
      std::vector<char*> argv{const_cast<char*>(SERIALLINK_RUN)};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(SERIALLINK_RUN, argv.data());
      _exit(127);
    }
    for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]})
      if (fd >= 0) close(fd);
    input_ = in_pipe[1];
    fds_[0] = out_pipe[0];
    fds_[1] = err_pipe[0];
  }
  // A test that stopped early leaves no program running and no descriptor open.
  ~Program() {
    for (int fd : {input_, fds_[0], fds_[1]})
      if (fd >= 0) close(fd);
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The scripts are small: the pipe takes all of it at once, unless the program has ended
  // without reading it (its script was elsewhere, or unreadable).
  void send(const std::string& input) {
    if (input_ >= 0 && write(input_, input.data(), input.size()) != static_cast<ssize_t>(input.size()) &&
        errno != EPIPE)
      ADD_FAILURE() << "the program took not all of its script";
  }

  // Reads standard output until it holds `text` (or ends); true when it does.
  bool await_output(const std::string& text) {
    while (result_.out.find(text) == std::string::npos)
      if (!read_some(5000)) return false;
    return true;
  }

  // Closes standard input, reads both outputs to their end and waits for the exit.
  Result finish() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    while (read_some(-1)) {
    }
    int wstatus = 0;
    if (pid_ <= 0 || waitpid(pid_, &wstatus, 0) != pid_) {
      ADD_FAILURE() << "the program did not start";
      return result_;
    }
    finished_ = true;
    result_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result_.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    return result_;
  }

  void send_signal(int signal) const { kill(pid_, signal); }

 private:
  // In the child: `fd` becomes descriptor `target`, or `target` is closed.
  static void place(int fd, int target) {
    if (fd == kClosed)
      close(target);
    else
      dup2(fd, target);
  }

  // Waits up to `timeout_ms` for output; false when both outputs have ended or nothing came.
  bool read_some(int timeout_ms) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if ((fds_[0] < 0 && fds_[1] < 0) || poll(p, 2, timeout_ms) <= 0) return false;
    std::string* sinks[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || p[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds_[i], chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  bool finished_ = false;
  int input_ = -1;
  int fds_[2] = {-1, -1};
  Result result_;
};

// Runs the program with `args`, the script given on its standard input.
Result run(std::vector<std::string> args, const std::string& input, int out = kPipe) {
  Program program(std::move(args), kPipe, out);
  program.send(input);
  return program.finish();
}

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  const char* script;
  const char* out;
};

TEST(Tool, ScenariosGiveTheirExactOutput) {
  const Scenario scenarios[] = {
      {"checksums",
       {},
       "CHECKSUM(\"abc\")\n"
       "checksum(\"\\x1BPabc\")\n"
       "CHECKSUM(\"\")\n"
       "CHECKSUM(\"a\\x00bc\")\n"
       "CHECKSUM(NIL)\n"
       "CHECKSUM(\"\\x1BP0#v\")\n",
       "CHECKSUM(\"abc\") -> \"9F\"\n"
       "CHECKSUM(\"\\x1BPabc\") -> \"9F\"\n"
       "CHECKSUM(\"\") -> \"FF\"\n"
       "CHECKSUM(\"a\\x00bc\") -> \"9E\"\n"
       "CHECKSUM(NIL) -> \"FF\"\n"
       "CHECKSUM(\"\\x1BP0#v\") -> \"9A\"\n"},
      {"a send held by XOFF, then let go by XON",
       {},
       "RS_INIT(1, 4)\n"
       "peer \"\\x13\"\n"
       "wait 1\n"
       "TIMEOUT(3)\n"
       "RS_SEND(\"held\")\n"
       "line\n"
       "peer after 2 \"\\x11\"\n"
       "TIMEOUT(18)\n"
       "RS_SEND(\"go\")\n"
       "wait 1\n"
       "line\n"
       "RS_COUNT()\n"
       "RS_DONE()\n",
       "RS_INIT(1, 4) -> NIL\n"
       "TIMEOUT(3) -> NIL\n"
       "RS_SEND(\"held\") -> .F.\n"
       "line -> \"\\x00\"\n"
       "TIMEOUT(18) -> NIL\n"
       "RS_SEND(\"go\") -> .T.\n"
       "line -> \"go\"\n"
       "RS_COUNT() -> 0\n"
       "RS_DONE() -> NIL\n"},
      {"a receive on COM2 with a time-out, and the wrong IRQ",
       {"--port", "2"},
       "RS_INIT(2, 3)\n"
       "peer after 1 \"A\"\n"
       "RS_RECV()\n"
       "TIMEOUT(2)\n"
       "RS_RECV()\n"
       "RS_DONE()\n"
       "RS_INIT(2, 4)\n"
       "peer \"B\"\n"
       "wait 1\n"
       "RS_COUNT()\n"
       "RS_DONE()\n",
       "RS_INIT(2, 3) -> NIL\n"
       "RS_RECV() -> 65\n"
       "TIMEOUT(2) -> NIL\n"
       "RS_RECV() -> -1\n"
       "RS_DONE() -> NIL\n"
       "RS_INIT(2, 4) -> NIL\n"
       "RS_COUNT() -> 0\n"
       "RS_DONE() -> NIL\n"},
      {"after --, - is standard input", {"--", "-"}, "RS_COUNT()\n", "RS_COUNT() -> 0\n"},
      {"the printer takes a short frame without holding the line",
       {"--peer", "printer"},
       "RS_INIT(1, 4)\n"
       "RS_SEND(\"\\x1BP0#vFF\\x1B\\\\\")\n"
       "wait 1\n"
       "line\n",
       "RS_INIT(1, 4) -> NIL\n"
       "RS_SEND(\"\\x1BP0#vFF\\x1B\\\\\") -> .T.\n"
       "line -> \"\\x00\\x1BP0#vFF\\x1B\\\\\"\n"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const Result r = run(s.args, s.script);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, "");
  }
}

// An opening right after a send, on the open link or after RS_DONE, lets the send's last
// characters go out before its own NUL, on either far end.
TEST(Tool, AReopeningRightAfterASendLosesNoCharacter) {
  for (const char* peer : {"script", "printer"}) {
    for (const char* reopening : {"RS_INIT(1, 4)\n", "RS_DONE()\nRS_INIT(1, 4)\n"}) {
      SCOPED_TRACE(std::string(peer) + ", " + reopening);
      const Result r = run({"--peer", peer},
                           std::string("RS_INIT(1, 4)\nRS_SEND(\"abc\")\n") + reopening + "wait 1\nline\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_THAT(r.out, testing::EndsWith("\nline -> \"\\x00abc\\x00\"\n"));
      EXPECT_EQ(r.err, "");
    }
  }
}

// The README's example: the long frame is held back by the printer's XOFF beyond the default
// time-out, goes through with a longer one, and the printer's answer is read.
TEST(Tool, TheShippedExampleRunsAgainstThePrinter) {
  std::ifstream file(SERIALLINK_EXAMPLES "/printer.script");
  std::stringstream script;
  script << file.rdbuf();
  // A file that could not be opened leaves the stream empty, so this stops the test with the real
  // cause.
  ASSERT_FALSE(script.str().empty());
  const Result r = run({"--peer", "printer"}, script.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> results;
  std::istringstream lines(r.out);
  // Keeps the text behind the last arrow. Without tracing, the runner prints just call and line
  // results, and both carry an arrow.
  for (std::string line; std::getline(lines, line);) results.push_back(line.substr(line.rfind(" -> ") + 4));
  // The 8 is followed by eight byte values, 27 80 49 35 88 48 27 92, which are ESC P 1 # X 0 ESC
  // \, and then by -1, the result of a receive that finds nothing.
  const std::vector<std::string> expected = {"NIL", "\"B0\"", ".F.", "NIL", ".T.", "6",  "8",  "27", "80",
                                             "49",  "35",     "88",  "48",  "27",  "92", "-1", "NIL"};
  EXPECT_EQ(results, expected);
}

TEST(Tool, TracePutsEachStatementsRecordsUnderIt) {
  const Result r = run({"--trace"}, "RS_COUNT()\nwait 1\n");
  EXPECT_EQ(r.status, 0);
  // The call leaves no record of its own, so the echoed wait follows directly. The first record,
  // at 0.054925 s, comes one timer tick after the start: 65536 / 1193182 s.
  EXPECT_THAT(r.out, testing::StartsWith("RS_COUNT() -> 0\nwait 1\n  0.054925"));
  EXPECT_THAT(r.out, testing::HasSubstr(" irq 0 int 08 F000:FEA5 BIOS_TIMER\n"));
}

TEST(Tool, FailuresGiveTheirStatusAndMessage) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* script;
    int status;
    const char* err;
  } cases[] = {
      {"a statement that does not parse",
       {},
       "RS_COUNT()\nRS_COUNT\nRS_COUNT()\n",
       2,
       "<stdin>:2: unknown statement RS_COUNT: expected NAME(...), wait N, peer \"bytes\" or line\n"},
      {"a device that cannot be opened",
       {"--line", "/nonexistent/ttyS9"},
       "RS_COUNT()\n",
       1,
       "seriallink-run: cannot open /nonexistent/ttyS9: No such file or directory\n"},
      {"a script file that cannot be opened",
       {"/nonexistent/x.script"},
       "",
       1,
       "seriallink-run: cannot open the script /nonexistent/x.script: No such file or directory\n"},
      {"an empty script name, as from an unset variable",
       {""},
       "RS_COUNT()\n",
       1,
       "seriallink-run: cannot open the script : No such file or directory\n"},
      {"after --, a script name that looks like an option",
       {"--", "--help"},
       "",
       1,
       "seriallink-run: cannot open the script --help: No such file or directory\n"},
      {"a wrong COM port",
       {"--port", "5"},
       "",
       2,
       "seriallink-run: --port needs a COM port number, 1 to 4 (seriallink-run --help shows the usage)\n"},
      {"a wrong far end",
       {"--peer", "modem"},
       "",
       2,
       "seriallink-run: --peer modem: expected script or printer (seriallink-run --help shows the usage)\n"},
      {"an unknown option",
       {"--bogus"},
       "",
       2,
       "seriallink-run: unknown option --bogus (seriallink-run --help shows the usage)\n"},
      {"two far ends",
       {"--peer", "printer", "--line", "/dev/null"},
       "",
       2,
       "seriallink-run: --peer and --line name two far ends for one line (seriallink-run --help shows the "
       "usage)\n"},
      {"an empty script name beside another",
       {"-", ""},
       "",
       2,
       "seriallink-run: more than one script: - and  (seriallink-run --help shows the usage)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(c.args, c.script);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

// Each failure of the host around the emulated PC: status 1 and one message saying what failed
// and the system's reason. An empty script is no failure.
TEST(Tool, EveryFailureOfTheHostGivesStatusOneAndItsReason) {
  const std::string directory = testing::TempDir();
  const int directory_fd = open(directory.c_str(), O_RDONLY | O_CLOEXEC);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(directory_fd, 0);
  ASSERT_GE(full, 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    int in, out;
    int status;
    std::string err;
  } cases[] = {
      {"the script is a directory",
       {directory},
       kPipe,
       kPipe,
       1,
       directory + ":1: cannot read the script: Is a directory\n"},
      {"standard input is a directory",
       {},
       directory_fd,
       kPipe,
       1,
       "<stdin>:1: cannot read the script: Is a directory\n"},
      {"standard input is closed",
       {},
       kClosed,
       kPipe,
       1,
       "<stdin>:1: cannot read the script: Bad file descriptor\n"},
      {"the results go to a full disk",
       {},
       kPipe,
       full,
       1,
       "<stdin>:1: cannot write the output: No space left on device\n"},
      {"the help goes to a full disk",
       {"--help"},
       kPipe,
       full,
       1,
       "seriallink-run: cannot write the output: No space left on device\n"},
      {"an empty script file", {"/dev/null"}, kPipe, kPipe, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(c.args, c.in, c.out);
    program.send("RS_COUNT()\nRS_COUNT()\n");
    const Result r = program.finish();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  close(directory_fd);
  close(full);
}

// Under a limit on its address space, well above what the program needs for a line of the bound:
// a line that never ends is a script error once it passes the bound, and a statement that needs
// more memory than the limit allows (16 bytes a byte in the line's queue) fails as the host does.
TEST(Tool, MemoryThatRunsOutIsAFailureOfTheHostAndALineIsBounded) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot run under a limit on the address space";
  constexpr rlim_t kAddressSpace = 128 << 20;
  const std::string big_peer = testing::TempDir() + "/big_peer." + std::to_string(getpid()) + ".script";
  std::ofstream(big_peer) << "RS_COUNT()\npeer \"" << std::string(15 << 20, 'x') << "\"\nRS_POLL()\n";
  const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    int in;
    int status;
    std::string out, err;
  } cases[] = {
      {"/dev/zero as the script", {}, zero, 2, "", "<stdin>:1: the line is longer than 16,777,216 bytes\n"},
      {"a statement that needs more",
       {big_peer},
       kPipe,
       1,
       "RS_COUNT() -> 0\n",
       big_peer + ":2: out of memory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(c.args, c.in, kPipe, kAddressSpace);
    const Result r = program.finish();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  close(zero);
  std::remove(big_peer.c_str());
}

// Standard input is a pseudo-terminal's master side: once the terminal's side closes, reading it
// fails with EIO after the lines that came before.
TEST(Tool, AReadErrorPartWayStopsTheScriptAfterTheLinesRead) {
  Pty pty;
  ASSERT_GE(pty.open_terminal(), 0);
  Program program({}, pty.master);
  const std::string line = "RS_COUNT()\n";
  ASSERT_EQ(write(pty.terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(program.await_output("RS_COUNT() -> 0\n"));
  pty.close_end(pty.terminal);
  const Result r = program.finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "RS_COUNT() -> 0\n");
  EXPECT_EQ(r.err, "<stdin>:2: cannot read the script: Input/output error\n");
}

// Standard input handed over non-blocking, an empty pipe between two lines: the program waits for
// the next line instead of taking EAGAIN for a read error.
TEST(Tool, ANonBlockingStandardInputIsWaitedFor) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC | O_NONBLOCK), 0);
  Program program({}, in[0]);
  close(in[0]);
  for (const std::string line : {"RS_COUNT()\n", "RS_POLL()\n"}) {
    ASSERT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(program.await_output(line.substr(0, line.size() - 1) + " -> "));
  }
  close(in[1]);
  const Result r = program.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "RS_COUNT() -> 0\nRS_POLL() -> -1\n");
  EXPECT_EQ(r.err, "");
}

// Standard output handed over non-blocking: a pipe of one page, read a little at a time. Any byte
// in it leaves no room for a write that does not fit the page's rest, so each piece of a long line
// the program writes is taken in part, and the next write finds the pipe full; the program waits
// for room each time, and the results arrive whole.
TEST(Tool, ResultsReachASlowNonBlockingPipeWhole) {
  constexpr int kPipeSize = 4096;
  constexpr std::size_t kSlowRead = 512;
  constexpr int kPatience = 30'000;  // ms for the next piece: the run itself takes milliseconds
  auto repeated = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  // Every character an even number of times: the check code is the empty text's.
  const std::string texts[] = {repeated("0123456789", 10'000), repeated("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 4'000)};
  std::string script, expected;
  for (const std::string& text : texts) {
    script += "RS_COUNT()\nCHECKSUM(\"" + text + "\")\nRS_POLL()\n";
    expected += "RS_COUNT() -> 0\nCHECKSUM(\"" + text + "\") -> \"FF\"\nRS_POLL() -> -1\n";
  }
  // On a file: a script on standard input would fill that pipe while the test reads the other.
  const std::string path = testing::TempDir() + "/long_results." + std::to_string(getpid()) + ".script";
  std::ofstream(path) << script;
  int results[2];
  ASSERT_EQ(pipe2(results, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(results[0], F_SETPIPE_SZ, kPipeSize), kPipeSize);
  ASSERT_EQ(fcntl(results[1], F_SETFL, O_NONBLOCK), 0);
  Program program({path}, kPipe, results[1]);
  close(results[1]);
  std::string got;
  pollfd p{results[0], POLLIN, 0};
  for (;;) {
    ASSERT_EQ(poll(&p, 1, kPatience), 1)
        << "no output for " << kPatience << " ms after " << got.size() << " bytes";
    char piece[kSlowRead];
    const ssize_t n = read(results[0], piece, sizeof piece);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(piece, static_cast<std::size_t>(n));
  }
  close(results[0]);
  const Result r = program.finish();
  std::remove(path.c_str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(got.size(), expected.size());
  const auto differ = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  EXPECT_TRUE(got == expected) << "the results differ from byte " << differ.first - got.begin() << " on";
}

// The device hangs up while the program waits for its next statement, or for the end of its
// script: no further statement runs, and the run fails. RS_COUNT's result shows that the opening
// is over, NUL and all, before the far end closes.
TEST(Tool, ADeviceThatHangsUpStopsTheRunBeforeTheNextStatement) {
  const struct {
    const char* rest;
    int line;
  } cases[] = {{"RS_POLL()\n", 3}, {"", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.rest == '\0' ? "then the script ends" : "then a statement");
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    Program program({"--line", pty.path});
    program.send("RS_INIT(1, 4)\nRS_COUNT()\n");
    ASSERT_TRUE(program.await_output("RS_COUNT() -> 0\n"));
    EXPECT_EQ(pty.master_reads(1, 5000), std::string(1, '\0'));
    pty.close_end(pty.master);
    program.send(c.rest);
    const Result r = program.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "RS_INIT(1, 4) -> NIL\nRS_COUNT() -> 0\n");
    EXPECT_EQ(r.err, "<stdin>:" + std::to_string(c.line) + ": " + pty.path + ": it has hung up\n");
  }
}

// While a program uses the device, a second one started on it stops at once, and the first goes on
// alone: the printer gets only its bytes. The lock ends with the program.
TEST(Tool, ADeviceServesOneProgramAtATime) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  Program first({"--line", pty.path});
  first.send("RS_INIT(1, 4)\n");
  ASSERT_TRUE(first.await_output("RS_INIT(1, 4) -> NIL\n"));
  EXPECT_TRUE(pty.exclusive());
  const Result second = run({"--line", pty.path}, "RS_INIT(1, 4)\nRS_SEND(\"xy\")\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "seriallink-run: cannot open " + pty.path + ": it is in use by another program\n");
  first.send("RS_SEND(\"ab\")\n");
  EXPECT_EQ(first.finish().status, 0);
  EXPECT_EQ(pty.master_reads(3, 2000), std::string("\0ab", 3));
  EXPECT_EQ(run({"--line", pty.path}, "RS_COUNT()\n").status, 0);
}

// However the program ends, the device gets back the settings it had and leaves exclusive mode;
// a program ended by a signal still ends by it, and one started with the signal ignored goes on.
TEST(Tool, TheDeviceGetsItsSettingsBackAtEveryEnd) {
  const struct {
    const char* name;
    const char* rest;  // after RS_INIT
    int signal;        // sent once the device is the program's
    bool ignored;      // the program is started with the signal ignored
    int status, ended_by;
  } ends[] = {
      {"a normal end", "RS_SEND(\"ab\")\n", 0, false, 0, 0},
      {"a script error", "bogus\n", 0, false, 2, 0},
      {"SIGINT", "", SIGINT, false, -1, SIGINT},
      {"SIGTERM", "", SIGTERM, false, -1, SIGTERM},
      {"SIGHUP", "", SIGHUP, false, -1, SIGHUP},
      {"SIGHUP, ignored", "", SIGHUP, true, 0, 0},
      {"SIGPIPE, the results going to a closed pipe", "", SIGPIPE, false, -1, SIGPIPE},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    termios found = pty.settings();  // a fresh terminal's: canonical, echo, 38400 bit/s
    cfsetispeed(&found, B2400);
    cfsetospeed(&found, B2400);
    ASSERT_EQ(tcsetattr(pty.master, TCSANOW, &found), 0);
    found = pty.settings();
    int closed_pipe[2];
    ASSERT_EQ(pipe2(closed_pipe, O_CLOEXEC), 0);
    close(closed_pipe[0]);
    Program program({"--line", pty.path}, kPipe, end.signal == SIGPIPE ? closed_pipe[1] : kPipe,
                    RLIM_INFINITY, end.ignored ? end.signal : 0);
    close(closed_pipe[1]);
    program.send(std::string("RS_INIT(1, 4)\n") + end.rest);
    if (end.signal == SIGPIPE) {
      // The first result ends the program, before or after the NUL reaches the line; the
      // device was the program's from the start.
    } else {
      // The device is the program's now.
      EXPECT_THAT(pty.master_reads(1, 5000), testing::StartsWith(std::string(1, '\0')));
    }
    if (end.signal != 0 && end.signal != SIGPIPE) program.send_signal(end.signal);
    const Result r = program.finish();
    EXPECT_EQ(r.status, end.status);
    EXPECT_EQ(r.signal, end.ended_by);
    const termios after = pty.settings();
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_oflag, found.c_oflag);
    EXPECT_EQ(after.c_cflag, found.c_cflag);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_TRUE(std::equal(std::begin(after.c_cc), std::end(after.c_cc), std::begin(found.c_cc)));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B2400));
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B2400));
    EXPECT_FALSE(pty.exclusive());
  }
}

// A device that hangs up while a statement waits (for a byte, up to an hour; for a million ticks)
// ends the run within a tick: the statement is cut short, or, if the far end was quicker than the
// program, never starts.
TEST(Tool, ADeviceThatHangsUpEndsAWaitingStatement) {
  const struct {
    const char* script;
    const char* before;  // the output of the statement before the waiting one
  } cases[] = {{"RS_INIT(1, 4)\nTIMEOUT(-1)\nRS_RECV()\n", "TIMEOUT(-1) -> NIL\n"},
               {"RS_INIT(1, 4)\nRS_COUNT()\nwait 1000000\n", "RS_COUNT() -> 0\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    Program program({"--line", pty.path});
    program.send(c.script);
    ASSERT_TRUE(program.await_output(c.before));
    pty.close_end(pty.master);
    const auto closed = std::chrono::steady_clock::now();
    const Result r = program.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(30));  // not an hour
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("RS_INIT(1, 4) -> NIL\n") + c.before);
    EXPECT_THAT(r.err, testing::MatchesRegex("<stdin>:3: " + pty.path +
                                             ": it has hung up(; the statement was cut short)?\n"));
  }
}

// With standard output closed, the device opened later must not take its number: the results
// would go to the printer.
TEST(Tool, ResultsNeverReachTheDeviceWhenStandardOutputIsClosed) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  Program program({"--line", pty.path}, kPipe, kClosed);
  program.send("RS_INIT(1, 4)\n");
  const Result r = program.finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "<stdin>:1: cannot write the output: Bad file descriptor\n");
  // The run stops at its first result, before or after the link's NUL has reached the line.
  EXPECT_THAT(pty.master_reads(100, 500), testing::AnyOf("", std::string(1, '\0')));
}

// Whatever a script or a command line holds, a message is one line of printable ASCII of
// bounded length: control bytes are escaped as in results, long text is cut with "...".
TEST(Tool, HostileTextInMessagesIsEscapedAndCut) {
  const std::string x40(40, 'x');
  std::string x1b10;  // ten escaped ESC bytes: as many as fit in 40 characters
  for (int i = 0; i < 10; ++i) x1b10 += "\\x1B";
  const struct {
    std::vector<std::string> args;
    std::string script;
    std::string err;  // the first line
  } cases[] = {
      {{},
       "RS_COUNT() \x1B]0;owned\x07\x1B[2J\n",
       "<stdin>:1: unexpected text after the statement: \\x1B]0;owned\\x07\\x1B[2J"},
      {{},
       "CHECKSUM(\"\\\x1B\")\n",
       "<stdin>:1: bad escape in a string: \\\\\\x1B (only \\xHH, \\\\ and \\\")"},
      {{}, "RS_COUNT() \x1B\\x1B\n", "<stdin>:1: unexpected text after the statement: \\x1B\\\\x1B"},
      {{},
       "\xEF\xBB\xBFRS_INIT(1, 4)\n",
       "<stdin>:1: expected a statement (NAME(...), wait N, peer \"bytes\" or line), not "
       "\\xEF\\xBB\\xBFRS_INIT(1, 4)"},
      {{},
       std::string("RS_COUNT()\n") + '\0' + "RS_INIT(1, 4)\n",
       "<stdin>:2: expected a statement (NAME(...), wait N, peer \"bytes\" or line), not \\x00RS_INIT(1, 4)"},
      {{},
       "F(" + std::string(60'000, 'x') + ")\n",
       "<stdin>:1: bad argument " + x40 +
           "...: expected a number, a string, NIL, .T., .F. or a date 0dYYYYMMDD"},
      {{}, std::string(1000, 'A') + "()\n", "<stdin>:1: unknown procedure " + std::string(40, 'A') + "..."},
      {{},
       "RS_COUNT() " + std::string(100, '\x1B') + "\n",
       "<stdin>:1: unexpected text after the statement: " + x1b10 + "..."},
      {{},
       "wait \xC3\xA9\n",
       "<stdin>:1: wait needs a whole number of ticks from 0 to 1000000, not \\xC3\\xA9"},
      {{"--peer", "\x1B[2J"},
       "",
       "seriallink-run: --peer \\x1B[2J: expected script or printer (seriallink-run --help shows the usage)"},
      {{"--\x1B[31m"},
       "",
       "seriallink-run: unknown option --\\x1B[31m (seriallink-run --help shows the usage)"},
      {{"/nonexistent/\x1B[2J"},
       "",
       "seriallink-run: cannot open the script /nonexistent/\\x1B[2J: No such file or directory"},
      {{"--line",
        "/nonexistent/\x9B"
        "2J"},
       "",
       "seriallink-run: cannot open /nonexistent/\\x9B2J: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Result r = run(c.args, c.script);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
    for (const char ch : r.err) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << "byte " << int{ch};
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  }
}

// A repeated option takes its last value. 500 characters go out within the default time-out on a
// free line; at the simulated printer's pace they do not.
TEST(Tool, ARepeatedOptionTakesItsLastValue) {
  const std::string send = "RS_SEND(\"" + std::string(500, 'x') + "\")";
  const std::string script = "RS_INIT(1, 4)\n" + send + "\n";
  const struct {
    std::vector<std::string> args;
    const char* result;
  } cases[] = {
      {{"--peer", "printer", "--peer", "script"}, ".T."},
      {{"--peer", "script", "--peer", "printer"}, ".F."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[3]);
    const Result r = run(c.args, script);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "RS_INIT(1, 4) -> NIL\n" + send + " -> " + c.result + "\n");
  }
  const Result r = run({"--line", "/nonexistent/a", "--line", "/nonexistent/b"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "seriallink-run: cannot open /nonexistent/b: No such file or directory\n");
}

}  // namespace
