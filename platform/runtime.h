// The database run time's side of a native procedure call: the items that pass as parameters and
// results, and the symbol table through which the application calls procedures by name.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rt {

struct Date {
  int year = 0, month = 0, day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

struct Nil {
  friend bool operator==(const Nil&, const Nil&) = default;
};

// One value of the run time: NIL, a number, a character string (with its stored length, so it
// may hold zero bytes), a logical or a date.
class Item {
 public:
  Item() = default;
  static Item nil() { return Item{}; }
  static Item number(double v) { return Item{v}; }
  static Item character(std::string bytes) { return Item{std::move(bytes)}; }
  static Item logical(bool v) { return Item{v}; }
  static Item date(Date d) { return Item{d}; }

  bool is_nil() const { return std::holds_alternative<Nil>(value_); }
  bool is_number() const { return std::holds_alternative<double>(value_); }
  bool is_character() const { return std::holds_alternative<std::string>(value_); }
  bool is_logical() const { return std::holds_alternative<bool>(value_); }
  bool is_date() const { return std::holds_alternative<Date>(value_); }

  double as_number() const { return std::get<double>(value_); }
  const std::string& as_character() const { return std::get<std::string>(value_); }
  bool as_logical() const { return std::get<bool>(value_); }
  Date as_date() const { return std::get<Date>(value_); }

  friend bool operator==(const Item&, const Item&) = default;

 private:
  template <typename T>
  explicit Item(T v) : value_(std::move(v)) {}
  std::variant<Nil, double, std::string, bool, Date> value_;
};

// A call that broke the run time's rules: an unknown procedure, or a procedure that posted no
// result or more than one.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Procedure = void (*)();

class SymbolTable {
 public:
  void add(std::string_view name, Procedure procedure);  // names are kept in upper case
  Procedure find(std::string_view name) const;           // any case; nullptr when unknown
  std::vector<std::string> names() const;

  // Calls the procedure with these parameters and gives back its one result.
  Item call(std::string_view name, std::vector<Item> parameters = {}) const;

 private:
  std::map<std::string, Procedure, std::less<>> procedures_;
};

// Runs `procedure` in a parameter frame of its own, as the run time calls a native procedure.
Item call_procedure(std::string_view name, Procedure procedure, std::vector<Item> parameters);

std::string upper(std::string_view name);

}  // namespace rt
