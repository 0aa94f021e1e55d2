#include "tools/runner.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "platform/host_line.h"
#include "platform/printer.h"
#include "platform/scripted_peer.h"
#include "seriallink/seriallink.h"
#include "tools/fd_stream.h"

namespace tool {

namespace {

// A statement that cannot run, or a run that cannot go on: what is wrong, and the exit status it
// earns.
struct Stop {
  int status;
  std::string what;
};

constexpr char kLineTooLong[] = "the line is longer than 16,777,216 bytes";
static_assert(script::kMostLineBytes == 16'777'216, "the message names the bound");

constexpr int kMostDrainFrames = 4;  // a holding and a shift register, with room to spare
constexpr pc::Time kLongestDrainFrame = 250 * pc::kMillisecond;

}  // namespace

Runner::Runner(Options options, std::ostream& out, std::ostream& err)
    : options_(std::move(options)),
      out_(out),
      err_(err),
      machine_(std::make_unique<pc::Machine>(options_.machine)) {
  out_.exceptions(std::ios::badbit);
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
  // The results and the trace so far go out before the message, so that the two streams read in
  // order. Output that fails here is reported too, before what ended the run.
  try {
    if (out_.good()) {
      print_trace();
      out_.flush();
    }
  } catch (const std::system_error& e) {
    say(output_failure(e));
  }
  say(what);
  return status;
}

void Runner::say(const std::string& what) {
  err_ << options_.script_name << ':' << line_number_ << ": " << what << std::endl;
}

std::string output_failure(const std::system_error& e) {
  return "cannot write the output: " + e.code().message();
}

int Runner::run(std::istream& script) {
  std::string text;
  for (;;) {
    LineRead got{};
    try {
      got = read_line(*script.rdbuf(), text, script::kMostLineBytes);
    } catch (const std::system_error& e) {
      ++line_number_;  // the line that could not be read
      return fail(kExitHost, "cannot read the script: " + e.code().message());
    } catch (const std::bad_alloc&) {
      ++line_number_;
      return fail(kExitHost, kOutOfMemory);
    }
    if (got == LineRead::end) break;
    if (got == LineRead::too_long) {
      ++line_number_;
      return fail(kExitScript, kLineTooLong);
    }
    const int status = run_line(text);
    if (status != kExitOk) return status;
  }
  try {
    finish();
    out_.flush();
  } catch (const std::system_error& e) {
    return fail(kExitHost, output_failure(e));
  } catch (const pc::HostLineFailed& e) {
    return fail(kExitHost, e.what());
  } catch (const std::bad_alloc&) {
    return fail(kExitHost, kOutOfMemory);
  } catch (const Stop& e) {
    return fail(e.status, e.what);
  } catch (const pc::CpuFault& e) {
    return fail(kExitFault, e.what());
  }
  return kExitOk;
}

int Runner::run_line(std::string_view text) {
  ++line_number_;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  try {
    return run_statement(text);
  } catch (const std::system_error& e) {
    return fail(kExitHost, output_failure(e));
  } catch (const std::bad_alloc&) {
    return fail(kExitHost, kOutOfMemory);
  }
}

int Runner::run_statement(std::string_view text) {
  try {
    // In real time the PC has not stood still since the last statement: it catches up with the
    // host's present, taking the interrupts of what came meanwhile. A device that failed meanwhile
    // stops the script here.
    if (real_time_ != nullptr) {
      machine_->run_until(real_time_->host_time());
      check_line();
    }
    const script::Statement statement = script::parse_statement(text);
    if (std::holds_alternative<script::Blank>(statement)) return kExitOk;
    try {
      execute(statement);
    } catch (const pc::HostLineFailed&) {
      throw Stop{kExitHost, device_->failure("the statement was cut short")};
    }
    if (device_ != nullptr) drain();
    print_trace();
    check_line();
  } catch (const script::ParseError& e) {
    return fail(kExitScript, e.what());
  } catch (const pc::HostLineFailed& e) {
    return fail(kExitHost, e.what());
  } catch (const Stop& e) {
    return fail(e.status, e.what);
  } catch (const pc::CpuFault& e) {
    return fail(kExitFault, e.what());
  } catch (const rt::Error& e) {
    return fail(kExitFault, e.what());
  }
  if (device_ != nullptr && !warned_ && !device_->warning().empty()) {
    warned_ = true;
    err_ << "seriallink-run: warning: " << device_->warning() << std::endl;
  }
  return kExitOk;
}

// Once the device has failed, what the link sends goes nowhere and nothing more comes: the
// statement in progress is the last.
void Runner::check_line() const {
  if (device_ == nullptr) return;
  const std::string failure = device_->failure();
  if (!failure.empty()) throw Stop{kExitHost, failure};
}

void Runner::execute(const script::Statement& statement) {
  if (const auto* call = std::get_if<script::Call>(&statement)) {
    const rt::Procedure procedure = procedures_.find(call->name);
    if (procedure == nullptr) throw Stop{kExitScript, "unknown procedure " + script::excerpt(call->name)};
    const rt::Item result = rt::call_procedure(call->name, procedure, call->arguments);
    out_ << script::format_call(*call) << " -> " << script::format_item(result) << std::endl;
    return;
  }
  if (std::holds_alternative<script::Peer>(statement) && device_ != nullptr)
    throw Stop{kExitScript, "peer: the far end is the device " + device_->name() +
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

// Before the device is closed, the PC catches up with the host's present once more, and every
// byte the link sent reaches the device, or the run fails.
void Runner::finish() {
  if (device_ == nullptr) return;
  machine_->run_until(real_time_->host_time());
  drain();
  print_trace();
  device_->finish_output();
  check_line();
}

}  // namespace tool
