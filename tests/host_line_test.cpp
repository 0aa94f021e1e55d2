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
#include "tools/runner.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kFrame = std::chrono::microseconds(1042);  // 10 bits at 9600 bit/s

class PtyLine : public testing::Test {
 protected:
  PtyLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    device_ = ptsname(master_);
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
  const int fd = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  close(fd);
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
      EXPECT_GE(r.at - last, 10 * 12 * pc::kBaudClock);  // a frame at divisor 12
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

// The far end closes while a send is under way: the send's result still comes out, then the run
// stops, naming the device and counting what never reached it.
TEST_F(PtyLine, AHangUpDuringASendStopsTheRunAfterItsResult) {
  open_link();
  const std::string send = "RS_SEND(\"" + std::string(400, 'z') + "\")";  // 0.42 s on the line
  std::thread far_end([&] {
    far_end_reads(10);
    close(master_);
    master_ = -1;
  });
  out_.str("");
  EXPECT_EQ(runner_->run_line(send), tool::kExitHost);
  far_end.join();
  EXPECT_EQ(out_.str(), send + " -> .T.\n");
  EXPECT_THAT(err_.str(), testing::StartsWith("t.script:2: " + device_ + ": "));
  EXPECT_THAT(err_.str(), testing::MatchesRegex(".*; [0-9]+ bytes the PC sent were not written\n"));
}

// A device that takes nothing (its output stopped, as by flow control) holds what the link sent
// when the script ends: after a second without progress the run fails and counts it.
TEST_F(PtyLine, BytesTheDeviceNeverTookFailTheRunAtTheEnd) {
  const int terminal = open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(tcflow(terminal, TCOOFF), 0);
  std::istringstream script("RS_INIT(1, 4)\nRS_SEND(\"abc\")\n");
  EXPECT_EQ(runner_->run(script), tool::kExitHost);
  tcflow(terminal, TCOON);
  close(terminal);
  EXPECT_EQ(out_.str(), "RS_INIT(1, 4) -> NIL\nRS_SEND(\"abc\") -> .T.\n");
  EXPECT_EQ(err_.str(), "t.script:2: " + device_ +
                            ": it has taken no output for a second; 4 bytes the PC sent were not written\n");
}

}  // namespace
