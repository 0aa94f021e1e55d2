// The real line, through a pseudo-terminal pair: the program opens the terminal's side as its
// device and the test holds the other side as the far end. These tests run in real time, so they
// are short and check only bounds that a slow host cannot break.
#include "platform/host_line.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "seriallink/link_state.h"
#include "support/pty.h"
#include "tools/runner.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kFrame = std::chrono::microseconds(1042);   // 10 bits at 9600 bit/s
constexpr pc::Time kFrameTime = 10 * 12 * pc::kBaudClock;  // the same in machine time

class PtyLine : public testing::Test {
 protected:
  PtyLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    device_ = ptsname(master_);
    start_runner();
  }
  // The program opens the device: from then on it is the program's alone.
  void start_runner() {
    tool::Options options;
    options.line_device = device_;
    options.script_name = "t.script";
    runner_ = std::make_unique<tool::Runner>(options, out_, err_);
  }
  ~PtyLine() override {
    runner_.reset();
    if (master_ >= 0) close(master_);
  }

  void SetUp() override { ASSERT_NE(runner_, nullptr) << "no pseudo-terminal"; }

  // Runs one statement and gives its output line.
  std::string statement(const std::string& text) {
    out_.str("");
    EXPECT_EQ(runner_->run_line(text), tool::kExitOk) << text << ": " << err_.str();
    return out_.str();
  }

  // What the far end receives: `n` bytes, or what came before `limit` passed.
  std::string far_end_reads(std::size_t n, milliseconds limit = milliseconds(2000)) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      pollfd p{master_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char chunk[256];
      const ssize_t k = read(master_, chunk, std::min(sizeof chunk, n - got.size()));
      if (k <= 0) break;
      got.append(chunk, static_cast<std::size_t>(k));
    }
    return got;
  }

  void far_end_sends(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The far end closes `after` the statement on line `line` has begun, in machine time, so that
  // the host's scheduling has no say in what the statement has left to do by then.
  void hang_up_during(const std::string& text, int line, pc::Time after, bool cut_short) {
    pc::Machine& machine = runner_->machine();
    pc::Time closed = -1;
    bool scheduled = false;
    machine.on_foreground_step([&](std::uint64_t) {
      if (scheduled) return;
      scheduled = true;
      machine.schedule(machine.now() + after, [&](pc::Time at) {
        close(master_);
        master_ = -1;
        closed = at;
      });
    });
    out_.str("");
    EXPECT_EQ(runner_->run_line(text), tool::kExitHost);
    machine.on_foreground_step(nullptr);
    ASSERT_GE(closed, 0) << "the far end did not close during the statement";
    EXPECT_EQ(out_.str(), cut_short ? "" : text + " -> .T.\n");
    // Once closed, a write to the terminal fails, or the next look sees the hang-up.
    EXPECT_THAT(err_.str(),
                testing::MatchesRegex("t\\.script:" + std::to_string(line) + ": " + device_ +
                                      ": (it has hung up|cannot write to it: Input/output error)" +
                                      (cut_short ? "; the statement was cut short" : "") +
                                      "(; [0-9]+ bytes? the PC sent (was|were) not written)?\n"));
  }

  void open_link() {
    EXPECT_EQ(statement("RS_INIT(1, 4)"), "RS_INIT(1, 4) -> NIL\n");
    EXPECT_EQ(far_end_reads(1), std::string(1, '\0'));  // the NUL the link sends on opening
  }

  int master_ = -1;
  std::string device_;
  std::ostringstream out_, err_;
  std::unique_ptr<tool::Runner> runner_;
};

TEST_F(PtyLine, TheTerminalIsRaw9600EightNOneWithoutHostFlowControl) {
  open_link();
  termios t{};
  ASSERT_EQ(tcgetattr(master_, &t), 0);  // the master side reads the terminal's settings
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK), 0u);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(err_.str(), "");  // the refused modem lines are no error
}

