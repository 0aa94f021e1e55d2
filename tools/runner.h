// Runs a script on the emulated PC with the link's procedures in the run time's symbol table and
// a far end on one COM port's line: the scripted peer, the simulated printer or a host device.
//
// Output, on `out`: one line per call, `CALL -> RESULT`, and `line -> "BYTES"` for each `line`
// statement. With tracing on, every other statement is echoed as a line of its own too, and
// after the line of each statement come the machine's trace records of what happened during it,
// each indented by two spaces (the format is in platform/trace.h). Errors go to `err` as
// `SCRIPT:LINE: what is wrong`; nothing after an error runs.
//
// A line longer than script::kMostLineBytes is an error of the script, found before the whole line
// is held. Failures of the host end the run with kExitHost: a script that cannot be read (its
// buffer throws std::system_error with the system's reason), output that cannot be written (the
// output stream is set to throw on badbit, so that the reason comes through from its buffer),
// memory that runs out, and a device that fails.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/machine.h"
#include "platform/runtime.h"
#include "tools/script.h"

namespace pc {
class HostLine;
class RealTimeClock;
class ScriptedPeer;
class SimulatedPrinter;
}  // namespace pc

namespace tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitHost = 1;    // the host failed: the script, the output, the device or memory
inline constexpr int kExitScript = 2;  // the script is wrong; also a wrong command line
inline constexpr int kExitFault = 3;   // the emulated machine faulted, or its clock came to its end

// The message for output that could not be written.
std::string output_failure(const std::system_error& e);
inline constexpr char kOutOfMemory[] = "out of memory";

enum class PeerKind { scripted, printer };

struct Options {
  PeerKind peer = PeerKind::scripted;
  std::string line_device;  // not empty: this host device is the far end, in real time
  int port = 1;             // the COM port whose line the far end hangs on
  bool trace = false;
  std::string script_name = "<stdin>";  // for messages
  pc::MachineOptions machine;           // the emulated PC's (tests set the timer's phase here)
};

class Runner {
 public:
  // Boots the PC and hangs the far end on its line. A device that cannot be opened throws
  // pc::HostLineError.
  Runner(Options options, std::ostream& out, std::ostream& err);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Every statement to the end or to the first error; the program's exit status.
  int run(std::istream& script);
  // The next line of a script: kExitOk when it ran, else the exit status (the message is out).
  int run_line(std::string_view text);

  pc::Machine& machine() { return *machine_; }
  int line_number() const { return line_number_; }

 private:
  void execute(const script::Statement& statement);
  void print_trace();
  void drain();
  int run_statement(std::string_view text);
  void check_line() const;
  void finish();
  int fail(int status, const std::string& what);
  void say(const std::string& what);

  Options options_;
  std::ostream& out_;
  std::ostream& err_;
  std::unique_ptr<pc::Machine> machine_;
  std::unique_ptr<pc::ScriptedPeer> scripted_;
  std::unique_ptr<pc::SimulatedPrinter> printer_;
  std::unique_ptr<pc::HostLine> device_;
  pc::RealTimeClock* real_time_ = nullptr;
  rt::SymbolTable procedures_;
  int line_number_ = 0;
  bool warned_ = false;
};

}  // namespace tool
