#include <gtest/gtest.h>

#include <mutex>

#include "base/fs.h"
#include "connstore/legacy_migration.h"
#include "connstore/store.h"
#include "logging/logger.h"
#include "runtime/active.h"
#include "secret/secret.h"
#include "support/fake_kv.h"
#include "support/temp_dir.h"

namespace {

// Saves connections with every kind of secret, migrates a legacy profile and
// makes a reconnect attempt with the log at debug level; then no secret may
// appear in the store file, the log file or any program argument list.
TEST(SecretLeakTest, SecretsStayOutOfFilesLogsAndArguments) {
  testsupport::TempDir dir;
  auto kv = std::make_shared<testsupport::MemoryKv>();
  auto secrets = std::make_shared<secret::KeyringStore>(kv);
  auto opened = connstore::OpenStore(base::utf8FromPath(dir / "connections.json"), secrets);
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = *opened;

  std::vector<std::string> values;
  const char* kinds[] = {"password",         "psk",         "wg_private", "wg_psk", "tls_key", "ovpn_client_key",
                         "ovpn_client_cert", "ovpn_ca_cert"};
  vpnconn::Connection conn;
  conn.ID = "0123456789abcdef0123456789abcdef";
  conn.Name = "Office";
  conn.Type = "l2tp";
  conn.Managed = false;
  conn.Server = "vpn.example.com";
  conn.Username = "alice";
  ASSERT_TRUE(store->Put(conn));
  vpnconn::Secrets s;
  for (const char* k : kinds) {
    values.push_back(std::string("Secret-") + k + "-Zq7!");
    s[k] = values.back();
  }
  ASSERT_TRUE(connstore::SaveSecrets(secrets.get(), s, conn));

  // A legacy profile whose password lives under the legacy key.
  const std::string legacyPassword = "Legacy-Pa55-Zq7!";
  values.push_back(legacyPassword);
  testsupport::MemoryKv legacy;
  ASSERT_TRUE(legacy.set(secret::keyFor("Branch", "bob").value(), legacyPassword));
  const auto migrated = connstore::MigrateLegacy(*store, secrets.get(), legacy, "Branch", "bob");
  ASSERT_TRUE(migrated.created);
  ASSERT_FALSE(migrated.error) << migrated.error->message();

  config::Config cfg;
  cfg.LogFilePath = base::utf8FromPath(dir / "telvix.log");
  cfg.LogLevel = "debug";
  cfg.VPNConnection = "office";
  auto init = logging::InitLogger(cfg);
  ASSERT_TRUE(init);

  std::mutex mu;
  std::vector<std::string> argvs;
  std::string stdinSeen;
  provision::ProvisionerOptions po;
  po.Logger = init->logger;
  po.Runner = [&](const base::Context&, const std::string& program, const std::vector<std::string>& args,
                  const base::RunOptions& opts) {
    std::lock_guard lock(mu);
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    argvs.push_back(line);
    stdinSeen += opts.stdinData;
    return base::RunOutput{"Error: simulated failure mentioning nothing secret\n", base::Error("exit status 4")};
  };
  runtime::MonitorDeps deps;
  deps.store = store;
  deps.secrets = secrets;
  deps.provisioner = provision::NewProvisioner(po);
  auto mon = runtime::createMonitor(cfg, init->logger, deps);
  const auto res = mon->ReconnectNow();
  init->close();

#if !defined(_WIN32)
  // On Windows an L2TP entry is dialled through the RAS API, not a program.
  ASSERT_FALSE(argvs.empty()) << "the attempt ran a program";
#endif
  const std::string storeFile = base::readFile(dir / "connections.json").value_or("");
  const std::string logFile = base::readFile(dir / "telvix.log").value_or("");
  ASSERT_NE(storeFile.find("Branch"), std::string::npos);
  ASSERT_NE(logFile.find("manual reconnect failed"), std::string::npos);
  for (const auto& v : values) {
    EXPECT_EQ(storeFile.find(v), std::string::npos) << v;
    EXPECT_EQ(logFile.find(v), std::string::npos) << v;
    EXPECT_EQ(res.output.find(v), std::string::npos) << v;
    if (res.error) {
      EXPECT_EQ(res.error->message().find(v), std::string::npos) << v;
    }
    for (const auto& a : argvs) EXPECT_EQ(a.find(v), std::string::npos) << a;
  }
#if !defined(_WIN32)
  // On Linux the password reaches NetworkManager on standard input.
  EXPECT_NE(stdinSeen.find("Secret-password-Zq7!"), std::string::npos);
#endif
}

}  // namespace
