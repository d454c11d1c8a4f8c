// File-system behaviour of the connection store that needs POSIX: modes,
// links, special files, and a writer killed in the middle of a save.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "store_fixture.h"

namespace connstore {
namespace {

using namespace storetest;

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(StoreLinuxTest, FolderAndFileAreOwnerOnly) {
  ScratchDir dir;
  const auto file = dir.path() / "a" / "b" / "connections.json";
  auto s = OpenStore(file.string(), nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u);
  ASSERT_TRUE((*s)->Put(unmanaged("Office")));
  EXPECT_EQ(modeOf(file), 0600u);

  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(OpenStore(file.string(), nullptr));
  EXPECT_EQ(modeOf(file), 0600u);
}

// The file read is the one restricted: a link put in its place after the
// read is never followed to change another file's mode.
TEST(StoreLinuxTest, PermissionsAreSetOnTheFileThatWasRead) {
  ScratchDir dir;
  const auto file = dir.path() / "connections.json";
  const auto moved = dir.path() / "moved.json";
  const auto victim = dir.path() / "victim";
  writeAll(file, "{\"v\":1,\"connections\":[]}\n");
  writeAll(victim, "not ours");
  ::chmod(file.c_str(), 0644);
  ::chmod(victim.c_str(), 0644);
  auto fs = std::make_shared<FaultFs>();
  fs->afterRead = [&] {
    std::filesystem::rename(file, moved);
    std::filesystem::create_symlink(victim, file);
  };
  ASSERT_TRUE(OpenStore(file.string(), nullptr, fs));
  EXPECT_EQ(modeOf(victim), 0644u);
  EXPECT_EQ(modeOf(moved), 0600u);
}

TEST(StoreLinuxTest, LinksAndSpecialFilesAreRefused) {
  ScratchDir dir;
  const auto real = dir.path() / "real.json";
  writeAll(real, "{\"v\":1,\"connections\":[]}\n");
  const auto link = dir.path() / "connections.json";
  std::filesystem::create_symlink(real, link);
  auto viaLink = OpenStore(link.string(), nullptr);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().message(), "connection store must be a regular file");

  const auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto viaFifo = OpenStore(fifo.string(), nullptr);
  ASSERT_FALSE(viaFifo);
  EXPECT_EQ(viaFifo.error().message(), "connection store must be a regular file");

  auto dev = OpenStore("/dev/null", nullptr);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "connection store must be a regular file");
}

TEST(StoreLinuxTest, UnusableFolderIsReported) {
  ScratchDir dir;
  writeAll(dir.path() / "file", "x");
  auto s = OpenStore((dir.path() / "file" / "connections.json").string(), nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("create connection store directory: ")) << s.error().message();
}

TEST(StoreLinuxTest, DefaultLocationFollowsXdgConfigHome) {
  ScratchDir dir;
  const std::string old = base::getEnv("XDG_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto s = OpenStore("", nullptr);
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  auto relative = OpenStore("", nullptr);
  if (old.empty()) {
    ::unsetenv("XDG_CONFIG_HOME");
  } else {
    ::setenv("XDG_CONFIG_HOME", old.c_str(), 1);
  }
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Put(unmanaged("Office")));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "Telvix" / "connections.json"));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "find user config directory: path in $XDG_CONFIG_HOME is relative");
}

