// A pseudo-terminal pair for the tests that stand on the far end of a real line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace test {

// A pseudo-terminal pair, both ends close-on-exec; the program is given the terminal's side by
// path or as a descriptor.
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    path = ptsname(master);
  }
  ~Pty() {
    for (int fd : {master, terminal})
      if (fd >= 0) close(fd);
  }
  // The terminal's settings, as its master side reads them.
  termios settings() const {
    termios t{};
    tcgetattr(master, &t);
    return t;
  }
  // Whether the terminal is in exclusive mode. Opening it again to ask works for root only while
  // it is.
  bool exclusive() const {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int on = 0;
    const bool asked = fd >= 0 && ioctl(fd, TIOCGEXCL, &on) == 0;
    if (fd >= 0) close(fd);
    return !asked || on != 0;
  }
  // Opens the terminal's side raw, so that what is written to it arrives as it is.
  int open_terminal() {
    terminal = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (terminal >= 0 && tcgetattr(terminal, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(terminal, TCSANOW, &t);
    }
    return terminal;
  }
  void close_end(int& fd) {
    close(fd);
    fd = -1;
  }
  // What arrives on the master side within `limit_ms`, up to the other side's closing.
  std::string master_reads(std::size_t most, int limit_ms) {
    std::string got;
    pollfd p{master, POLLIN, 0};
    while (got.size() < most && poll(&p, 1, limit_ms) > 0) {
      char chunk[256];
      const ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

  int master = -1, terminal = -1;
  std::string path;
};

}  // namespace test
