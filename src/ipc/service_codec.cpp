/*
 * Turns one JSON request line into a Request and a Response into one JSON reply line.
 * DecodeRequest parses the line into a tree, scans the same text again for repeated members, then
 * walks the tree through a reader for each nested record. The readers of the tunnel, its two
 * protocol records and the certificate fill a local record and hand it over only when it is
 * complete, so a failure leaves the caller's optional empty. Values are checked for their JSON
 * type here; whether a tunnel makes sense is decided by TunnelSpec::Validate, which the decoder
 * does not call.
 */
#include "ipc/service_codec.h"

#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "base/time.h"
#include "netlock/json.h"

namespace ipc {

namespace {

// Handed to each table-driven reader below, so that an unlisted member fails the whole request at
// whatever depth it stands.
constexpr bool kStrict = true;

// The parsed tree holds a copy of every secret the request carries.
void wipeStrings(nlohmann::json& j) {
  if (j.is_string()) {
    // get_ref yields the string stored in the tree, not a copy, so the overwrite reaches the
    // buffer that held the secret.
    base::wipe(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& v : j) wipeStrings(v);
  }
}

base::Result<netlock::Endpoint> endpointFrom(const nlohmann::json& j) {
  return netlock::endpointFromJson(j, {.strict = kStrict});
}

base::Result<void> readEndpoints(const nlohmann::json& j, std::vector<netlock::Endpoint>& out) {
  return base::readJsonList<netlock::Endpoint>(j, out, endpointFrom);
}

// Members missing from the object keep the defaults of WireGuardSpec, so an omitted mtu arrives as
// 0. The integers are not range-checked here; validateWireGuard does that.
base::Result<void> readWireGuard(const nlohmann::json& j, std::optional<WireGuardSpec>& out) {
  WireGuardSpec s;
  auto r = base::readJsonObject(
      j,
      {
          {"addresses", [&](const nlohmann::json& v) { return base::readJsonStringList(v, s.Addresses); }},
          {"dns", [&](const nlohmann::json& v) { return base::readJsonStringList(v, s.DNS); }},
          {"peerPublicKey", [&](const nlohmann::json& v) { return base::readJsonString(v, s.PeerPublicKey); }},
          {"endpoint",
           [&](const nlohmann::json& v) -> base::Result<void> {
             auto e = endpointFrom(v);
             if (!e) return base::fail(e.error());
             s.Endpoint = std::move(*e);
             return base::ok();
           }},
          {"allowedIPs", [&](const nlohmann::json& v) { return base::readJsonStringList(v, s.AllowedIPs); }},
          {"keepalive", [&](const nlohmann::json& v) { return base::readJsonInt64(v, s.Keepalive); }},
          {"mtu", [&](const nlohmann::json& v) { return base::readJsonInt64(v, s.MTU); }},
      },
      kStrict);
  if (!r) return r;
  out = std::move(s);
  return base::ok();
}

base::Result<vpnrules::Directive> directiveFrom(const nlohmann::json& j) {
  vpnrules::Directive d;
  auto r =
      base::readJsonObject(j,
                           {
                               {"name", [&](const nlohmann::json& v) { return base::readJsonString(v, d.Name); }},
                               {"value", [&](const nlohmann::json& v) { return base::readJsonString(v, d.Value); }},
                           },
                           kStrict);
  if (!r) return base::fail(r.error());
  return d;
}

// The two lists of records run an element reader on each entry, so one unlisted member inside a
// single directive or remote refuses the whole tunnel.
base::Result<void> readOpenVPN(const nlohmann::json& j, std::optional<OpenVPNSpec>& out) {
  OpenVPNSpec s;
  auto r = base::readJsonObject(
      j,
      {
          {"proto", [&](const nlohmann::json& v) { return base::readJsonString(v, s.Proto); }},
          {"remotes", [&](const nlohmann::json& v) { return readEndpoints(v, s.Remotes); }},
          {"needsUserPass", [&](const nlohmann::json& v) { return base::readJsonBool(v, s.NeedsUserPass); }},
          {"tlsMode", [&](const nlohmann::json& v) { return base::readJsonString(v, s.TLSMode); }},
          {"ciphers", [&](const nlohmann::json& v) { return base::readJsonStringList(v, s.Ciphers); }},
          {"extra",
           [&](const nlohmann::json& v) { return base::readJsonList<vpnrules::Directive>(v, s.Extra, directiveFrom); }},
      },
      kStrict);
  if (!r) return r;
  out = std::move(s);
  return base::ok();
}

// The member names are data here, not a fixed table: whatever kind the request names is stored,
// and validateSecretNames later narrows the kinds to those the tunnel type accepts.
base::Result<void> readSecrets(const nlohmann::json& j, Secrets& out) {
  // items() also iterates arrays, using the index as the key, so without this check ["x"] would be
  // stored as a secret of kind "0".
  if (!j.is_object()) return base::fail("expected an object");
  for (const auto& [kind, value] : j.items()) {
    // The error names the kind but not the value, because the text may end up in a reply.
    if (!value.is_string()) return base::fail(base::quote(kind) + ": expected a string");
    out[kind] = value.get_ref<const std::string&>();
  }
  return base::ok();
}

base::Result<void> readTunnel(const nlohmann::json& j, std::optional<TunnelSpec>& out) {
  TunnelSpec s;
  auto r = base::readJsonObject(
      j,
      {
          {"name", [&](const nlohmann::json& v) { return base::readJsonString(v, s.Name); }},
          {"type", [&](const nlohmann::json& v) { return base::readJsonString(v, s.Type); }},
          {"username", [&](const nlohmann::json& v) { return base::readJsonString(v, s.Username); }},
          {"wireguard", [&](const nlohmann::json& v) { return readWireGuard(v, s.WireGuard); }},
          {"openvpn", [&](const nlohmann::json& v) { return readOpenVPN(v, s.OpenVPN); }},
          {"secrets", [&](const nlohmann::json& v) { return readSecrets(v, s.Secrets); }},
      },
      kStrict);
  if (!r) return r;
  // TunnelSpec declares a destructor and therefore has no implicit move, so this line copies. The
  // secrets left in the local record are wiped by that destructor on return.
  out = std::move(s);
  return base::ok();
}

base::Result<void> readCert(const nlohmann::json& j, std::optional<MachineCertRequest>& out) {
  MachineCertRequest c;
  std::string pkcs12;
  auto r = base::readJsonObject(
      j,
      {
          {"pkcs12", [&](const nlohmann::json& v) { return base::readJsonString(v, pkcs12); }},
          {"passphrase", [&](const nlohmann::json& v) { return base::readJsonString(v, c.Passphrase); }},
      },
      kStrict);
  if (!r) return r;
  auto raw = base::decodeBase64(pkcs12);
  // Wiped before the result is tested, so the encoded text is overwritten whether or not the
  // decoding worked.
  base::wipe(pkcs12);
  if (!raw) return base::fail("pkcs12: not standard base64");
  c.PKCS12.assign(raw->begin(), raw->end());
  base::wipe(*raw);
  out = std::move(c);
  return base::ok();
}

// The policy travels on as compact JSON; its own decoder checks it.
base::Result<void> readPolicy(const nlohmann::json& j, std::string& out) {
  if (!j.is_object()) return base::fail("expected an object");
  // The dump is rebuilt from the tree, not cut from the line: spacing is dropped and members come
  // out sorted by name, so {"b": 1, "a": 2} becomes {"a":2,"b":1}.
  out = j.dump();
  return base::ok();
}

// Finds the first member name that an object holds twice, ignoring case.
// The reader keeps one of two such members and matches names ignoring
// case: a request that says two things under one name is refused rather
// than read as one of them.
class DuplicateMembers final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The second spelling as the request wrote it, not its folded form; empty as long as no repeat
  // was met.
  std::optional<std::string> found;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Each object gets a set of its own, so "name" in the request and "name" inside "tunnel" do
    // not clash, nor do two objects in one array.
    names_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    // The set holds folded names, so for {"op":"lock","OP":"unlock"} the second insert fails,
    // found becomes "OP" and returning false stops the scan.
    if (!names_.back().insert(base::foldCase(name)).second) {
      found = name;
      return false;
    }
    return true;
  }
  bool end_object() override {
    names_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // One set of folded names per object still open, innermost last. A key is only reported inside
  // an object, so back() exists whenever key() runs.
  std::vector<std::set<std::string>> names_;
};

}  // namespace

