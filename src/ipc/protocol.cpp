/*
 * Encodes requests to the helper as compact JSON and decodes its responses. A request is written
 * field by field through one writer, with optional parts left out when empty; only the policy
 * arrives as ready JSON text, which is checked and compacted before it is inserted. A response
 * goes the other way: the first JSON value is cut from the line, parsed and read into a struct.
 * Decoding checks only the form, so a caller passes the result on to CheckResponse, which turns a
 * wrong version or a refusal into an error.
 */
#include "ipc/protocol.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "netlock/json.h"
#include "vpnrules/ovpn_directives.h"

namespace ipc {

namespace {

// The helper reads what a standard encoder writes: compact, HTML-sensitive
// characters escaped, every control character escaped.
base::JsonStyle wireStyle() {
  return base::JsonStyle{.indent = "", .escapeHTML = true};
}

// An empty list is still written, as []; callers that want the key left out test for that first.
void writeStrings(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

// Addresses, peer key, endpoint and allowed IPs are written even when empty. DNS, keepalive and
// MTU are left out when empty or 0, so on the wire a 0 looks the same as a value not set.
void writeJson(base::JsonWriter& w, const WireGuardSpec& s) {
  w.beginObject();
  writeStrings(w, "addresses", s.Addresses);
  if (!s.DNS.empty()) writeStrings(w, "dns", s.DNS);
  w.key("peerPublicKey").string(s.PeerPublicKey);
  w.key("endpoint");
  netlock::writeJson(w, s.Endpoint);
  writeStrings(w, "allowedIPs", s.AllowedIPs);
  if (s.Keepalive != 0) w.key("keepalive").number(s.Keepalive);
  if (s.MTU != 0) w.key("mtu").number(s.MTU);
  w.endObject();
}

void writeJson(base::JsonWriter& w, const OpenVPNSpec& s) {
  w.beginObject();
  w.key("proto").string(s.Proto);
  w.key("remotes").beginArray();
  for (const auto& e : s.Remotes) netlock::writeJson(w, e);
  w.endArray();
  // Written only when true; the absent key stands for false.
  if (s.NeedsUserPass) w.key("needsUserPass").boolean(true);
  if (!s.TLSMode.empty()) w.key("tlsMode").string(s.TLSMode);
  if (!s.Ciphers.empty()) writeStrings(w, "ciphers", s.Ciphers);
  if (!s.Extra.empty()) {
    w.key("extra").beginArray();
    for (const auto& d : s.Extra) vpnrules::writeJson(w, d);
    w.endArray();
  }
  w.endObject();
}

void writeJson(base::JsonWriter& w, const MachineCertRequest& c) {
  w.beginObject();
  std::string pkcs12 = base::encodeBase64(c.PKCS12);
  w.key("pkcs12").string(pkcs12);
  // The base64 text is a second copy of the certificate bundle, which can hold a private key, so
  // it is wiped as soon as the writer has taken it.
  base::wipe(pkcs12);
  if (!c.Passphrase.empty()) w.key("passphrase").string(c.Passphrase);
  w.endObject();
}

// Checks that `raw` is one JSON value and returns it without insignificant
// white space (so it cannot break the line framing), with the same escaping
// of HTML-sensitive characters as the rest of the line.
base::Result<std::string> compactJson(std::string_view raw) {
  // The parsed value is dropped; only its success counts. The text itself is copied below, so
  // numbers and key order stay as the caller wrote them, and the scan may rely on closed strings
  // and complete escapes.
  if (auto parsed = base::parseJson(raw); !parsed) return base::fail(parsed.error());
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        // The escaped character is copied together with its backslash, so an escaped quote does
        // not end the string and the blanks after it are kept.
        if (i + 1 < raw.size()) out.push_back(raw[++i]);
        break;
      case '"':
        inString = false;
        out.push_back(c);
        break;
      // In valid JSON these three characters occur only inside strings, where the escape means the
      // same character.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // U+2028 and U+2029 end lines in some readers.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
            static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
          // In UTF-8 these are the bytes E2 80 A8 and E2 80 A9. One escape replaces all three
          // bytes: two are skipped here and the third by the loop's own step.
          out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

// The extent of the first JSON value in `s` (after leading white space); the
// value itself is checked by the parser afterwards.
std::string_view firstValue(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  const std::size_t start = i;
  if (i == s.size()) return {};
  // Braces and brackets share one depth count, and those inside strings are not counted: {"a":"}"}
  // x gives {"a":"}"}. A mismatched pair such as {] still ends the value here and is left for the
  // parser to refuse.
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (inString) {
        if (c == '\\') {
          // Steps over the escaped character, so that \" does not end the string.
          ++i;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return s.substr(start, i + 1 - start);
      }
    }
    // The value is never closed; the rest is returned as it is and fails in the parser.
    return s.substr(start);
  }
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return s.substr(start, i + 1 - start);
      }
    }
    return s.substr(start);
  }
  while (i < s.size() && std::string_view(" \t\r\n,:[]{}\"").find(s[i]) == std::string_view::npos) ++i;
  // A number or a literal runs up to the next blank or punctuation: "true, 1" gives "true". A
  // stray comma or closing bracket at the start gives an empty view, which DecodeResponse refuses
  // like an empty line.
  return s.substr(start, i - start);
}

