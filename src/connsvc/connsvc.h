#pragma once

// The connection service: the logic behind the connection editor, without
// any widget. It turns the editor's form into a validated connection and
// its secrets, and saves, tests and removes connections with their
// certificates, secrets and OS objects.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "connstore/store.h"
#include "provision/provisioner.h"
#include "secret/secret.h"
#include "vpnconn/connection.h"

namespace connsvc {

// A certificate file picked in the editor and not yet imported. The service
// clears the passphrase once it has handed it to the OS import. The file
// may hold a private key: every copy wipes both values when it goes (the
// editor keeps one while the dialog is open and hands copies to Save).
struct CertUpload {
  std::string Data;        // the whole file
  std::string Passphrase;  // PKCS #12 only; empty for PEM, CRT, CER and DER files

  ~CertUpload() {
    base::wipe(Data);
    base::wipe(Passphrase);
  }
};

// What the editor hands to Save.
struct SaveRequest {
  vpnconn::Connection Connection;      // as built by toConnection
  vpnconn::Secrets Secrets;            // new values of this save only
  std::shared_ptr<CertUpload> Cert;    // client certificate to import, or none
  std::shared_ptr<CertUpload> CACert;  // CA certificate to import, or none
  bool Apply = false;                  // provision on the OS as part of the save
};

// The editor's raw form values; texts exactly as typed.
struct ConnForm {
  std::string ID;  // empty for a never-saved connection
  bool Managed = false;
  base::Time ProvisionedAt;  // carried over from the loaded connection
  std::string Name;
  std::string Type;  // "l2tp", "sstp", "openvpn", "wireguard" or empty
  std::string Server;
  std::string Port;
  std::string Username;
  std::string Password;
  std::optional<vpnconn::CertRef> Cert;
  std::optional<vpnconn::CertRef> CACert;
  vpnconn::L2TPOptions L2TP;
  std::string L2TPPSK;
  bool PAPAcknowledged = false;
  vpnconn::SSTPOptions SSTP;
  std::string OpenVPNProto;
  bool OpenVPNNeedsUserPass = false;
  std::string OpenVPNTLSMode;
  std::string OpenVPNTLSKey;
  std::string OpenVPNCiphers;
  std::vector<netlock::Endpoint> OpenVPNRemotes;
  std::vector<vpnconn::Directive> OpenVPNExtra;
  std::string WireGuardPrivateKey;
  std::string WireGuardAddresses;
  std::string WireGuardDNS;
  std::string WireGuardPeerPublicKey;
  std::string WireGuardAllowedIPs;
  std::string WireGuardPresharedKey;
  std::string WireGuardKeepalive;
  std::string WireGuardMTU;
  vpnconn::Secrets BaseSecrets;  // staged in the editor before the form was read
};

struct FormResult {
  vpnconn::Connection Connection;
  vpnconn::Secrets Secrets;
};

// The form as a validated connection plus its secrets; every problem of the
// form at once as FieldErrors.
base::Result<FormResult> toConnection(const ConnForm& form);

class ConnectionService {
 public:
  using Now = std::function<base::Time()>;

  // `sec` may be null: then no stored secrets are read and storing one
  // fails. `now` defaults to the system clock.
  ConnectionService(std::shared_ptr<connstore::Store> store, std::shared_ptr<secret::Store> sec,
                    std::shared_ptr<provision::Provisioner> prov, Now now = {});

  // Validates, gives an ID, imports certificates, merges secrets, provisions
  // when asked, stores secrets and then the connection. A save that fails
  // leaves the store, the secret store and the OS as they were. Returns the
  // connection as stored.
  base::Result<vpnconn::Connection> Save(const base::Context& ctx, SaveRequest req);
  // Connects with the stored secrets overlaid by the given ones; stores and
  // imports nothing.
  base::Result<void> Test(const base::Context& ctx, const vpnconn::Connection& conn, const vpnconn::Secrets& secrets);
  // Deletes a definition and its secrets, after its OS object and its own
  // certificates when asked.
  base::Result<void> Remove(const base::Context& ctx, const vpnconn::Connection& conn, bool removeFromOS,
                            bool removeCerts);
  // Removes the OS object and keeps the definition, now not provisioned.
  base::Result<vpnconn::Connection> RemoveFromSystem(const base::Context& ctx, const vpnconn::Connection& conn);

  // Certificates of a save: OpenVPN ones become secrets; others go to the
  // OS stores and their references into the connection. `imported` gets
  // each reference that was imported.
  base::Result<void> importCerts(const base::Context& ctx, vpnconn::Connection& conn, vpnconn::Secrets& secrets,
                                 CertUpload* cert, CertUpload* caCert, std::vector<vpnconn::CertRef>& imported);

 private:
  void rollBackSecrets(const vpnconn::Connection& conn, const vpnconn::Secrets& before,
                       const vpnconn::Secrets& written);
  void rollBackCerts(const std::vector<vpnconn::CertRef>& imported);

  std::shared_ptr<connstore::Store> store_;
  std::shared_ptr<secret::Store> sec_;
  std::shared_ptr<provision::Provisioner> prov_;
  Now now_;
};

struct ClientPEM {
  std::string Certificate;  // every CERTIFICATE block, in file order
  std::string Key;          // every private key block, in file order
};

// An OpenVPN client certificate upload split into certificate and key PEM.
base::Result<ClientPEM> splitClientPEM(std::string_view data);
// Every certificate of an OpenVPN CA upload as PEM.
base::Result<std::string> certificatesPEM(std::string_view data);
// A certificate import failure for the editor: FieldErrors and errors that
// name a provisioning state pass unchanged; anything else becomes one field
// error asking the user to check the file and passphrase.
base::Error certFieldError(std::string_view field, const base::Error& err);
// Entries of a list typed as text: split at , ; and line breaks, trimmed,
// empty ones dropped.
std::vector<std::string> splitList(std::string_view text);
// "host:port" split at its last colon.
base::Result<std::pair<std::string, std::uint16_t>> parseEndpointHostPort(std::string_view text);

}  // namespace connsvc
