// The Secret Service items as any other program (or a later Telvix) finds
// them: listed by secret-tool, not through the code under test. A change of
// the schema name, an attribute, the service name or the label would orphan
// every stored secret.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/random.h"
#include "secret/secret.h"

namespace {

// A connection ID no earlier run against the same keyring used.
std::string freshID() {
  unsigned char b[16];
  EXPECT_TRUE(base::secureRandom(b, sizeof b));
  std::string s;
  for (unsigned char c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}

using Item = std::map<std::string, std::string>;  // label, secret, schema, attribute.NAME

// Every item whose attributes hold service "Telvix" and `key`, as
// secret-tool lists them (without their times).
std::vector<Item> search(const std::string& key) {
  const auto r = base::runProcess(base::Context::background().withTimeout(std::chrono::seconds(30)), "secret-tool",
                                  {"search", "--all", "--unlock", "service", "Telvix", "key", key});
  std::vector<Item> items;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      items.emplace_back();
      continue;
    }
    const auto eq = line.find(" = ");
    if (items.empty() || eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    if (name != "created" && name != "modified") items.back()[name] = line.substr(eq + 3);
  }
  return items;
}

TEST(StoredSchema, ItemsKeepTheirSchemaAttributesAndLabel) {
  ASSERT_FALSE(base::runProcess(base::Context::background(), "secret-tool", {"--version"}).output.empty())
      << "secret-tool is not installed (./dev installs libsecret-tools)";
  secret::KeyringStore store;
  const secret::Ref ref{freshID(), "password"};
  ASSERT_TRUE(store.Set(ref, "s3cret pass"));
  const std::string key = "connection/" + ref.ConnectionID + "/password";
  const auto item = [&](const std::string& k, const std::string& secretText) {
    return Item{{"label", "Telvix:" + k},
                {"secret", secretText},
                {"schema", "app.telvix.Credential"},
                {"attribute.key", k},
                {"attribute.service", "Telvix"}};
  };
  EXPECT_EQ(search(key), std::vector<Item>{item(key, "s3cret pass")});

  // A chunked secret: the index under the key, the chunks beside it, all
  // items of the same schema.
  const std::string big(4500, 'k');
  ASSERT_TRUE(store.Set(ref, big));
  EXPECT_EQ(search(key), std::vector<Item>{item(key, std::string("\0telvix-chunks:0:3", 18))});
  const std::string chunks[] = {big.substr(0, 2000), big.substr(2000, 2000), big.substr(4000)};
  for (int n = 0; n < 3; ++n) {
    const std::string chunkKey = key + "#0." + std::to_string(n);
    EXPECT_EQ(search(chunkKey), std::vector<Item>{item(chunkKey, chunks[n])});
  }

  ASSERT_TRUE(store.Delete(ref));
  EXPECT_TRUE(search(key).empty());
  EXPECT_TRUE(search(key + "#0.0").empty());
}

}  // namespace
