#include "gui/logs/zip_writer.h"

#include <gtest/gtest.h>

#include "update/archive.h"

namespace {

struct Member {
  std::string name, content;
  std::uint64_t sizeHint;
};

std::string writeZip(const std::vector<Member>& members) {
  std::string bytes;
  gui::ZipWriter zip([&bytes](std::string_view b) -> base::Result<void> {
    bytes.append(b);
    return base::ok();
  });
  for (const auto& m : members) {
    EXPECT_TRUE(zip.Begin({.name = m.name, .sizeHint = m.sizeHint, .mtimeUnix = 1700000000, .perm = 0600}));
    // In pieces, as the export writes them.
    for (std::size_t i = 0; i < m.content.size(); i += 7)
      EXPECT_TRUE(zip.Write(std::string_view(m.content).substr(i, 7)));
    EXPECT_TRUE(zip.Finish());
  }
  EXPECT_TRUE(zip.Close());
  return bytes;
}

// Read back with the program's own archive reader (the update's), which
// checks every member's checksum and size against the central directory.
TEST(ZipWriter, EveryMemberReadsBackExactly) {
  const std::vector<Member> members = {
      {"telvix.log", "{\"level\":\"info\"}\n" + std::string(1000, 'x'), 1017},
      {"empty.log", "", 0},
      // Announced as large: eight-byte sizes after the data.
      {"big.log", "only a little in the end\n", 5ull << 30},
      {"caf\xc3\xa9.log", "utf-8 name\n", 11},
  };
  const std::string zip = writeZip(members);
  for (const auto& m : members) {
    auto got = update::extractBinaryFromArchive("logs.zip", zip, m.name);
    ASSERT_TRUE(got) << m.name << ": " << got.error().message();
    EXPECT_EQ(*got, m.content) << m.name;
  }
}

TEST(ZipWriter, AFailingSinkOrAMisuseLeavesNoUsableArchive) {
  int writes = 0;
  gui::ZipWriter failing([&writes](std::string_view) -> base::Result<void> {
    if (++writes > 1) return base::fail("disk full");
    return base::ok();
  });
  ASSERT_TRUE(failing.Begin({.name = "a.log"}));
  EXPECT_FALSE(failing.Write("data"));
  EXPECT_FALSE(failing.Finish());
  EXPECT_FALSE(failing.Close()) << "an archive whose data was lost is never completed";

  gui::ZipWriter zip([](std::string_view) -> base::Result<void> { return base::ok(); });
  EXPECT_FALSE(zip.Write("outside an entry"));
  EXPECT_FALSE(zip.Begin({.name = ""}));
  ASSERT_TRUE(zip.Begin({.name = "a.log"}));
  EXPECT_FALSE(zip.Begin({.name = "b.log"})) << "one entry at a time";
  EXPECT_FALSE(zip.Close()) << "not inside an entry";
}

}  // namespace
