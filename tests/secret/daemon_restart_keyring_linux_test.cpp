// A Secret Service daemon restarted while the program runs (it crashed, or
// a new login session started one) is reached again by the next call,
// against the lane's own gnome-keyring (see tools/with-keyring).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "secret/kv.h"

namespace {

// Starts a daemon that takes over from the running one (same keyring
// files, same empty password); the one it replaces exits.
void restartDaemon() {
  FILE* out = popen("printf '\\n' | gnome-keyring-daemon --replace --unlock --components=secrets", "r");
  ASSERT_NE(out, nullptr);
  char line[512];
  std::string said;
  while (fgets(line, sizeof line, out) != nullptr) said += line;
  ASSERT_EQ(pclose(out), 0) << said;
}

TEST(SecretServiceRestart, ANewDaemonIsReachedAgain) {
  const auto kv = secret::osKeyring();
  const std::string key = "restart/" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  ASSERT_TRUE(kv->set(key, "stored before"));
  ASSERT_EQ(kv->get(key).value(), "stored before");  // the session with the first daemon is open

  restartDaemon();
  if (HasFatalFailure()) return;
  auto read = kv->get(key);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "stored before");
  ASSERT_TRUE(kv->set(key, "stored after"));
  EXPECT_EQ(kv->get(key).value(), "stored after");
  EXPECT_TRUE(kv->remove(key));
}

}  // namespace
