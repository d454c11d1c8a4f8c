/*
 * Converts connections to and from the JSON of the store file. Writing goes from EncodeConnection
 * through writeJson to one helper per options record, and the order of the calls is the order of
 * the keys. Decoding mirrors this: each record has a function that hands base::readJsonObject a
 * table of member names and Readers, which fill a local record that is returned only if the whole
 * object was read. The strict flag is passed down to every nested decoder. A member added on one
 * side has to be added on the other, or it is lost on a round trip or refused in strict mode.
 */
#include "base/json_decode.h"
#include "netlock/json.h"
#include "vpnconn/connection.h"

namespace vpnconn {

namespace {

using nlohmann::json;

// An empty list leaves out the key as well; on reading, the missing member leaves the vector
// empty, so nothing is lost.
void writeStringList(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.key(key).beginArray();
  for (const std::string& s : list) w.string(s);
  w.endArray();
}

// A record with only default values is still written, as {}. That keeps a present but empty record
// distinct from an absent one, which the caller leaves out altogether.
void writeL2TP(base::JsonWriter& w, const L2TPOptions& o) {
  w.beginObject();
  if (!o.MachineAuth.empty()) w.key("machineAuth").string(o.MachineAuth);
  if (!o.UserAuth.empty()) w.key("userAuth").string(o.UserAuth);
  if (o.RequireEncryption) w.key("requireEncryption").boolean(true);
  w.endObject();
}

void writeSSTP(base::JsonWriter& w, const SSTPOptions& o) {
  w.beginObject();
  if (!o.UserAuth.empty()) w.key("userAuth").string(o.UserAuth);
  w.endObject();
}

void writeOpenVPN(base::JsonWriter& w, const OpenVPNOptions& o) {
  w.beginObject();
  if (!o.Proto.empty()) w.key("proto").string(o.Proto);
  if (!o.Remotes.empty()) {
    w.key("remotes").beginArray();
    for (const netlock::Endpoint& e : o.Remotes) netlock::writeJson(w, e);
    w.endArray();
  }
  // False is left out because it is what the field holds by default when the member is missing.
  if (o.NeedsUserPass) w.key("needsUserPass").boolean(true);
  if (!o.TLSMode.empty()) w.key("tlsMode").string(o.TLSMode);
  writeStringList(w, "ciphers", o.Ciphers);
  if (!o.Extra.empty()) {
    w.key("extra").beginArray();
    for (const Directive& d : o.Extra) vpnrules::writeJson(w, d);
    w.endArray();
  }
  w.endObject();
}

void writeWireGuard(base::JsonWriter& w, const WireGuardOptions& o) {
  w.beginObject();
  writeStringList(w, "addresses", o.Addresses);
  writeStringList(w, "dns", o.DNS);
  // Writes the list as stored, not AllowedIPsOrDefault, so an empty list stays empty in the file
  // and the default routes are worked out at each use.
  writeStringList(w, "allowedIPs", o.AllowedIPs);
  if (!o.PeerPublicKey.empty()) w.key("peerPublicKey").string(o.PeerPublicKey);
  // Only 0 is left out, the value that stands for off here and for automatic in mtu; a missing
  // member decodes to the same 0.
  if (o.Keepalive != 0) w.key("keepalive").number(o.Keepalive);
  if (o.MTU != 0) w.key("mtu").number(o.MTU);
  w.endObject();
}

using Reader = std::function<base::Result<void>(const json&)>;

// This and the next three helpers bind a field to the base function that reads its JSON kind. The
// Reader keeps a reference to the field, so it must not be used after the record it fills is gone;
// the decoders below build their tables within a single readJsonObject call for that reason.
Reader str(std::string& out) {
  return [&out](const json& v) { return base::readJsonString(v, out); };
}
Reader boolean(bool& out) {
  return [&out](const json& v) { return base::readJsonBool(v, out); };
}
Reader strings(std::vector<std::string>& out) {
  return [&out](const json& v) { return base::readJsonStringList(v, out); };
}
Reader int64(std::int64_t& out) {
  return [&out](const json& v) { return base::readJsonInt64(v, out); };
}

// Makes a Reader for a nested record. The decode function is copied into the Reader, since the
// parameter is gone by the time the Reader runs; only the target optional is held by reference.
template <class T, class F>
Reader optionalRecord(std::optional<T>& out, F decode) {
  return [&out, decode](const json& v) -> base::Result<void> {
    auto r = decode(v);
    if (!r) return base::fail(r.error());
    // Assigned only after the nested record decoded in full, so a failure leaves the optional as
    // it was and never half filled.
    out = std::move(*r);
    return base::ok();
  };
}

// The pattern for the decoders below: fill a local record, return the error if any member fails,
// otherwise return the record. Members that are not in the JSON keep the struct's defaults.
base::Result<L2TPOptions> l2tpFromJson(const json& j, DecodeOptions opts) {
  L2TPOptions o;
  auto r = base::readJsonObject(j,
                                {{"machineAuth", str(o.MachineAuth)},
                                 {"userAuth", str(o.UserAuth)},
                                 {"requireEncryption", boolean(o.RequireEncryption)}},
                                opts.strict);
  if (!r) return base::fail(r.error());
  return o;
}

base::Result<SSTPOptions> sstpFromJson(const json& j, DecodeOptions opts) {
  SSTPOptions o;
  auto r = base::readJsonObject(j, {{"userAuth", str(o.UserAuth)}}, opts.strict);
  if (!r) return base::fail(r.error());
  return o;
}

// Decodes one element of the "extra" list; openVPNFromJson calls it for each item.
base::Result<Directive> directiveFromJson(const json& j, DecodeOptions opts) {
  Directive d;
  auto r = base::readJsonObject(j, {{"name", str(d.Name)}, {"value", str(d.Value)}}, opts.strict);
  if (!r) return base::fail(r.error());
  return d;
}

base::Result<OpenVPNOptions> openVPNFromJson(const json& j, DecodeOptions opts) {
  OpenVPNOptions o;
  // The endpoint decoder has an options type of its own, so the strict flag is carried over by
  // hand; without it, unknown members inside "remotes" would pass in strict mode.
  netlock::DecodeOptions endpointOpts{opts.strict};
  auto r = base::readJsonObject(
      j,
      {
          {"proto", str(o.Proto)},
          {"remotes",
           [&](const json& v) {
             return base::readJsonList<netlock::Endpoint>(
                 v, o.Remotes, [endpointOpts](const json& item) { return netlock::endpointFromJson(item, endpointOpts); });
           }},
          {"needsUserPass", boolean(o.NeedsUserPass)},
          {"tlsMode", str(o.TLSMode)},
          {"ciphers", strings(o.Ciphers)},
          {"extra",
           [&](const json& v) {
             // Each item goes through directiveFromJson with the same options, so an unknown
             // member in extra[0] is also an error in strict mode.
             return base::readJsonList<Directive>(v, o.Extra,
                                                  [opts](const json& item) { return directiveFromJson(item, opts); });
           }},
      },
      opts.strict);
  if (!r) return base::fail(r.error());
  return o;
}

// Checks JSON kinds only: whether an address is valid CIDR or the key is base64 of 32 bytes is not
// looked at here.
base::Result<WireGuardOptions> wireGuardFromJson(const json& j, DecodeOptions opts) {
  WireGuardOptions o;
  auto r = base::readJsonObject(j,
                                {
                                    {"addresses", strings(o.Addresses)},
                                    {"dns", strings(o.DNS)},
                                    {"allowedIPs", strings(o.AllowedIPs)},
                                    {"peerPublicKey", str(o.PeerPublicKey)},
                                    {"keepalive", int64(o.Keepalive)},
                                    {"mtu", int64(o.MTU)},
                                },
                                opts.strict);
  if (!r) return base::fail(r.error());
  return o;
}

}  // namespace

// Store, thumbprint and subject are written even when empty, unlike the texts of the options
// records; only a false "owned" is left out.
void writeJson(base::JsonWriter& w, const CertRef& c) {
  w.beginObject();
  w.key("store").string(c.Store);
  w.key("thumbprint").string(c.Thumbprint);
  w.key("subject").string(c.Subject);
  w.key("notAfter").string(base::formatRFC3339Nano(c.NotAfter));
  if (c.Owned) w.key("owned").boolean(true);
  w.endObject();
}

// The identifying members and "managed" are written in every case, so "managed": false appears in
// the file, while an empty server or username and port 0 are left out.
void writeJson(base::JsonWriter& w, const Connection& c) {
  w.beginObject();
  w.key("id").string(c.ID);
  w.key("name").string(c.Name);
  w.key("type").string(c.Type);
  w.key("managed").boolean(c.Managed);
  if (!c.Server.empty()) w.key("server").string(c.Server);
  // A port of 0 means the type's default, so leaving it out keeps that meaning: it reads back as
  // 0, not as a fixed number such as 1194.
  if (c.Port != 0) w.key("port").unsignedNumber(c.Port);
  if (!c.Username.empty()) w.key("username").string(c.Username);
  // The key is written only together with its value, both inside the check, since a key without a
  // value would make the JSON invalid. The same holds for the five records that follow.
  if (c.Cert) {
    w.key("cert");
    writeJson(w, *c.Cert);
  }
  if (c.CACert) {
    w.key("caCert");
    writeJson(w, *c.CACert);
  }
  if (c.L2TP) {
    w.key("l2tp");
    writeL2TP(w, *c.L2TP);
  }
  if (c.SSTP) {
    w.key("sstp");
    writeSSTP(w, *c.SSTP);
  }
  if (c.OpenVPN) {
    w.key("openvpn");
    writeOpenVPN(w, *c.OpenVPN);
  }
  if (c.WireGuard) {
    w.key("wireguard");
    writeWireGuard(w, *c.WireGuard);
  }
  w.key("provisionedAt").string(base::formatRFC3339Nano(c.ProvisionedAt));
  w.endObject();
}

std::string EncodeConnection(const Connection& c, const base::JsonStyle& style) {
  // The writer gathers the text and take() hands it over, so the writer is of no use afterwards.
  base::JsonWriter w(style);
  writeJson(w, c);
  return w.take();
}

// Used for both "cert" and "caCert" of a connection, and open to other callers through the header.
base::Result<CertRef> certRefFromJson(const json& j, DecodeOptions opts) {
  CertRef c;
  auto r = base::readJsonObject(j,
                                {
                                    {"store", str(c.Store)},
                                    {"thumbprint", str(c.Thumbprint)},
                                    {"subject", str(c.Subject)},
                                    {"notAfter", [&](const json& v) { return base::readJsonTime(v, c.NotAfter); }},
                                    {"owned", boolean(c.Owned)},
                                },
                                opts.strict);
  if (!r) return base::fail(r.error());
  return c;
}

// Decodes without judging the content: Validate is not called, so a record with an empty name or
// an unknown type comes back as a success and the caller has to validate it. Options records are
// not matched against the type either; an "openvpn" member is kept in an "l2tp" connection.
base::Result<Connection> connectionFromJson(const json& j, DecodeOptions opts) {
  Connection c;
  auto r = base::readJsonObject(
      j,
      {
          {"id", str(c.ID)},
          {"name", str(c.Name)},
          {"type", str(c.Type)},
          {"managed", boolean(c.Managed)},
          {"server", str(c.Server)},
          {"port", [&](const json& v) { return base::readJsonUint16(v, c.Port); }},
          {"username", str(c.Username)},
          {"cert", optionalRecord(c.Cert, [opts](const json& v) { return certRefFromJson(v, opts); })},
          {"caCert", optionalRecord(c.CACert, [opts](const json& v) { return certRefFromJson(v, opts); })},
          {"l2tp", optionalRecord(c.L2TP, [opts](const json& v) { return l2tpFromJson(v, opts); })},
          {"sstp", optionalRecord(c.SSTP, [opts](const json& v) { return sstpFromJson(v, opts); })},
          {"openvpn", optionalRecord(c.OpenVPN, [opts](const json& v) { return openVPNFromJson(v, opts); })},
          {"wireguard", optionalRecord(c.WireGuard, [opts](const json& v) { return wireGuardFromJson(v, opts); })},
          {"provisionedAt", [&](const json& v) { return base::readJsonTime(v, c.ProvisionedAt); }},
      },
      opts.strict);
  if (!r) return base::fail(r.error());
  return c;
}

// A text that is not valid JSON fails here with the parser's error, before any member is looked
// at.
base::Result<Connection> DecodeConnection(std::string_view text, DecodeOptions opts) {
  auto j = base::parseJson(text);
  if (!j) return base::fail(j.error());
  return connectionFromJson(*j, opts);
}

}  // namespace vpnconn
