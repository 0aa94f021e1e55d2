#include "link_fixture.h"

#include <cstdio>

namespace rt {

void PrintTo(const Item& item, std::ostream* os) { *os << test::describe(item); }

}  // namespace rt

namespace test {

rt::Item N(double value) { return rt::Item::number(value); }
rt::Item S(std::string bytes) { return rt::Item::character(std::move(bytes)); }
rt::Item L(bool value) { return rt::Item::logical(value); }
rt::Item D(int year, int month, int day) { return rt::Item::date({year, month, day}); }

std::string describe(const rt::Item& item) {
  if (item.is_nil()) return "NIL";
  if (item.is_logical()) return item.as_logical() ? ".T." : ".F.";
  if (item.is_number()) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", item.as_number());
    return text;
  }
  if (item.is_date()) {
    char text[16];
    const rt::Date d = item.as_date();
    std::snprintf(text, sizeof text, "0d%04d%02d%02d", d.year, d.month, d.day);
    return text;
  }
  std::string out = "\"";
  for (const char c : item.as_character()) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", b);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

LinkTest::LinkTest(pc::MachineOptions options) : machine_(std::make_unique<pc::Machine>(options)) {
  seriallink::reset_link_state();
  machine_->com(1).attach(&peer);
  seriallink::register_procedures(procedures);
}

rt::Item LinkTest::call(std::string_view name, std::vector<rt::Item> parameters) {
  return procedures.call(name, std::move(parameters));
}

void LinkTest::open(int port, int irq) { ASSERT_EQ(call("RS_INIT", {N(port), N(irq)}), NIL); }

}  // namespace test
