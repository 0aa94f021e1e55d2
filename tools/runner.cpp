#include "tools/runner.h"

#include <algorithm>
#include <utility>

#include "platform/host_line.h"
#include "platform/printer.h"
#include "platform/scripted_peer.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"

namespace tool {

namespace {

// A statement that cannot run: what is wrong, and the exit status it earns.
struct ScriptError {
  int status;
  std::string what;
};

constexpr int kMostDrainFrames = 4;  // a holding and a shift register, with room to spare
constexpr pc::Time kLongestDrainFrame = 250 * pc::kMillisecond;

}  // namespace

Runner::Runner(Options options, std::ostream& out, std::ostream& err)
    : options_(std::move(options)), out_(out), err_(err), machine_(std::make_unique<pc::Machine>()) {
  seriallink::reset_link_state();  // a freshly booted PC: the program is loaded anew
  pc::Uart& uart = machine_->com(options_.port);
  if (!options_.line_device.empty()) {
    device_ = std::make_unique<pc::HostLine>(options_.line_device);
    uart.attach(device_.get());
    auto clock = std::make_unique<pc::RealTimeClock>(*machine_, *device_);
    real_time_ = clock.get();
    machine_->set_clock(std::move(clock));
  } else if (options_.peer == PeerKind::printer) {
    printer_ = std::make_unique<pc::SimulatedPrinter>(*machine_);
    uart.attach(printer_.get());
  } else {
    scripted_ = std::make_unique<pc::ScriptedPeer>();
    uart.attach(scripted_.get());
  }
  seriallink::register_procedures(procedures_);
  machine_->trace().keep(options_.trace);
}

Runner::~Runner() = default;

int Runner::fail(int status, const std::string& what) {
  out_.flush();
  err_ << options_.script_name << ':' << line_number_ << ": " << what << std::endl;
  return status;
}

int Runner::run(std::istream& script) {
  std::string text;
  while (std::getline(script, text)) {
    const int status = run_line(text);
    if (status != kExitOk) return status;
  }
  try {
    finish();
  } catch (const pc::CpuFault& e) {
    return fail(kExitFault, e.what());
  }
  return kExitOk;
}

int Runner::run_line(std::string_view text) {
  ++line_number_;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  try {
    const script::Statement statement = script::parse_statement(text);
    if (std::holds_alternative<script::Blank>(statement)) return kExitOk;
    // In real time the PC has not stood still since the last statement: it catches up with the
    // host's present, taking the interrupts of what came meanwhile.
    if (real_time_ != nullptr) machine_->run_until(real_time_->host_time());
    execute(statement);
    if (device_ != nullptr) drain();
    print_trace();
  } catch (const script::ParseError& e) {
    return fail(kExitScript, e.what());
  } catch (const ScriptError& e) {
    print_trace();
    return fail(e.status, e.what);
  } catch (const pc::CpuFault& e) {
    print_trace();
    return fail(kExitFault, e.what());
  } catch (const rt::Error& e) {
    print_trace();
    return fail(kExitFault, e.what());
  }
  if (device_ != nullptr && !warned_ && !device_->warning().empty()) {
    warned_ = true;
    err_ << "seriallink-run: warning: " << device_->warning() << std::endl;
  }
  return kExitOk;
}

void Runner::execute(const script::Statement& statement) {
  if (const auto* call = std::get_if<script::Call>(&statement)) {
    const rt::Procedure procedure = procedures_.find(call->name);
    if (procedure == nullptr) throw ScriptError{kExitScript, "unknown procedure " + call->name};
    const rt::Item result = rt::call_procedure(call->name, procedure, call->arguments);
    out_ << script::format_call(*call) << " -> " << script::format_item(result) << std::endl;
    return;
  }
  if (std::holds_alternative<script::Peer>(statement) && device_ != nullptr)
    throw ScriptError{kExitScript, "peer: the far end is the device " + device_->path() +
                                       ", which sends what it sends, not what a script says"};
  if (options_.trace) out_ << script::format_statement(statement) << '\n';
  if (const auto* wait = std::get_if<script::Wait>(&statement)) {
    machine_->run_ticks(wait->ticks);
  } else if (const auto* peer = std::get_if<script::Peer>(&statement)) {
    const pc::Time start = machine_->now() + static_cast<pc::Time>(peer->after_ticks) * pc::kTickPeriod;
    if (printer_ != nullptr)
      printer_->send(peer->bytes, start);
    else
      scripted_->send_at(start, peer->bytes);
  } else if (std::holds_alternative<script::Line>(statement)) {
    std::string bytes;
    if (device_ != nullptr) {
      bytes = device_->take_received();
    } else if (printer_ != nullptr) {
      bytes = printer_->take_received();
    } else {
      bytes = scripted_->received_bytes();
      scripted_->clear_received();
    }
    out_ << "line -> " << script::format_bytes(bytes) << std::endl;
  }
}

void Runner::print_trace() {
  if (!options_.trace) return;
  for (const pc::TraceRecord& r : machine_->trace().take()) out_ << "  " << pc::format_record(r) << '\n';
  out_.flush();
}

// On a real line the characters a call handed to the UART go out before the next statement, and
// before the program closes the device: a PC would go on sending them while the program did
// something else.
void Runner::drain() {
  pc::Uart& uart = machine_->com(options_.port);
  const pc::Time frame = std::min(uart.settings().frame_time(), kLongestDrainFrame);
  for (int i = 0; i < kMostDrainFrames && !(uart.line_status() & pc::uart::kLsrTransmitterEmpty); ++i)
    machine_->run_until(machine_->now() + frame);
}

void Runner::finish() {
  if (device_ == nullptr) return;
  drain();
  print_trace();
}

}  // namespace tool
