// seriallink-run: calls the link's procedures by name, as the run time did for the trade
// program, on the emulated PC, with a script saying what to call and what the far end does.
//
//   seriallink-run [--peer script|printer] [--line DEVICE] [--port N] [--trace] [--] [SCRIPT]
//
// The script is read from SCRIPT, or from standard input when none is named or it is "-".
// Exit status: 0 done; 1 the host failed (the device or the script cannot be opened or read, the
// output cannot be written, the device failed, memory ran out); 2 the script or the command line
// is wrong; 3 the emulated machine faulted or its clock came to its end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/host_line.h"
#include "platform/text.h"
#include "tools/fd_stream.h"
#include "tools/runner.h"

namespace {

constexpr std::string_view kUsage =
    "usage: seriallink-run [--peer script|printer] [--line DEVICE] [--port N] [--trace] [--] [SCRIPT]\n"
    "  --peer script   the far end sends what the script's peer statements say (the default)\n"
    "  --peer printer  the far end is a simulated fiscal printer with XON/XOFF flow control\n"
    "  --line DEVICE   the far end is a host serial device or pseudo-terminal, in real time\n"
    "  --port N        the far end hangs on COM N, 1 to 4 (default 1)\n"
    "  --trace         prints the machine's trace under each statement\n"
    "  --              ends the options: what follows is the script, whatever it begins with\n"
    "  SCRIPT          the script; standard input when none is named or it is -\n";

std::string shown(std::string_view name) { return pc::printable(name, pc::kMostShownName); }

int host_error(const std::string& what) {
  std::cerr << "seriallink-run: " << what << '\n';
  return tool::kExitHost;
}

int usage_error(const std::string& what) {
  std::cerr << "seriallink-run: " << what << " (seriallink-run --help shows the usage)\n";
  return tool::kExitScript;
}

int help(std::ostream& out) {
  try {
    out << kUsage << std::flush;
  } catch (const std::system_error& e) {
    return host_error(tool::output_failure(e));
  }
  return tool::kExitOk;
}

int run(int argc, char** argv) {
  tool::hold_closed_standard_descriptors();
  tool::FdWriter out_buffer(STDOUT_FILENO);
  std::ostream out(&out_buffer);
  out.exceptions(std::ios::badbit);

  tool::Options options;
  std::optional<std::string> script_path;
  bool peer_named = false;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (options_ended || arg.size() <= 1 || arg[0] != '-') {
      if (script_path)
        return usage_error("more than one script: " + shown(*script_path) + " and " + shown(arg));
      script_path = arg;
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help" || arg == "-h") {
      return help(out);
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--peer") {
      const char* v = value();
      if (v == nullptr) return usage_error("--peer needs script or printer");
      if (std::string_view(v) == "printer") {
        options.peer = tool::PeerKind::printer;
      } else if (std::string_view(v) == "script") {
        options.peer = tool::PeerKind::scripted;
      } else {
        return usage_error("--peer " + shown(v) + ": expected script or printer");
      }
      peer_named = true;
    } else if (arg == "--line") {
      const char* v = value();
      if (v == nullptr || *v == '\0') return usage_error("--line needs a device");
      options.line_device = v;
    } else if (arg == "--port") {
      const char* v = value();
      const std::string_view n = v == nullptr ? "" : v;
      if (n.size() != 1 || n[0] < '1' || n[0] > '4')
        return usage_error("--port needs a COM port number, 1 to 4");
      options.port = n[0] - '0';
    } else {
      return usage_error("unknown option " + shown(arg));
    }
  }
  if (peer_named && !options.line_device.empty())
    return usage_error("--peer and --line name two far ends for one line");

  int script_fd = STDIN_FILENO;
  if (script_path && *script_path != "-") {
    options.script_name = shown(*script_path);
    script_fd = ::open(script_path->c_str(), O_RDONLY | O_CLOEXEC);
    if (script_fd < 0) {
      const std::string why = std::strerror(errno);
      return host_error("cannot open the script " + options.script_name + ": " + why);
    }
  }
  tool::FdReader script_buffer(script_fd);
  std::istream script(&script_buffer);
  try {
    tool::Runner runner(options, out, std::cerr);
    return runner.run(script);
  } catch (const pc::HostLineError& e) {
    return host_error(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return host_error(tool::kOutOfMemory);
  } catch (const std::exception& e) {
    // Whatever else gives way on the host ends the run as its failure, never as an abort: the
    // device is given back on the way out.
    return host_error(e.what());
  }
}
