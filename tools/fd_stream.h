// Stream buffers straight on a file descriptor, for the program's script and its results, so that
// a failure of the host (a directory given as the script, a read error, a full disk) is not
// taken for the end of the script or for output written. A read or write that fails throws
// std::system_error with the system's reason; a stream whose exception mask holds badbit passes
// that exception on to its caller.
#pragma once

#include <array>
#include <cstddef>
#include <streambuf>
#include <string>

namespace tool {

enum class LineRead { line, end, too_long };

// The next line of `in` into `line`, without its newline; a last line without one is a line too.
// A line of more than `most` bytes, a carriage return before its end not counted, is read no
// further than the byte that makes it too long. What
// the buffer throws (a read that fails) passes through.
LineRead read_line(std::streambuf& in, std::string& line, std::size_t most);

class FdReader : public std::streambuf {
 public:
  explicit FdReader(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override;

 private:
  int fd_;
  std::array<char, 64 * 1024> buffer_;
};

// Buffered: what is written goes out at a flush or when the buffer is full.
class FdWriter : public std::streambuf {
 public:
  explicit FdWriter(int fd);

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  void write_out();

  int fd_;
  std::array<char, 16 * 1024> buffer_;
};

// A descriptor among standard input, output and error that is closed gets a stand-in that fails
// every read or write of it as the closed one would: so that nothing opened later (the serial
// device, say) takes its number, and results meant for the terminal never go to the printer.
void hold_closed_standard_descriptors();

}  // namespace tool
