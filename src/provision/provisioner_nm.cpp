/*
 * Looks up, starts and stops NetworkManager profiles by running nmcli through the injected command
 * runner. Profiles are addressed by connection name, and their definitions are read-only from
 * here. Connect hands a password over on standard input and wipes its buffer once the command has
 * ended; the exit status then decides between a missing profile and a general tool error. The
 * class keeps no state besides the runner, so no answer is cached between calls.
 */
#include "base/encoding.h"
#include "base/text.h"
#include "provision/provisioner_internal.h"
#include "ras/nmcli.h"

namespace provision {

namespace {

constexpr const char* kNmcli = "nmcli";
// nmcli's exit status for "connection, device or access point does not exist".
constexpr int kNmcliNotFound = 10;

// Call it only with out.error set, since it is dereferenced. The tool's trimmed output goes into
// the message, and wrapping keeps the original error reachable.
base::Error toolError(const std::string& what, const base::RunOutput& out) {
  return base::Error::wrapping(what + ": " + out.error->message() + " (" + base::trimmed(out.output) + ")", *out.error);
}

class NetworkManagerEntries final : public SystemEntries {
 public:
  explicit NetworkManagerEntries(CommandRunner runner) : runner_(std::move(runner)) {}

  base::Result<void> Apply(const base::Context&, const vpnconn::Connection&, const vpnconn::Secrets&) override {
    return base::fail(vpnconn::ErrManagedByOS);
  }

  base::Result<void> Remove(const base::Context&, const vpnconn::Connection&) override {
    return base::fail(vpnconn::ErrManagedByOS);
  }

  base::Result<vpnconn::Inspection> Inspect(const base::Context& ctx, const vpnconn::Connection& c) override {
    // Terse mode escapes special characters inside a field, so each line is unescaped before it is
    // compared with the plain name.
    const base::RunOutput out = runner_(ctx, kNmcli, {"-t", "-f", "NAME", "connection", "show"}, {});
    if (out.error) return base::fail(toolError("list NetworkManager connections", out));
    for (std::string_view line : base::split(out.output, "\n")) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      // A match is reported through the same error Apply returns, so both describe the profile
      // alike.
      if (ras::unescapeTerseField(line) == c.Name) return vpnconn::StateForError(vpnconn::ErrManagedByOS);
    }
    return vpnconn::Inspection{std::string(vpnconn::ProvisionStateMissing),
                               "no NetworkManager connection with this name"};
  }

  base::Result<void> Connect(const base::Context& ctx, const vpnconn::Connection& c,
                             const vpnconn::Secrets& s) override {
    std::vector<std::string> args{"connection", "up", "id", c.Name};
    base::RunOptions opts;
    auto it = s.find(vpnconn::SecretPassword);
    if (it != s.end() && !it->second.empty()) {
      const std::string& password = it->second;
      // One "setting:value" per line: a line break would smuggle in other
      // settings, and nmcli cannot take a NUL.
      if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        vpnconn::FieldErrors fe;
        fe.add("password", "contains invalid characters");
        return base::fail(fe.error());
      }
      // The password reaches nmcli through its standard input, never its
      // arguments.
      args.insert(args.end(), {"passwd-file", "/dev/fd/0"});
      // Sized once, so no reallocation leaves a copy of the password behind.
      constexpr std::string_view kSetting = "vpn.secrets.password:";
      // For an 8-character password this reserves 21 + 8 + 1 = 30 bytes, the last one for the line
      // break.
      opts.stdinData.reserve(kSetting.size() + password.size() + 1);
      opts.stdinData.append(kSetting).append(password).append(1, '\n');
    }
    const base::RunOutput out = runner_(ctx, kNmcli, args, opts);
    // Comes before the result is looked at, so success and both failure paths leave with the
    // buffer wiped.
    base::wipe(opts.stdinData);
    if (!out.error) return base::ok();
    if (const auto* exit = out.error->as<base::ExitStatus>(); exit != nullptr && exit->code == kNmcliNotFound) {
      return base::fail(vpnconn::ErrNotProvisioned);
    }
    return base::fail(toolError("connect NetworkManager connection", out));
  }

  base::Result<void> Disconnect(const base::Context& ctx, const vpnconn::Connection& c) override {
    const base::RunOutput out = runner_(ctx, kNmcli, {"connection", "down", "id", c.Name}, {});
    if (out.error) return base::fail(toolError("disconnect NetworkManager connection", out));
    return base::ok();
  }

 private:
  CommandRunner runner_;
};

}  // namespace

std::shared_ptr<SystemEntries> NewNetworkManagerEntries(CommandRunner runner) {
  return std::make_shared<NetworkManagerEntries>(std::move(runner));
}

}  // namespace provision