base::Result<Request> DecodeRequest(std::string_view line) {
  auto j = base::parseJson(line);
  if (!j) return base::fail(base::wrap("malformed request", j.error()));
  // Wipes the tree on every return below, early failures included. It is declared after j, so it
  // is destroyed first, while the tree still exists.
  struct WipeTree {
    nlohmann::json& tree;
    ~WipeTree() { wipeStrings(tree); }
  } wipeTree{*j};
  // The tree has already dropped one of two equally spelled members, so repeats can only be found
  // by reading the text again.
  DuplicateMembers dup;
  (void)nlohmann::json::sax_parse(line, &dup);
  if (dup.found) return base::fail("malformed request: duplicate member " + base::quote(*dup.found));
  if (!j->is_object()) return base::fail("malformed request: expected a JSON object");
  Request req;
  std::int64_t v = 0;
  auto r = base::readJsonObject(
      *j,
      {
          {"v", [&](const nlohmann::json& x) { return base::readJsonInt64(x, v); }},
          {"op", [&](const nlohmann::json& x) { return base::readJsonString(x, req.Op); }},
          {"name", [&](const nlohmann::json& x) { return base::readJsonString(x, req.Name); }},
          {"type", [&](const nlohmann::json& x) { return base::readJsonString(x, req.Type); }},
          {"policy", [&](const nlohmann::json& x) { return readPolicy(x, req.Policy); }},
          {"tunnel", [&](const nlohmann::json& x) { return readTunnel(x, req.Tunnel); }},
          {"cert", [&](const nlohmann::json& x) { return readCert(x, req.Cert); }},
          {"thumbprint", [&](const nlohmann::json& x) { return base::readJsonString(x, req.Thumbprint); }},
      },
      kStrict);
  if (!r) return base::fail(base::wrap("malformed request", r.error()));
  // An omitted "v" stays 0 and passes. The bounds are inclusive, 1000000 being accepted and
  // 1000001 refused, and they keep the cast to int below from losing bits.
  if (v < 0 || v > 1'000'000) return base::fail("malformed request: v: out of range");
  req.V = static_cast<int>(v);
  return req;
}

