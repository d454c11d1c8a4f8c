#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace base {

// Reading records from parsed JSON the way the program's formats expect:
// member names match field names ignoring case (an exact match wins), a
// JSON null leaves a field at its zero value, numbers must be integers in
// the field's range, and - in strict mode - a member that names no field is
// an error. Error texts name the member ("port: ...").

// One field of a record: its JSON name and how to read a non-null value.
struct JsonField {
  std::string_view name;
  std::function<Result<void>(const nlohmann::json&)> read;
};

// Reads the members of object `j` into `fields`. A null `j` reads nothing;
// any other non-object is an error.
Result<void> readJsonObject(const nlohmann::json& j, std::initializer_list<JsonField> fields, bool strict);

Result<void> readJsonString(const nlohmann::json& j, std::string& out);
Result<void> readJsonBool(const nlohmann::json& j, bool& out);
Result<void> readJsonUint16(const nlohmann::json& j, std::uint16_t& out);
Result<void> readJsonInt64(const nlohmann::json& j, std::int64_t& out);
// An RFC 3339 text.
Result<void> readJsonTime(const nlohmann::json& j, Time& out);
Result<void> readJsonStringList(const nlohmann::json& j, std::vector<std::string>& out);

// A list whose members are read by `item`; null members leave a
// default-constructed entry.
template <class T>
Result<void> readJsonList(const nlohmann::json& j, std::vector<T>& out,
                          const std::function<Result<T>(const nlohmann::json&)>& item) {
  if (!j.is_array()) return fail("expected an array, found " + std::string(j.type_name()));
  std::vector<T> list;
  list.reserve(j.size());
  for (const auto& v : j) {
    if (v.is_null()) {
      list.emplace_back();
      continue;
    }
    auto r = item(v);
    if (!r) return fail(r.error());
    list.push_back(std::move(*r));
  }
  out = std::move(list);
  return ok();
}

// Parses a text that holds exactly one JSON value (white space around it
// allowed). Depth is limited so that hostile input cannot exhaust the stack
// of later recursive readers.
Result<nlohmann::json> parseJson(std::string_view text);

}  // namespace base
