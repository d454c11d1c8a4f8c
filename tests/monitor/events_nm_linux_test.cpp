// NetworkManager's notices through a private message bus that stands in for
// the system bus: a NetworkManager (a stand-in owning its name and sending
// its signal) that starts after the source, and a bus that goes away and
// comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "monitor/events/linux.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// Debian's Python, which has the D-Bus bindings.
constexpr const char* kPython = "/usr/bin/python3";

// Owns NetworkManager's name on the bus, announces an active connection's
// state change, and stays until killed.
constexpr const char* kStandIn = R"(
import dbus, sys, time
bus = dbus.bus.BusConnection(sys.argv[1])
bus.request_name('org.freedesktop.NetworkManager')
msg = dbus.lowlevel.SignalMessage('/org/freedesktop/NetworkManager/ActiveConnection/1',
                                  'org.freedesktop.NetworkManager.Connection.Active', 'StateChanged')
msg.append(dbus.UInt32(4), dbus.UInt32(0))
bus.send_message(msg)
bus.flush()
time.sleep(60)
)";

pid_t spawn(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

class NetworkManagerSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kPython, X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0) {
      GTEST_FAIL() << "needs dbus-daemon and Debian's python3 with python3-dbus (./dev installs them)";
    }
    address_ = "unix:path=" + (dir.path() / "bus").string();
    startBus();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    source_.reset();
    end(standIn_);
    end(bus_);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void startBus() {
    std::filesystem::remove(dir.path() / "bus");
    bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
    for (int i = 0; i < 100 && !std::filesystem::exists(dir.path() / "bus"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "bus"));
  }

  void startNetworkManager() { standIn_ = spawn({kPython, "-c", kStandIn, address_}); }

  // Waits until `n` notices (or a report of lost notices) have come.
  bool waitNotices(int n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return notices_ >= n; });
  }
  bool waitBroken(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !broken_.empty(); });
  }

  base::Result<void> startSource() {
    source_ = monitor::events::NewNetworkManagerSource();
    return source_->Start(
        [this] {
          std::lock_guard lock(mu_);
          ++notices_;
          cv_.notify_all();
        },
        [this](const base::Error& e) {
          std::lock_guard lock(mu_);
          broken_.push_back(e.message());
          cv_.notify_all();
        });
  }

  testsupport::TempDir dir;
  std::string address_;
  pid_t bus_ = -1;
  pid_t standIn_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  int notices_ = 0;
  std::vector<std::string> broken_;
  std::unique_ptr<monitor::events::Source> source_;
};

TEST_F(NetworkManagerSourceTest, ANetworkManagerThatStartsLaterIsHeardAndALostBusIsJoinedAgain) {
  ASSERT_TRUE(startSource()) << "no NetworkManager yet is no failure";
  startNetworkManager();
  // Its name appearing, and its signal.
  EXPECT_TRUE(waitNotices(2));
  end(standIn_);

  end(bus_);
  ASSERT_TRUE(waitBroken()) << "a bus that went away is reported";
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(broken_.size(), 1u);
    EXPECT_EQ(broken_[0], "system bus connection closed; connecting again");
  }
  int before = 0;
  {
    std::lock_guard lock(mu_);
    before = notices_;
  }
  ASSERT_NO_FATAL_FAILURE(startBus());
  // Connected again within the first retries: that itself is a notice,
  // and NetworkManager is heard again.
  EXPECT_TRUE(waitNotices(before + 1));
  startNetworkManager();
  EXPECT_TRUE(waitNotices(before + 3));
  source_->Stop();
  std::lock_guard lock(mu_);
  EXPECT_EQ(broken_.size(), 1u) << "reported once";
}

TEST_F(NetworkManagerSourceTest, NoSystemBusIsAFailedStart) {
  end(bus_);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1);
  EXPECT_FALSE(startSource());
}

}  // namespace
