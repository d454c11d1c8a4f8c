#include "support/console_beside_helper_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/fs.h"
#include "support/build_dir.h"
#include "support/netns_linux.h"

namespace testsupport {

using namespace std::chrono_literals;

ConsoleBesideHelper::ConsoleBesideHelper(std::filesystem::path dir, std::string nsPath, std::vector<std::string> env)
    : dir_(std::move(dir)) {
  const std::string d = dir_.string();
  const std::string helper = (buildDir() / "src/helperd/telvix-helper").string();
  const std::string telvix = (buildDir() / "src/app/telvix").string();
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::create_directories(dir_ / "home");
  ::chmod(d.c_str(), 0755);
  if (::chown((dir_ / "home").c_str(), 4242, 4242) != 0) {
    setupError_ = "chown home";
    return;
  }
  // Prints the profile only when the arguments contain --active and `up` exists; other calls
  // succeed with no output.
  std::ofstream(dir_ / "bin/nmcli") << "#!/bin/sh\ncase \"$*\" in *--active*) [ -e '" << d
                                    << "/up' ] && printf 'Office:vpn:activated\\n';; esac\nexit 0\n";
  ::chmod((dir_ / "bin/nmcli").c_str(), 0755);
  vpnUp(true);
  if (auto r = sh(helper + " install --allow 4242 --settings " + d + "/helper.json"); r.error) {
    setupError_ = "helper install: " + r.output;
    return;
  }
  // The private mount needs the folder to exist; one made here is removed
  // again.
  madeRunDir_ = !std::filesystem::exists("/run/telvix");
  if (sh("mkdir -p /run/telvix").error) {
    setupError_ = "mkdir /run/telvix";
    return;
  }
  std::string vars = "HOME=" + d + "/home PATH=" + d + "/bin:/usr/bin:/bin LOG_FILE=" + d +
                     "/home/telvix.log TELVIX_CONNECTIONS_FILE=" + d +
                     "/home/connections.json DBUS_SESSION_BUS_ADDRESS=unix:path=" + d +
                     "/no-bus VPN_ENTRY_NAME=Office CHECK_INTERVAL_SEC=1 NETLOCK_ENABLED=true";
  // These come after the defaults, and env keeps the last value given for a name:
  // CHECK_INTERVAL_SEC=5 here replaces the 1 above.
  for (const auto& e : env) vars += " '" + e + "'";
  // make-rprivate comes first, so the tmpfs mount cannot spread out of this namespace. The wait
  // for the socket ends after 100 rounds of 0.1 s, about 10 seconds, and the console starts either
  // way. At the end the console is stopped and waited for before the helper gets its signal, so it
  // can still reach the helper while shutting down.
  const std::string script =
      "mount --make-rprivate / && mount -t tmpfs -o mode=0755 tmpfs /run/telvix || exit 1\n"
      "nsenter --net=" +
      nsPath + " " + helper + " run --settings " + d + "/helper.json --lock-file " + d + "/lock.json 2>" + d +
      "/helper.log &\n"
      "HP=$!\n"
      "for i in $(seq 1 100); do [ -S /run/telvix/helper.sock ] && break; sleep 0.1; done\n"
      "nsenter --net=" +
      nsPath + " setpriv --reuid=4242 --regid=4242 --clear-groups env -i " + vars + " " + telvix + " -cli >" + d +
      "/telvix.out 2>&1 &\n"
      "TP=$!\n"
      "while [ ! -e " +
      d +
      "/stop ]; do sleep 0.1; done\n"
      "kill -INT $TP; wait $TP\n"
      "kill -TERM $HP; wait $HP\n";
  std::ofstream(dir_ / "e2e.sh") << script;
  runner_ = std::thread([d] { (void)sh("unshare -m sh " + d + "/e2e.sh", 600s); });
}

// After a failed set-up there is no thread to join. The run folder goes last, and remove() takes
// it only if it is empty.
ConsoleBesideHelper::~ConsoleBesideHelper() {
  std::ofstream(dir_ / "stop") << "";
  if (runner_.joinable()) runner_.join();
  if (madeRunDir_) {
    std::error_code ec;
    std::filesystem::remove("/run/telvix", ec);
  }
}

void ConsoleBesideHelper::vpnUp(bool up) const {
  if (up) {
    std::ofstream(dir_ / "up") << "";
  } else {
    std::error_code ec;
    std::filesystem::remove(dir_ / "up", ec);
  }
}

std::string ConsoleBesideHelper::output() const {
  return base::readFile(dir_ / "telvix.out").value_or("");
}

std::string ConsoleBesideHelper::helperLog() const {
  return base::readFile(dir_ / "helper.log").value_or("");
}

// Searches the whole output each round, so text printed before the call counts too.
bool ConsoleBesideHelper::waitForOutput(const std::string& text, std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace testsupport