TEST_F(PtyLine, BytesGoBothWaysAtTheLinesPace) {
  open_link();
  const std::string text(40, 'x');
  const auto start = Clock::now();
  EXPECT_EQ(statement("RS_SEND(\"" + text + "\")"), "RS_SEND(\"" + text + "\") -> .T.\n");
  EXPECT_EQ(far_end_reads(text.size()), text);
  EXPECT_GE(Clock::now() - start, 38 * kFrame);

  runner_->machine().trace().keep(true);
  const std::string answer = "0123456789abcdefghij";
  far_end_sends(answer);
  std::string got;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    const std::string line = statement("RS_RECV()");
    got += static_cast<char>(std::atoi(line.c_str() + line.find("-> ") + 3));
  }
  EXPECT_EQ(got, answer);
  pc::Time last = 0;
  int landed = 0;
  for (const pc::TraceRecord& r : runner_->machine().trace().records()) {
    if (r.kind != pc::TraceKind::line_in) continue;
    if (landed++ > 0) {
      EXPECT_GE(r.at - last, kFrameTime);
    }
    last = r.at;
  }
  EXPECT_EQ(landed, static_cast<int>(answer.size()));
}

TEST_F(PtyLine, XoffAndXonFromTheFarEndHoldTheSend) {
  open_link();
  runner_->machine().trace().keep(true);
  const std::string text(200, 'y');  // about 0.2 s of line time: the hold falls inside it
  std::string before, rest;
  std::thread far_end([&] {
    before = far_end_reads(10);
    far_end_sends("\x13");
    rest = far_end_reads(text.size(), milliseconds(150));  // what slips through, then nothing
    far_end_sends("\x11");
    rest += far_end_reads(text.size() - before.size() - rest.size());
  });
  EXPECT_EQ(statement("TIMEOUT(36)"), "TIMEOUT(36) -> NIL\n");
  EXPECT_EQ(statement("RS_SEND(\"" + text + "\")"), "RS_SEND(\"" + text + "\") -> .T.\n");
  far_end.join();
  EXPECT_EQ(before + rest, text);

  // Seen from the PC, whatever the host's scheduling: once the XOFF has landed, at most the
  // character on the wire, the one in the holding register and the one already past the flow
  // wait go out; then nothing until the XON lands.
  pc::Time xoff = -1, xon = -1;
  int out_during_hold = 0;
  for (const pc::TraceRecord& r : runner_->machine().trace().records()) {
    if (r.kind == pc::TraceKind::line_in && r.b == 0x13) xoff = r.at;
    if (r.kind == pc::TraceKind::line_in && r.b == 0x11) xon = r.at;
    if (r.kind == pc::TraceKind::line_out && xoff >= 0 && xon < 0)
      out_during_hold += static_cast<int>(r.repeat);
  }
  ASSERT_GE(xoff, 0);
  ASSERT_GT(xon, xoff);
  EXPECT_LE(out_during_hold, 3);
}

TEST_F(PtyLine, BytesThatArriveBetweenTwoCallsReachTheRing) {
  open_link();
  far_end_sends(
      "A\x13"
      "B");
  // No procedure runs for a while: the PC idles with interrupts on, at least one whole tick
  // period, far more than the three characters' line time.
  EXPECT_EQ(statement("wait 2"), "");
  EXPECT_EQ(statement("RS_COUNT()"), "RS_COUNT() -> 2\n");
  EXPECT_EQ(seriallink::link.send_permitted.peek(), 0);
  EXPECT_EQ(statement("RS_POLL()"), "RS_POLL() -> 65\n");
  EXPECT_EQ(statement("RS_POLL()"), "RS_POLL() -> 66\n");
}

