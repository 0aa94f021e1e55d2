/*
 * Builds run-time items for the tests and passes their procedure calls on to the booted PC.
 */
#include "link_fixture.h"

#include "tools/script.h"

namespace rt {

// gtest finds PrintTo by argument-dependent lookup, so it must stand in Item's own namespace.
void PrintTo(const Item& item, std::ostream* os) { *os << test::describe(item); }

}  // namespace rt

namespace test {

rt::Item N(double value) { return rt::Item::number(value); }
rt::Item S(std::string bytes) { return rt::Item::character(std::move(bytes)); }
rt::Item L(bool value) { return rt::Item::logical(value); }
rt::Item D(int year, int month, int day) { return rt::Item::date({year, month, day}); }

// Items read in failure messages as they are written in scripts.
std::string describe(const rt::Item& item) { return script::format_item(item); }

LinkTest::LinkTest(pc::MachineOptions options) : pc_(options) {}

rt::Item LinkTest::call(std::string_view name, std::vector<rt::Item> parameters) {
  return pc_.call(name, std::move(parameters));
}

// A failing ASSERT_EQ returns from open() only; the calling test body still runs on.
void LinkTest::open(int port, int irq) { ASSERT_EQ(call("RS_INIT", {N(port), N(irq)}), NIL); }

}  // namespace test