// A writer killed at a known point of a save, where the random kills below
// may or may not land: halfway through writing the temporary file, before
// its sync, before the rename. The file holds the last complete save, the
// killed save's temporary file is there (the kill did land mid-save), and
// the next save removes it.
TEST(StoreLinuxTest, WriterKilledAtEachStepOfASave) {
  const struct {
    const char* name;
    FaultFs::Step step;
  } cases[] = {{"writing", FaultFs::Step::Write},
               {"before sync", FaultFs::Step::Sync},
               {"before rename", FaultFs::Step::Rename}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto file = dir.path() / "connections.json";
    std::vector<vpnconn::Connection> initial;
    for (int i = 0; i < 20; ++i) initial.push_back(unmanaged("conn " + std::to_string(i), "gen-0"));
    const std::string before = encodeStoreFile(initial).value();
    writeAll(file, before);

    int stopped[2];
    ASSERT_EQ(::pipe(stopped), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(stopped[0]);
      auto fs = std::make_shared<FaultFs>();
      fs->reached = [&](FaultFs::Step at) {
        if (at != c.step) return;
        (void)!::write(stopped[1], "s", 1);
        for (;;) ::pause();
      };
      auto s = OpenStore(file.string(), nullptr, fs);
      if (!s) ::_exit(2);
      vpnconn::Connection changed = (*s)->List().front();
      changed.Username = "gen-1";
      (void)(*s)->Put(changed);
      ::_exit(3);  // the save went through: the step was never reached
    }
    ::close(stopped[1]);
    char byte = 0;
    const bool reached = ::read(stopped[0], &byte, 1) == 1;
    ::close(stopped[0]);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(reached) << "the save never reached the step; the writer ended with status " << status;

    EXPECT_EQ(readAll(file), before) << "not the last complete save";
    EXPECT_FALSE(strayFiles(dir.path()).empty()) << "no temporary file: the kill did not land mid-save";
    auto s = OpenStore(file.string(), nullptr).value();
    ASSERT_TRUE(s->Put(unmanaged("after the crash")));
    EXPECT_TRUE(strayFiles(dir.path()).empty());
    EXPECT_EQ(s->List().size(), initial.size() + 1);
  }
}

// A child process saves in a loop and is killed at random moments. Each
// time, the file holds one complete save (never a torn or partial one) and
// never goes back to older content; the temporary files that killed saves
// leave behind are gone after the next successful save.
TEST(StoreLinuxTest, WriterKilledMidSaveLeavesOldOrNewContent) {
  ScratchDir dir;
  const auto file = dir.path() / "connections.json";
  constexpr int kRecords = 60;
  {
    std::vector<vpnconn::Connection> initial;
    for (int i = 0; i < kRecords; ++i) initial.push_back(unmanaged("conn " + std::to_string(i), "gen-0"));
    writeAll(file, encodeStoreFile(initial).value());
  }
  // The highest save number found in the file.
  auto generationOf = [](const std::vector<vpnconn::Connection>& conns) {
    long best = -1;
    for (const auto& c : conns) best = std::max(best, std::stol(c.Username.substr(4)));
    return best;
  };

  long lastSeen = 0;
  int killedMidSave = 0;
  // A busy machine may kill every writer of the first rounds before its
  // first save is through; go on until one is, within a longer bound.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(5);
  const auto lastChance = start + std::chrono::seconds(60);
  int rounds = 0;
  while ((rounds < 40 && std::chrono::steady_clock::now() < deadline) ||
         (lastSeen == 0 && std::chrono::steady_clock::now() < lastChance)) {
    ++rounds;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto s = OpenStore(file.string(), nullptr);
      if (!s) ::_exit(2);
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      auto conns = (*s)->List();
      long gen = 0;
      for (const auto& c : conns) gen = std::max(gen, std::stol(c.Username.substr(4)));
      for (std::size_t i = 0;; ++i) {
        vpnconn::Connection c = conns[i % conns.size()];
        c.Username = "gen-" + std::to_string(++gen);
        if (!(*s)->Put(c)) ::_exit(3);
      }
    }
    // Killed at a random moment once it has loaded the store and started
    // saving; a save takes a few milliseconds, mostly in the sync.
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::uint32_t r = 0;
    (void)base::secureRandom(&r, sizeof r);
    std::this_thread::sleep_for(std::chrono::microseconds(r % 80000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << status;

    const std::string content = readAll(file);
    auto conns = decodeStoreFile(content);
    ASSERT_TRUE(conns) << "round " << rounds << ": " << conns.error().message();
    ASSERT_EQ(conns->size(), static_cast<std::size_t>(kRecords));
    ASSERT_EQ(encodeStoreFile(*conns).value(), content) << "round " << rounds << ": not one complete save";
    const long gen = generationOf(*conns);
    ASSERT_GE(gen, lastSeen) << "round " << rounds << ": older content came back";
    lastSeen = gen;
    if (!strayFiles(dir.path()).empty()) ++killedMidSave;
  }
  EXPECT_GT(lastSeen, 0) << "no save completed in " << rounds << " rounds";
  RecordProperty("rounds", rounds);
  RecordProperty("killedMidSave", killedMidSave);

  auto s = OpenStore(file.string(), nullptr).value();
  ASSERT_TRUE(s->Put(unmanaged("after the crash")));
  EXPECT_TRUE(strayFiles(dir.path()).empty());
}

}  // namespace
}  // namespace connstore