TEST_F(PtyLine, WaitTakesRealTicksAndPeerIsAnError) {
  const auto start = Clock::now();
  EXPECT_EQ(statement("wait 2"), "");
  EXPECT_GE(Clock::now() - start, std::chrono::microseconds(54'925));
  EXPECT_EQ(runner_->run_line("peer \"x\""), tool::kExitScript);
  EXPECT_EQ(err_.str(), "t.script:2: peer: the far end is the device " + device_ +
                            ", which sends what it sends, not what a script says\n");
}

// The far end closes while a statement runs. One that still has more than a tick to go is cut
// short: no result, and a message that says so; a wait for a byte within a time-out of an hour,
// say. One that ends within the tick gives its result as before, and then the run stops.
TEST_F(PtyLine, AHangUpCutsALongSendShort) {
  open_link();
  hang_up_during("RS_SEND(\"" + std::string(400, 'z') + "\")", 2, 10 * kFrameTime, true);
}
TEST_F(PtyLine, AHangUpLetsASendThatIsAboutToEndEnd) {
  open_link();
  hang_up_during("RS_SEND(\"" + std::string(60, 'z') + "\")", 2, 45 * kFrameTime, false);
}
TEST_F(PtyLine, AHangUpCutsAWaitForAByteShort) {
  open_link();
  EXPECT_EQ(statement("TIMEOUT(-1)"), "TIMEOUT(-1) -> NIL\n");
  hang_up_during("RS_RECV()", 3, 2 * pc::kTickPeriod, true);
}

// What the far end sends faster than the line carries it waits in the host's buffers, not in the
// program: at most so much is read ahead of the line, and what arrives keeps its order.
TEST_F(PtyLine, ReadingAheadOfTheLineIsBounded) {
  open_link();
  ASSERT_EQ(fcntl(master_, F_SETFL, O_NONBLOCK), 0);
  std::string offered;
  for (int i = 0; offered.size() < 1'000'000; ++i) {
    const std::string chunk(4096, static_cast<char>('a' + i % 26));
    const ssize_t n = write(master_, chunk.data(), chunk.size());
    if (n <= 0) break;  // the host's buffers are full
    offered.append(chunk, 0, static_cast<std::size_t>(n));
  }
  ASSERT_GT(offered.size(), 2 * pc::kMostReadAhead);
  EXPECT_EQ(statement("wait 2"), "");
  EXPECT_LE(runner_->machine().com(1).far_end_waiting(), pc::kMostReadAhead);
  const std::string line = statement("RS_COUNT()");
  const int count = std::atoi(line.c_str() + line.find("-> ") + 3);
  EXPECT_GT(count, 50);  // two tick periods of the line, less the time to get going
  std::string got;
  for (int i = 0; i < count; ++i) {
    const std::string polled = statement("RS_POLL()");
    got += static_cast<char>(std::atoi(polled.c_str() + polled.find("-> ") + 3));
  }
  EXPECT_EQ(got, offered.substr(0, got.size()));
}

// A device that takes nothing (its output stopped, as by flow control) holds what the link sent
// when the script ends: after a second without progress the run fails and counts it.
TEST_F(PtyLine, BytesTheDeviceNeverTookFailTheRunAtTheEnd) {
  runner_.reset();  // the terminal is opened before the program takes it for its own
  const int terminal = open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(tcflow(terminal, TCOOFF), 0);
  start_runner();
  std::istringstream script("RS_INIT(1, 4)\nRS_SEND(\"abc\")\n");
  EXPECT_EQ(runner_->run(script), tool::kExitHost);
  tcflow(terminal, TCOON);
  close(terminal);
  EXPECT_EQ(out_.str(), "RS_INIT(1, 4) -> NIL\nRS_SEND(\"abc\") -> .T.\n");
  EXPECT_EQ(err_.str(), "t.script:2: " + device_ +
                            ": it has taken no output for a second; 4 bytes the PC sent were not written\n");
}

// The device alone, without a PC behind it. A write that fails other than for a full buffer
// fails the device, with the system's reason.
TEST(HostLineDevice, AWriteErrorFailsTheDevice) {
  test::Pty pty;
  ASSERT_FALSE(pty.path.empty());
  pc::HostLine line(pty.path);
  pty.close_end(pty.master);  // from now on a write to the terminal's side gives EIO
  line.byte_from_pc('x', 0);
  EXPECT_EQ(line.failure(),
            pty.path + ": cannot write to it: Input/output error; 1 byte the PC sent was not written");
}

// A device that takes no output holds at most 65,536 bytes of it: the byte over that fails it.
TEST(HostLineDevice, OutputWaitingForTheDeviceFailsItAtTheByteOverTheLimit) {
  test::Pty pty;
  ASSERT_FALSE(pty.path.empty());
  const int terminal = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(tcflow(terminal, TCOOFF), 0);
  {
    pc::HostLine line(pty.path);
    std::size_t sent = 0;
    while (!line.failed() && sent < 1'000'000) {
      line.byte_from_pc('z', 0);
      ++sent;
    }
    EXPECT_EQ(line.failure(),
              pty.path +
                  ": it has taken no output while 65536 bytes waited; 65537 bytes the PC sent "
                  "were not written");
  }
  tcflow(terminal, TCOON);
  close(terminal);
}

}  // namespace