// Does what the destructors of TunnelSpec and MachineCertRequest do, but at a moment the caller
// picks while the Request lives on. Op, Name and Thumbprint stay readable; the wiped members must
// not be used afterwards.
void WipeSecrets(Request& r) {
  if (r.Tunnel) {
    for (auto& [kind, value] : r.Tunnel->Secrets) base::wipe(value);
  }
  if (r.Cert) {
    base::wipe(r.Cert->PKCS12);
    base::wipe(r.Cert->Passphrase);
  }
}

std::string EncodeResponse(const Response& r) {
  // The empty indent keeps the reply compact, since a line feed ends a message in this protocol.
  base::JsonWriter w(base::JsonStyle{.indent = "", .escapeHTML = true});
  w.beginObject();
  w.key("v").number(r.V);
  // Written even when false, together with "v", so a bare success of version 1 is
  // {"v":1,"ok":true}. Empty strings are left out, which means a reader cannot tell an empty
  // member from a missing one.
  w.key("ok").boolean(r.OK);
  if (!r.Code.empty()) w.key("code").string(r.Code);
  if (!r.Message.empty()) w.key("message").string(r.Message);
  if (!r.Version.empty()) w.key("version").string(r.Version);
  if (!r.State.empty()) w.key("state").string(r.State);
  if (!r.Endpoints.empty()) {
    w.key("endpoints").beginArray();
    for (const auto& e : r.Endpoints) netlock::writeJson(w, e);
    w.endArray();
  }
  if (r.Cert) {
    w.key("cert").beginObject();
    w.key("store").string(r.Cert->Store);
    w.key("thumbprint").string(r.Cert->Thumbprint);
    w.key("subject").string(r.Cert->Subject);
    w.key("notAfter").string(base::formatRFC3339(r.Cert->NotAfter));
    // Left out when false, the default of CertRef::Owned, so absence means the certificate is not
    // owned.
    if (r.Cert->Owned) w.key("owned").boolean(true);
    w.endObject();
  }
  w.endObject();
  return w.take();
}

}  // namespace ipc
