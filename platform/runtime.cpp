/*
 * Calls native procedures by name and passes parameters and results through a stack of frames.
 * call_procedure pushes a frame and runs the procedure, which reads its parameters with _parc and
 * _parni and posts its result with one of the _ret functions. These work on the top frame, so a
 * nested call cannot disturb its caller's.
 */
#include "platform/runtime.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/extend.h"
#include "platform/machine.h"

namespace rt {

namespace {

struct Frame {
  std::string procedure;
  std::vector<Item> parameters;
  std::optional<Item> result;
  int results_posted = 0;
};

// Innermost call last. The pointers refer to Frame objects local to call_procedure, so each must
// be popped before its object dies.
std::vector<Frame*> g_frames;

Frame& frame(const char* service) {
  if (g_frames.empty()) throw Error(std::string(service) + " called outside a procedure");
  return *g_frames.back();
}

const Item* parameter(const char* service, int n) {
  Frame& f = frame(service);
  // Parameters count from 1. A number out of range gives nullptr, which _parc passes on and _parni
  // turns into 0.
  if (n < 1 || static_cast<std::size_t>(n) > f.parameters.size()) return nullptr;
  return &f.parameters[static_cast<std::size_t>(n - 1)];
}

void post(const char* service, Item result) {
  Frame& f = frame(service);
  // A later post overwrites the result, so only this count lets call_procedure tell two posts from
  // one.
  ++f.results_posted;
  f.result = std::move(result);
}

}  // namespace

std::string upper(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void SymbolTable::add(std::string_view name, Procedure procedure) { procedures_[upper(name)] = procedure; }

Procedure SymbolTable::find(std::string_view name) const {
  const auto it = procedures_.find(upper(name));
  return it == procedures_.end() ? nullptr : it->second;
}

std::vector<std::string> SymbolTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, procedure] : procedures_) out.push_back(name);
  return out;
}

Item SymbolTable::call(std::string_view name, std::vector<Item> parameters) const {
  const Procedure procedure = find(name);
  if (procedure == nullptr) throw Error("unknown procedure " + upper(name));
  return call_procedure(upper(name), procedure, std::move(parameters));
}

Item call_procedure(std::string_view name, Procedure procedure, std::vector<Item> parameters) {
  // Between two calls the interpreter has run the application's own code: whatever the procedure
  // does next, the CPU was not just spinning, so the machine must not warp over it.
  if (pc::Machine::exists()) pc::Machine::current().note_change();
  Frame f{std::string(name), std::move(parameters), std::nullopt, 0};
  g_frames.push_back(&f);
  // Declared after f and therefore destroyed before it; it also pops the frame when the procedure
  // or the check below throws.
  struct Pop {
    ~Pop() { g_frames.pop_back(); }
  } pop;
  procedure();
  if (f.results_posted != 1)
    throw Error(std::string(name) + " posted " + std::to_string(f.results_posted) +
                " results; a procedure posts exactly one");
  return std::move(*f.result);
}

// The pointer leads into the frame's own Item, so it must not be used after the procedure returns.
// Read as a C string, the text ends at its first zero byte.
const char* _parc(int n) {
  const Item* p = parameter("_parc", n);
  return p != nullptr && p->is_character() ? p->as_character().c_str() : nullptr;
}

std::int16_t _parni(int n) {
  const Item* p = parameter("_parni", n);
  if (p == nullptr || !p->is_number()) return 0;
  const double v = p->as_number();
  if (!std::isfinite(v)) return 0;
  // fmod is exact, so this is the true integer part modulo 65,536 for every finite double.
  double low = std::fmod(std::trunc(v), 65'536.0);
  // fmod keeps the sign: -1 becomes 65,535 here and -1 again through the casts, while 40,000 comes
  // back as -25,536.
  if (low < 0) low += 65'536.0;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low));
}

void _retc(const char* text) {
  if (text == nullptr) throw Error("_retc given no text");
  post("_retc", Item::character(std::string(text, std::strlen(text))));
}

void _retni(std::int16_t n) { post("_retni", Item::number(n)); }

void _retl(std::int16_t flag) { post("_retl", Item::logical(flag != 0)); }

void _ret() { post("_ret", Item::nil()); }

}  // namespace rt
