#include "tools/fd_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tool {

namespace {

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

// For a descriptor left non-blocking by whoever gave it to us: waits until it is ready.
void wait_until_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, -1);
}

}  // namespace

LineRead read_line(std::streambuf& in, std::string& line, std::size_t most) {
  using traits = std::streambuf::traits_type;
  line.clear();
  for (;;) {
    const traits::int_type c = in.sbumpc();
    if (traits::eq_int_type(c, traits::eof())) return line.empty() ? LineRead::end : LineRead::line;
    if (traits::to_char_type(c) == '\n') return LineRead::line;
    // The carriage return of a CRLF line counts no more than its newline.
    const bool carriage_return_after_the_bound = line.size() == most && traits::to_char_type(c) == '\r';
    if (line.size() >= most && !carriage_return_after_the_bound) return LineRead::too_long;
    line.push_back(traits::to_char_type(c));
  }
}

FdReader::int_type FdReader::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  ssize_t n;
  while ((n = ::read(fd_, buffer_.data(), buffer_.size())) < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_ready(fd_, POLLIN);
    } else if (errno != EINTR) {
      throw_errno();
    }
  }
  if (n == 0) return traits_type::eof();
  setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
  return traits_type::to_int_type(*gptr());
}

FdWriter::FdWriter(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

void FdWriter::write_out() {
  const char* next = pbase();
  while (next < pptr()) {
    const ssize_t n = ::write(fd_, next, static_cast<std::size_t>(pptr() - next));
    if (n >= 0) {
      next += n;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_ready(fd_, POLLOUT);
    } else if (errno != EINTR) {
      setp(buffer_.data(), buffer_.data() + buffer_.size());  // what could not go out is gone
      throw_errno();
    }
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FdWriter::int_type FdWriter::overflow(int_type c) {
  write_out();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int FdWriter::sync() {
  write_out();
  return 0;
}

void hold_closed_standard_descriptors() {
  // Opened for the other direction: a read of standard input, or a write of standard output
  // or error, fails with EBADF, just as on the closed descriptor.
  // Taken in order, each opening gets the lowest free number: the closed one.
  const int flags[] = {O_WRONLY, O_RDONLY, O_RDONLY};
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", flags[fd]);
}

}  // namespace tool
