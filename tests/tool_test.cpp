// The built program, end to end: scripts in, the exact output and exit status out.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Holds what one run left behind. The status stays -1 when a pipe could not be made or the program
// was ended by a signal, a value that no expected exit status here equals.
struct Result {
  int status = -1;
  std::string out, err;
};

// Runs the program with `args`, the script given on its standard input.
Result run(std::vector<std::string> args, const std::string& input) {
  int in[2], out[2], err[2];
  // A failed pipe returns the default Result, whose status of -1 makes the caller's status check
  // fail.
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // After the dup2 calls the child needs just descriptors 0, 1 and 2. Had it kept its copy of
    // in[1], its own standard input would never reach end of file and the script would never end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv{const_cast<char*>(SERIALLINK_RUN)};
    for (std::string& a : args) argv.push_back(a.data());
    // execv needs a null pointer after the last argument. The other pointers lead into the strings
    // of args, which live until the exec replaces the process.
    argv.push_back(nullptr);
    execv(SERIALLINK_RUN, argv.data());
    // Reached when execv fails. _exit leaves without running the test process's exit handlers or
    // flushing its copied buffers, and 127 then shows up as the status.
    _exit(127);
  }
  // The parent gives up the child's ends. While it still held out[1] or err[1], read would never
  // return 0 and the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The scripts are small: the pipe takes all of it before the program reads.
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) ADD_FAILURE();
  // Closing the write end is what the program sees as the end of the script.
  close(in[1]);
  Result r;
  // Both outputs are watched together. Reading one to its end first could hang: the program might
  // be blocked on the other pipe, full, and so never close the first.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A closed entry has fd -1, which poll passes over. A hang-up also sets revents, so bytes
      // still in the pipe are read before the 0 that ends it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int wstatus = 0;
  // Waiting comes after both pipes are drained, since a program blocked on a full pipe would not
  // exit. It also reaps the child.
  waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  const char* script;
  const char* out;
};

// Pairs a script with the whole text it must print. The checksums fit an exclusive-or that starts
// at FF: for "abc", 61 ^ 62 ^ 63 = 60 and FF ^ 60 = 9F. A leading ESC P is left out, so both forms
// give 9F, and a zero byte ends the text: "a\x00bc" gives FF ^ 61 = 9E. The doubled backslashes
// hand the escapes to the script parser, so the C strings hold no zero byte themselves.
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

// The first group compares the whole error text, including the script name and line number. The
// second checks wrong command lines, whose status 2 is the same as that of a wrong script, so the
// usage text tells them apart.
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
       "seriallink-run: cannot open the script /nonexistent/x.script\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(c.args, c.script);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--port", "5"}, {"--peer", "modem"}, {"--bogus"}, {"--peer", "printer", "--line", "/dev/null"}}) {
    const Result r = run(args, "");
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_THAT(r.err, testing::HasSubstr("usage: seriallink-run"));
  }
}

}  // namespace