base::Result<CertRef> certRefFromWire(const nlohmann::json& j) {
  CertRef c;
  auto r = base::readJsonObject(
      j,
      {
          {"store", [&](const nlohmann::json& v) { return base::readJsonString(v, c.Store); }},
          {"thumbprint", [&](const nlohmann::json& v) { return base::readJsonString(v, c.Thumbprint); }},
          {"subject", [&](const nlohmann::json& v) { return base::readJsonString(v, c.Subject); }},
          {"notAfter", [&](const nlohmann::json& v) { return base::readJsonTime(v, c.NotAfter); }},
          {"owned", [&](const nlohmann::json& v) { return base::readJsonBool(v, c.Owned); }},
      },
      true);
  if (!r) return base::fail(r.error());
  return c;
}

// The readers fill resp in place, but it is returned only when the whole object was read, so a
// caller never gets a half-filled response.
base::Result<Response> responseFromJson(const nlohmann::json& j) {
  Response resp;
  auto r = base::readJsonObject(
      j,
      {
          {"v", [&](const nlohmann::json& v) { return base::readJsonInt64(v, resp.V); }},
          {"ok", [&](const nlohmann::json& v) { return base::readJsonBool(v, resp.OK); }},
          {"code", [&](const nlohmann::json& v) { return base::readJsonString(v, resp.Code); }},
          {"message", [&](const nlohmann::json& v) { return base::readJsonString(v, resp.Message); }},
          {"version", [&](const nlohmann::json& v) { return base::readJsonString(v, resp.Version); }},
          {"state", [&](const nlohmann::json& v) { return base::readJsonString(v, resp.State); }},
          {"endpoints",
           [&](const nlohmann::json& v) {
             return base::readJsonList<netlock::Endpoint>(v, resp.Endpoints, [](const nlohmann::json& item) {
               return netlock::endpointFromJson(item, {.strict = true});
             });
           }},
          {"cert",
           [&](const nlohmann::json& v) -> base::Result<void> {
             // Read into a value of its own first, so resp.Cert is set only from a certificate
             // that was read completely.
             auto c = certRefFromWire(v);
             if (!c) return base::fail(c.error());
             resp.Cert = std::move(*c);
             return base::ok();
           }},
      },
      true);
  if (!r) return base::fail(r.error());
  return resp;
}

}  // namespace

// The two runtime parts are tested independently of each other and of the type; whichever is set
// gets written. Secrets go out in clear under their kind as key, so the resulting text must be
// handled as a secret.
void writeJson(base::JsonWriter& w, const TunnelSpec& s) {
  w.beginObject();
  w.key("name").string(s.Name);
  w.key("type").string(s.Type);
  if (!s.Username.empty()) w.key("username").string(s.Username);
  if (s.WireGuard) {
    w.key("wireguard");
    writeJson(w, *s.WireGuard);
  }
  if (s.OpenVPN) {
    w.key("openvpn");
    writeJson(w, *s.OpenVPN);
  }
  if (!s.Secrets.empty()) {
    w.key("secrets").beginObject();
    for (const auto& [kind, value] : s.Secrets) w.key(kind).string(value);
    w.endObject();
  }
  w.endObject();
}

base::Result<std::string> EncodeRequest(const Request& r) {
  std::string policy;
  // Done before the writer starts, so a malformed policy fails with the prefix "policy" and no
  // line is begun.
  if (!r.Policy.empty()) {
    auto compact = compactJson(r.Policy);
    if (!compact) return base::fail(base::wrap("policy", compact.error()));
    policy = std::move(*compact);
  }
  base::JsonWriter w(wireStyle());
  // Tunnel secrets and certificates go into the line: one block for every
  // request that fits the limit, so none is left behind in a smaller one.
  w.reserve(MaxLineBytes);
  w.beginObject();
  // A version of 0 means the caller set none, and the current one is sent.
  w.key("v").number(r.V == 0 ? ProtocolVersion : r.V);
  w.key("op").string(r.Op);
  if (!r.Name.empty()) w.key("name").string(r.Name);
  if (!r.Type.empty()) w.key("type").string(r.Type);
  // Inserted without further escaping, which is why compactJson has to validate it and apply the
  // line's escaping beforehand.
  if (!policy.empty()) w.key("policy").raw(policy);
  if (r.Tunnel) {
    w.key("tunnel");
    writeJson(w, *r.Tunnel);
  }
  if (r.Cert) {
    w.key("cert");
    writeJson(w, *r.Cert);
  }
  if (!r.Thumbprint.empty()) w.key("thumbprint").string(r.Thumbprint);
  w.endObject();
  return w.take();
}

// Text after the first value is ignored. An empty line, bad JSON and a field of the wrong kind all
// give the same error, so the helper's raw text does not reach the caller.
base::Result<Response> DecodeResponse(std::string_view line) {
  const std::string_view value = firstValue(line);
  if (value.empty()) return base::fail("invalid helper response");
  auto j = base::parseJson(value);
  if (!j) return base::fail("invalid helper response");
  auto resp = responseFromJson(*j);
  if (!resp) return base::fail("invalid helper response");
  return resp;
}

base::Result<Response> CheckResponse(Response resp) {
  // The version is compared before anything else: a response with another version is refused even
  // when it says ok.
  if (resp.V != ProtocolVersion) {
    return base::fail(RemoteError{std::string(CodeVersion), "protocol version mismatch"}.error());
  }
  if (resp.OK) return resp;
  // A refusal without a code gets a general one, so that the error still carries a code; its
  // message is replaced as well.
  if (resp.Code.empty()) return base::fail(RemoteError{std::string(CodeBackendFailed), "operation failed"}.error());
  return base::fail(RemoteError{resp.Code, resp.Message}.error());
}

}  // namespace ipc
