// seriallink-run: calls the link's procedures by name, as the run time did for the trade
// program, on the emulated PC, with a script saying what to call and what the far end does.
//
//   seriallink-run [--peer script|printer] [--line DEVICE] [--port N] [--trace] [SCRIPT]
//
// The script is read from SCRIPT, or from standard input when none is named or it is "-".
// Exit status: 0 done; 1 the device or the script file cannot be opened; 2 the script or the
// command line is wrong; 3 the emulated machine faulted.
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/host_line.h"
#include "tools/runner.h"

namespace {

constexpr std::string_view kUsage =
    "usage: seriallink-run [--peer script|printer] [--line DEVICE] [--port N] [--trace] [SCRIPT]\n"
    "  --peer script   the far end sends what the script's peer statements say (the default)\n"
    "  --peer printer  the far end is a simulated fiscal printer with XON/XOFF flow control\n"
    "  --line DEVICE   the far end is a host serial device or pseudo-terminal, in real time\n"
    "  --port N        the far end hangs on COM N, 1 to 4 (default 1)\n"
    "  --trace         prints the machine's trace under each statement\n"
    "  SCRIPT          the script; standard input when none is named or it is -\n";

int usage_error(const std::string& what) {
  std::cerr << "seriallink-run: " << what << '\n' << kUsage;
  return tool::kExitScript;
}

}  // namespace

int main(int argc, char** argv) {
  tool::Options options;
  std::string script_path;
  bool peer_named = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return tool::kExitOk;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--peer") {
      const char* v = value();
      if (v == nullptr) return usage_error("--peer needs script or printer");
      if (std::string_view(v) == "printer") {
        options.peer = tool::PeerKind::printer;
      } else if (std::string_view(v) != "script") {
        return usage_error("--peer " + std::string(v) + ": expected script or printer");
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
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + std::string(arg));
    } else if (!script_path.empty()) {
      return usage_error("more than one script: " + script_path + " and " + std::string(arg));
    } else {
      script_path = arg;
    }
  }
  if (peer_named && !options.line_device.empty())
    return usage_error("--peer and --line name two far ends for one line");

  std::ifstream file;
  if (!script_path.empty() && script_path != "-") {
    file.open(script_path, std::ios::binary);
    if (!file) {
      std::cerr << "seriallink-run: cannot open the script " << script_path << '\n';
      return tool::kExitCannotOpen;
    }
    options.script_name = script_path;
  }
  try {
    tool::Runner runner(options, std::cout, std::cerr);
    return runner.run(file.is_open() ? static_cast<std::istream&>(file) : std::cin);
  } catch (const pc::HostLineError& e) {
    std::cerr << "seriallink-run: " << e.what() << '\n';
    return tool::kExitCannotOpen;
  }
}
