/*
 * Writes, checks, dials and hangs up Windows VPN entries. Apply turns the definition into an entry
 * spec, looks at what the phonebook already holds, then writes the entry first and its credentials
 * after it; a failure on the way rolls back an entry that was new. Inspect builds the same spec
 * and compares it with the stored one, so both must keep using ras::BuildRASEntry. All access goes
 * through the shared phonebook object, except hang-up, which starts rasdial.exe through the
 * command runner.
 */
#include "base/text.h"
#include "provision/provisioner_internal.h"

namespace provision {

namespace {

// The secret of a kind, empty when absent; a reference, so no copy of the
// secret is left behind.
const std::string& secretOf(const vpnconn::Secrets& s, std::string_view kind) {
  // Static, so the returned reference stays valid after the call when the kind is absent.
  static const std::string empty;
  auto it = s.find(kind);
  return it == s.end() ? empty : it->second;
}

class RasEntries final : public SystemEntries {
 public:
  RasEntries(std::shared_ptr<ras::RasPhonebook> pb, CommandRunner runner, logging::Logger logger)
      : pb_(std::move(pb)), runner_(std::move(runner)), logger_(std::move(logger)) {}

  base::Result<void> Apply(const base::Context&, const vpnconn::Connection& c, const vpnconn::Secrets& s) override {
    // Built before the phonebook is touched, so a definition that cannot be expressed as an entry
    // changes nothing.
    auto spec = ras::BuildRASEntry(c);
    if (!spec) return base::fail(spec.error());
    auto existing = pb_->GetEntry(c.Name);
    // A missing entry is not an error here: it arrives as a result with Exists false.
    if (!existing) return base::fail(existing.error());
    if (auto r = guardExisting(existing->Exists, c); !r) return r;
    const std::string& psk = secretOf(s, vpnconn::SecretPSK);
    // For a new entry a missing key is fatal when the spec uses one; for an existing entry it only
    // means that the key step below is skipped.
    const bool hasPSK = !psk.empty();
    // An existing entry keeps the key it already stores.
    if (spec->UsePSK && !hasPSK && !existing->Exists) {
      vpnconn::FieldErrors fe;
      fe.add("l2tp.psk", "is required for pre-shared key authentication");
      return base::fail(fe.error());
    }
    // An entry this Apply created is removed again when a later step fails
    // (or the write itself failed after storing part of it): left behind
    // it would read as one Telvix did not create, refusing every later
    // Apply and removal.
    auto undo = [&](base::Result<void> failed) {
      // The existing entry was read before the write, so one that was there beforehand is kept,
      // with whatever changes had already gone in.
      if (!existing->Exists) {
        if (auto r = pb_->DeleteEntry(c.Name); !r) {
          logger_.warn("could not remove a half-created Windows VPN entry",
                       {logging::String("connection", c.Name), logging::String("error", r.error().message())});
        }
      }
      // The caller gets the failure that started the rollback; a failed deletion is only logged.
      return failed;
    };
    if (auto r = pb_->SetEntry(c.Name, *spec); !r) return undo(r);
    if (!c.Username.empty()) {
      const auto& password = secretOf(s, vpnconn::SecretPassword);
      // The mask names the fields being set: without a password only CM_UserName is passed, so the
      // empty string is not offered as a password.
      if (!password.empty()) {
        if (auto r = pb_->SetCredentials(c.Name, ras::CM_UserName | ras::CM_Password, c.Username, password); !r) {
          return undo(r);
        }
      } else if (auto r = pb_->SetCredentials(c.Name, ras::CM_UserName, c.Username, ""); !r) {
        return undo(r);
      }
    }
    if (spec->UsePSK && hasPSK) {
      if (auto r = pb_->SetCredentials(c.Name, ras::CM_PreSharedKey, "", psk); !r) return undo(r);
    }
    logger_.info("provisioned Windows VPN entry",
                 {logging::String("connection", c.Name), logging::String("type", c.Type)});
    return base::ok();
  }

  base::Result<void> Remove(const base::Context&, const vpnconn::Connection& c) override {
    auto existing = pb_->GetEntry(c.Name);
    if (!existing) return base::fail(existing.error());
    // Nothing to delete counts as success, so a repeated Remove succeeds again.
    if (!existing->Exists) return base::ok();
    if (auto r = guardExisting(true, c); !r) return r;
    if (auto r = pb_->DeleteEntry(c.Name); !r) {
      logger_.warn("could not remove Windows VPN entry",
                   {logging::String("connection", c.Name), logging::Error(r.error())});
      return r;
    }
    logger_.info("removed Windows VPN entry", {logging::String("connection", c.Name)});
    return base::ok();
  }

  base::Result<vpnconn::Inspection> Inspect(const base::Context&, const vpnconn::Connection& c) override {
    auto existing = pb_->GetEntry(c.Name);
    if (!existing) return base::fail(existing.error());
    if (!existing->Exists)
      return vpnconn::Inspection{std::string(vpnconn::ProvisionStateMissing), "no Windows VPN entry with this name"};
    if (!c.Managed)
      return vpnconn::Inspection{std::string(vpnconn::ProvisionStateProvisioned), "imported Windows VPN entry"};
    // A managed definition that was never applied cannot own the entry found; guardExisting
    // refuses Apply in the same case.
    if (c.ProvisionedAt.isZero())
      return vpnconn::Inspection{std::string(vpnconn::ProvisionStateNeedsUpdate), vpnconn::ErrNameConflict.message()};
    auto built = ras::BuildRASEntry(c);
    if (!built) return base::fail(built.error());
    if (ras::rasEntryUpToDate(existing->Spec, *built)) {
      return vpnconn::Inspection{std::string(vpnconn::ProvisionStateProvisioned), "Windows VPN entry is up to date"};
    }
    return vpnconn::Inspection{std::string(vpnconn::ProvisionStateNeedsUpdate),
                               "the Windows VPN entry differs from this definition"};
  }

  base::Result<void> Connect(const base::Context& ctx, const vpnconn::Connection& c,
                             const vpnconn::Secrets& s) override {
    return pb_->Dial(ctx, c.Name, c.Username, secretOf(s, vpnconn::SecretPassword));
  }

  base::Result<void> Disconnect(const base::Context& ctx, const vpnconn::Connection& c) override {
    std::vector<std::string> args{c.Name, "/disconnect"};
    // rasdial must look in the same phonebook file the entry was written to; an empty path leaves
    // the choice to rasdial.
    if (!pb_->phonebook().empty()) args.push_back("/phonebook:" + pb_->phonebook());
    const base::RunOutput out = runner_(ctx, systemTool("rasdial.exe"), args, {});
    if (out.error) {
      return base::fail(base::Error::wrapping(
          "disconnect Windows VPN entry: " + out.error->message() + " (" + base::trimmed(out.output) + ")",
          *out.error));
    }
    return base::ok();
  }

 private:
  std::shared_ptr<ras::RasPhonebook> pb_;
  CommandRunner runner_;
  logging::Logger logger_;
};

}  // namespace

std::shared_ptr<SystemEntries> NewRasEntries(std::shared_ptr<ras::RasPhonebook> phonebook, CommandRunner runner,
                                             logging::Logger logger) {
  return std::make_shared<RasEntries>(std::move(phonebook), std::move(runner), std::move(logger));
}

}  // namespace provision
