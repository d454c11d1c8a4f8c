#include "base/json_decode.h"

#include <limits>

#include "base/text.h"

namespace base {

namespace {

constexpr std::size_t kMaxDepth = 512;

Error typeError(const nlohmann::json& j, std::string_view want) {
  return Error("expected " + std::string(want) + ", found " + std::string(j.type_name()));
}

}  // namespace

Result<void> readJsonObject(const nlohmann::json& j, std::initializer_list<JsonField> fields, bool strict) {
  if (j.is_null()) return ok();
  if (!j.is_object()) return fail(typeError(j, "an object"));
  for (const auto& [key, value] : j.items()) {
    const JsonField* match = nullptr;
    for (const JsonField& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const JsonField& f : fields) {
        if (equalFold(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) {
      if (strict) return fail("unknown field " + quote(key));
      continue;
    }
    if (value.is_null()) continue;
    if (auto r = match->read(value); !r) return fail(wrap(match->name, r.error()));
  }
  return ok();
}

Result<void> readJsonString(const nlohmann::json& j, std::string& out) {
  if (!j.is_string()) return fail(typeError(j, "a string"));
  out = j.get_ref<const std::string&>();
  return ok();
}

Result<void> readJsonBool(const nlohmann::json& j, bool& out) {
  if (!j.is_boolean()) return fail(typeError(j, "a boolean"));
  out = j.get<bool>();
  return ok();
}

Result<void> readJsonUint16(const nlohmann::json& j, std::uint16_t& out) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint16_t>::max()) {
      out = static_cast<std::uint16_t>(v);
      return ok();
    }
    return fail("number " + std::to_string(v) + " out of range for an unsigned 16-bit value");
  }
  if (j.is_number_integer()) return fail("number " + std::to_string(j.get<std::int64_t>()) + " out of range for an unsigned 16-bit value");
  return fail(typeError(j, "an integer"));
}

Result<void> readJsonInt64(const nlohmann::json& j, std::int64_t& out) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("number " + std::to_string(v) + " out of range for a 64-bit integer");
    }
    out = static_cast<std::int64_t>(v);
    return ok();
  }
  if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
    return ok();
  }
  return fail(typeError(j, "an integer"));
}

Result<void> readJsonTime(const nlohmann::json& j, Time& out) {
  if (!j.is_string()) return fail(typeError(j, "an RFC 3339 time"));
  auto t = parseRFC3339(j.get_ref<const std::string&>());
  if (!t) return fail(t.error());
  out = *t;
  return ok();
}

Result<void> readJsonStringList(const nlohmann::json& j, std::vector<std::string>& out) {
  return readJsonList<std::string>(j, out, [](const nlohmann::json& v) -> Result<std::string> {
    std::string s;
    if (auto r = readJsonString(v, s); !r) return fail(r.error());
    return s;
  });
}

Result<nlohmann::json> parseJson(std::string_view text) {
  // The parser itself is iterative; the depth check keeps recursive readers
  // and the destructor of very deep documents safe.
  std::size_t depth = 0;
  auto limit = [&depth](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) {
      if (++depth > kMaxDepth) throw std::length_error("nesting too deep");
    } else if (event == nlohmann::json::parse_event_t::object_end ||
               event == nlohmann::json::parse_event_t::array_end) {
      depth--;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), limit);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  } catch (const std::length_error&) {
    return fail("JSON nesting exceeds " + std::to_string(kMaxDepth) + " levels");
  }
}

}  // namespace base
