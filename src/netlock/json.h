#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "netlock/endpoint.h"
#include "netlock/policy.h"

namespace netlock {

// JSON forms, keys in this order:
//   Endpoint         {"host", "port" (left out when 0), "proto" (left out when empty)}
//   Policy           {"endpoints" (left out when empty), "allowLAN", "allowDNS", "strict",
//                     "devices" (left out when empty)}
//   ResolvedEndpoint {"prefix" ("addr/bits"), "port" (left out when 0), "proto" (left out when empty)}
//   ResolvedPolicy   like Policy with resolved endpoints
//   ProfileState     {"profile", "connected", "stopped" (left out when false), "endpoints" (left out when empty),
//                     "device" (left out when empty)}
void writeJson(base::JsonWriter& w, const Endpoint& e);
void writeJson(base::JsonWriter& w, const Policy& p);
void writeJson(base::JsonWriter& w, const ResolvedEndpoint& e);
void writeJson(base::JsonWriter& w, const ResolvedPolicy& p);
void writeJson(base::JsonWriter& w, const ProfileState& s);

// Compact one-line texts.
std::string EncodePolicy(const Policy& p);
std::string EncodeResolvedPolicy(const ResolvedPolicy& p);
std::string EncodeProfileState(const ProfileState& s);

// Decoding matches member names ignoring case; null leaves a field at its
// zero value. Strict decoding refuses members that are not part of the
// record, at any depth; otherwise they are ignored.
struct DecodeOptions {
  bool strict = false;
};
base::Result<Endpoint> endpointFromJson(const nlohmann::json& j, DecodeOptions opts = {});
base::Result<Policy> policyFromJson(const nlohmann::json& j, DecodeOptions opts = {});
base::Result<ResolvedPolicy> resolvedPolicyFromJson(const nlohmann::json& j, DecodeOptions opts = {});
base::Result<ProfileState> profileStateFromJson(const nlohmann::json& j, DecodeOptions opts = {});

// Parse a text holding exactly one JSON value, then decode it.
base::Result<Policy> DecodePolicy(std::string_view text, DecodeOptions opts = {});
base::Result<ResolvedPolicy> DecodeResolvedPolicy(std::string_view text, DecodeOptions opts = {});
base::Result<ProfileState> DecodeProfileState(std::string_view text, DecodeOptions opts = {});

}  // namespace netlock
