// File attributes of the connection store under Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include "store_fixture.h"

namespace connstore {
namespace {

using namespace storetest;

DWORD attributesOf(const std::filesystem::path& p) {
  return GetFileAttributesW(p.wstring().c_str());
}

// A read-only store file could never be replaced by a save; opening clears
// that attribute on the file it read and leaves the others alone.
TEST(StoreWinTest, ReadOnlyAttributeIsClearedOnTheFileRead) {
  ScratchDir dir;
  const auto file = dir.path() / "connections.json";
  writeAll(file, "{\"v\":1,\"connections\":[]}\n");
  ASSERT_TRUE(SetFileAttributesW(file.wstring().c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

  auto s = OpenStore(base::utf8FromPath(file), nullptr);
  ASSERT_TRUE(s) << s.error().message();
  const DWORD a = attributesOf(file);
  EXPECT_EQ(a & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_NE(a & FILE_ATTRIBUTE_HIDDEN, 0u);
  ASSERT_TRUE((*s)->Put(unmanaged("Office")));

  ASSERT_TRUE(SetFileAttributesW(file.wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(OpenStore(base::utf8FromPath(file), nullptr));
  EXPECT_EQ(attributesOf(file) & FILE_ATTRIBUTE_READONLY, 0u);
}

}  // namespace
}  // namespace connstore
