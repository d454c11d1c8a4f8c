/*
 * Turns endpoints, policies and profile states into JSON text and back. On the way out, an Encode
 * call makes a writer, the writeJson overload for the type fills it and take() hands over the
 * text. On the way in, a Decode call parses the text and passes the value to a FromJson function,
 * which fills a local record through a table of member names and readers. That record is returned
 * only when the object reader reports success. Writers and tables repeat the member names, so a
 * renamed member has to change in both.
 */
#include "netlock/json.h"

#include "base/json_decode.h"

namespace netlock {

// Leaving out port 0 and an empty protocol loses nothing, because endpointFromJson starts from
// those same defaults: a host written without "port" comes back with Port 0.
void writeJson(base::JsonWriter& w, const Endpoint& e) {
  w.beginObject();
  w.key("host").string(e.Host);
  if (e.Port != 0) w.key("port").unsignedNumber(e.Port);
  if (!e.Proto.empty()) w.key("proto").string(e.Proto);
  w.endObject();
}

namespace {

template <class E>
void writeEndpoints(base::JsonWriter& w, const std::vector<E>& list) {
  // Returns before the key is written, so an empty list leaves no trace in the text and decodes to
  // the empty vector the record starts with.
  if (list.empty()) return;
  w.key("endpoints").beginArray();
  // The element type picks the overload. Both are declared in the header, so it does not matter
  // that one is defined further down.
  for (const E& e : list) writeJson(w, e);
  w.endArray();
}

template <class P>
void writePolicy(base::JsonWriter& w, const P& p) {
  w.beginObject();
  writeEndpoints(w, p.Endpoints);
  w.key("allowLAN").boolean(p.AllowLAN);
  w.key("allowDNS").boolean(p.AllowDNS);
  w.key("strict").boolean(p.Strict);
  // Policy has Devices and ResolvedPolicy does not. For the latter the test is false and the
  // branch is dropped at compile time, which works only because p has a template parameter as its
  // type; in a plain function the missing member would not compile.
  if constexpr (requires { p.Devices; }) {
    if (!p.Devices.empty()) {
      w.key("devices").beginArray();
      for (const auto& d : p.Devices) w.string(d);
      w.endArray();
    }
  }
  w.endObject();
}

base::Result<ResolvedEndpoint> resolvedEndpointFromJson(const nlohmann::json& j, DecodeOptions opts) {
  ResolvedEndpoint e;
  auto r =
      base::readJsonObject(j,
                           {
                               {"prefix",
                                [&](const nlohmann::json& v) -> base::Result<void> {
                                  std::string text;
                                  if (auto s = base::readJsonString(v, text); !s) return s;
                                  // The prefix arrives as text and is parsed here. e.Prefix is
                                  // assigned only after the parse succeeds, and the error quotes
                                  // the text that was refused.
                                  auto prefix = base::parseIPPrefix(text);
                                  if (!prefix) return base::fail("invalid prefix " + base::jsonString(text));
                                  e.Prefix = *prefix;
                                  return base::ok();
                                }},
                               {"port", [&](const nlohmann::json& v) { return base::readJsonUint16(v, e.Port); }},
                               {"proto", [&](const nlohmann::json& v) { return base::readJsonString(v, e.Proto); }},
                           },
                           opts.strict);
  if (!r) return base::fail(r.error());
  return e;
}

// Shared body of the three Decode functions; decode is one of the FromJson functions. Its default
// argument is lost when it is passed as a function, so opts is handed over explicitly.
template <class T, class F>
base::Result<T> decodeText(std::string_view text, DecodeOptions opts, F decode) {
  auto j = base::parseJson(text);
  if (!j) return base::fail(j.error());
  return decode(*j, opts);
}

}  // namespace

void writeJson(base::JsonWriter& w, const Policy& p) {
  writePolicy(w, p);
}

void writeJson(base::JsonWriter& w, const ResolvedEndpoint& e) {
  w.beginObject();
  // Written as text because resolvedEndpointFromJson reads the member back through parseIPPrefix;
  // the two forms have to match.
  w.key("prefix").string(e.Prefix.str());
  if (e.Port != 0) w.key("port").unsignedNumber(e.Port);
  if (!e.Proto.empty()) w.key("proto").string(e.Proto);
  w.endObject();
}

void writeJson(base::JsonWriter& w, const ResolvedPolicy& p) {
  writePolicy(w, p);
}

void writeJson(base::JsonWriter& w, const ProfileState& s) {
  w.beginObject();
  w.key("profile").string(s.Profile);
  // Written even when false, unlike "stopped", which appears only when true. A reader that finds
  // no "stopped" keeps the false that ProfileState starts with.
  w.key("connected").boolean(s.Connected);
  if (s.Stopped) w.key("stopped").boolean(true);
  writeEndpoints(w, s.Endpoints);
  if (!s.Device.empty()) w.key("device").string(s.Device);
  w.endObject();
}

std::string EncodePolicy(const Policy& p) {
  base::JsonWriter w;
  writeJson(w, p);
  return w.take();
}

std::string EncodeResolvedPolicy(const ResolvedPolicy& p) {
  base::JsonWriter w;
  writeJson(w, p);
  return w.take();
}

std::string EncodeProfileState(const ProfileState& s) {
  base::JsonWriter w;
  writeJson(w, s);
  return w.take();
}

// The readers hold references to the local record and fill it in place. If one fails, the partly
// filled record is dropped and the caller gets only the error.
base::Result<Endpoint> endpointFromJson(const nlohmann::json& j, DecodeOptions opts) {
  Endpoint e;
  auto r =
      base::readJsonObject(j,
                           {
                               {"host", [&](const nlohmann::json& v) { return base::readJsonString(v, e.Host); }},
                               {"port", [&](const nlohmann::json& v) { return base::readJsonUint16(v, e.Port); }},
                               {"proto", [&](const nlohmann::json& v) { return base::readJsonString(v, e.Proto); }},
                           },
                           opts.strict);
  if (!r) return base::fail(r.error());
  return e;
}

namespace {

base::Result<void> readEndpoints(const nlohmann::json& v, std::vector<Endpoint>& out, DecodeOptions opts) {
  // Passes opts on to each element. Without it, a strict decode would check the members of the
  // outer object but not those inside its endpoints.
  return base::readJsonList<Endpoint>(v, out,
                                      [opts](const nlohmann::json& item) { return endpointFromJson(item, opts); });
}

}  // namespace

// Applies no policy rules: endpoint counts, hosts and device names are checked by
// Policy::Validate, a separate call. As an example of strictness, a misspelt "allow_lan" is
// refused when strict is set; otherwise it is ignored and AllowLAN stays false.
base::Result<Policy> policyFromJson(const nlohmann::json& j, DecodeOptions opts) {
  Policy p;
  auto r = base::readJsonObject(
      j,
      {
          {"endpoints", [&](const nlohmann::json& v) { return readEndpoints(v, p.Endpoints, opts); }},
          {"allowLAN", [&](const nlohmann::json& v) { return base::readJsonBool(v, p.AllowLAN); }},
          {"allowDNS", [&](const nlohmann::json& v) { return base::readJsonBool(v, p.AllowDNS); }},
          {"strict", [&](const nlohmann::json& v) { return base::readJsonBool(v, p.Strict); }},
          {"devices", [&](const nlohmann::json& v) { return base::readJsonStringList(v, p.Devices); }},
      },
      opts.strict);
  if (!r) return base::fail(r.error());
  return p;
}

// The table has no "devices" entry, in line with what writePolicy emits for this type, so a strict
// decode refuses a Policy text that lists devices.
base::Result<ResolvedPolicy> resolvedPolicyFromJson(const nlohmann::json& j, DecodeOptions opts) {
  ResolvedPolicy p;
  auto r = base::readJsonObject(
      j,
      {
          {"endpoints",
           [&](const nlohmann::json& v) {
             return base::readJsonList<ResolvedEndpoint>(
                 v, p.Endpoints, [opts](const nlohmann::json& item) { return resolvedEndpointFromJson(item, opts); });
           }},
          {"allowLAN", [&](const nlohmann::json& v) { return base::readJsonBool(v, p.AllowLAN); }},
          {"allowDNS", [&](const nlohmann::json& v) { return base::readJsonBool(v, p.AllowDNS); }},
          {"strict", [&](const nlohmann::json& v) { return base::readJsonBool(v, p.Strict); }},
      },
      opts.strict);
  if (!r) return base::fail(r.error());
  return p;
}

base::Result<ProfileState> profileStateFromJson(const nlohmann::json& j, DecodeOptions opts) {
  ProfileState s;
  auto r = base::readJsonObject(
      j,
      {
          {"profile", [&](const nlohmann::json& v) { return base::readJsonString(v, s.Profile); }},
          {"connected", [&](const nlohmann::json& v) { return base::readJsonBool(v, s.Connected); }},
          {"stopped", [&](const nlohmann::json& v) { return base::readJsonBool(v, s.Stopped); }},
          {"endpoints", [&](const nlohmann::json& v) { return readEndpoints(v, s.Endpoints, opts); }},
          {"device", [&](const nlohmann::json& v) { return base::readJsonString(v, s.Device); }},
      },
      opts.strict);
  // The reader's result holds no record, so its error is repacked into the Result type of this
  // function.
  if (!r) return base::fail(r.error());
  return s;
}

base::Result<Policy> DecodePolicy(std::string_view text, DecodeOptions opts) {
  return decodeText<Policy>(text, opts, policyFromJson);
}

base::Result<ResolvedPolicy> DecodeResolvedPolicy(std::string_view text, DecodeOptions opts) {
  return decodeText<ResolvedPolicy>(text, opts, resolvedPolicyFromJson);
}

base::Result<ProfileState> DecodeProfileState(std::string_view text, DecodeOptions opts) {
  return decodeText<ProfileState>(text, opts, profileStateFromJson);
}

}  // namespace netlock
