/*
 * Checks how one program file is taken out of a release archive: which member is chosen, which
 * archives are refused and how the result reaches the disk. The first two tests pass archives
 * built in memory to extractBinaryFromArchive; the last goes through files with
 * extractSingleBinary. Several damaged archives are good ones with bytes changed at fixed offsets,
 * so they depend on the layout the builder writes.
 */
#include "update/archive.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive_builder.h"
#include "base/fs.h"
#include "support/temp_dir.h"

namespace update {
namespace {

using namespace updatetest;

// Incompressible, so that cutting the archive cuts the member.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  // A fixed nonzero seed gives the same bytes in each run; from zero, the shifts and xors would
  // yield nothing but zeros.
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// 70005 bytes with a marker at both ends, so a copy cut at either end does not compare equal.
const std::string kExe = "MZ" + noise(70000) + "end";

TEST(Extract, MemberChoice) {
  // The wanted name is compared without case or outer spaces, against the last part of the
  // member's path. A member named telvix or telvix.exe matches too, and failing both the first
  // file is taken. In the row of concatenated gzip members, substr(0, 1024) keeps the header and
  // padded content of "a" but drops the end blocks, so the tar runs on into the second gzip
  // member.
  const struct {
    const char* label;
    const char* archiveName;
    std::string archive;
    const char* exeBase;
    std::string want;
  } cases[] = {
      {"zip: program after readme", "r.zip", makeZip({{"README.md", "read me"}, {"dist/Telvix-Beta.EXE", kExe}}),
       " telvix-beta.exe ", kExe},
      {"zip: telvix.exe by fixed name", "r.ZIP", makeZip({{"a.txt", "a"}, {"bin\\TELVIX.exe", kExe}}), "other.exe",
       kExe},
      {"zip: only readme stages readme", "r.zip", makeZip({{"README", "read me"}}), "telvix.exe", "read me"},
      {"zip: directories ignored", "r.zip", makeZip({{"bin", "", true}, {"bin/x", "x"}}, true), "telvix.exe", "x"},
      {"zip: stored members", "r.zip", makeZip({{"n", "1"}, {"telvix", kExe}}, true), "t", kExe},
      {"tar.gz: first member is the program", "r.tar.gz", makeTarGz({{"telvix.exe", kExe}, {"telvix", "second"}}),
       "telvix.exe", kExe},
      {"tgz: later match", "r.tgz", makeTarGz({{"dir", "", true}, {"doc/README", "doc"}, {"x/telvix", kExe}}),
       "telvix.exe", kExe},
      {"tgz: no match takes first", "r.tgz", makeTarGz({{"doc/README", "doc"}, {"b", "b"}}), "telvix.exe", "doc"},
      {"tar.gz: concatenated gzip members", "r.tar.gz",
       gzip(makeTar({{"a", "a"}}).substr(0, 1024)) + gzip(makeTar({{"telvix", kExe}})), "telvix", kExe},
  };
  for (const auto& c : cases) {
    auto got = extractBinaryFromArchive(c.archiveName, c.archive, c.exeBase);
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    // Compared inside EXPECT_TRUE, so a failure does not print 70005 bytes.
    EXPECT_TRUE(*got == c.want) << c.label;
  }
}

TEST(Extract, Refusals) {
  std::string badCrc = makeZip({{"telvix.exe", kExe}});
  // The local header has 30 bytes and the name telvix.exe 10, so index 40 is the first data byte.
  badCrc[40] ^= 0x01;  // inside the deflated data
  std::string truncatedTar = makeTar({{"telvix", kExe}});
  // Leaves the 512-byte header and 2488 of the 70005 content bytes.
  truncatedTar.resize(3000);
  std::string oversized = makeZip({{"telvix.exe", "small"}}, true);
  // Declare a gigantic uncompressed size in the central directory.
  const std::size_t dir = oversized.find(std::string("\x50\x4b\x01\x02", 4));
  // Offset 24 of a central record is the uncompressed size. Low byte first, the new value is
  // 0x7fffffff, while the local header keeps the true 5.
  oversized.replace(dir + 24, 4, std::string("\xff\xff\xff\x7f", 4));
  std::string manyZipEntries = makeZip({{"a", "a"}});
  const std::size_t end = manyZipEntries.find(std::string("\x50\x4b\x05\x06", 4));
  // Offset 10 of the end record is the total count, here 0x4e20 with the low byte first; the
  // per-disk count at offset 8 stays 1.
  manyZipEntries.replace(end + 10, 2, std::string("\x20\x4e", 2));  // 20000 entries

  const struct {
    const char* label;
    const char* name;
    std::string archive;
    const char* want;
  } cases[] = {
      {"empty zip", "a.zip", makeZip({}), "archive contains no files"},
      {"zip of directories", "a.zip", makeZip({{"d", "", true}}), "archive contains no files"},
      {"empty tar", "a.tgz", makeTarGz({}), "archive contains no files"},
      {"not a zip", "a.zip", "hello", "zip: not a valid zip file"},
      {"bad crc", "a.zip", badCrc, nullptr},
      {"truncated tar", "a.tar.gz", gzip(truncatedTar), "unexpected EOF"},
      {"truncated gzip", "a.tgz", makeTarGz({{"telvix", kExe}}).substr(0, 30000), "unexpected EOF"},
      {"not gzip", "a.tgz", "plain", nullptr},
      {"member too large", "a.zip", oversized, "zip: member too large"},
      {"too many entries", "a.zip", manyZipEntries, "zip: too many entries"},
      {"unknown format", "a.rar", "x", "unsupported archive format"},
      {"plain tar is not accepted", "a.tar", makeTar({{"telvix", "x"}}), "unsupported archive format"},
  };
  for (const auto& c : cases) {
    auto got = extractBinaryFromArchive(c.name, c.archive, "telvix.exe");
    ASSERT_FALSE(got) << c.label;
    // Rows without a text require just a refusal, whatever its message.
    if (c.want != nullptr) {
      EXPECT_EQ(got.error().message(), c.want) << c.label;
    }
  }
}

TEST(Extract, WritesDestinationAtomically) {
  testsupport::TempDir tmp;
  const auto& dir = tmp.path();
  const auto archive = dir / "download.bin";
  const auto dest = dir / "telvix.exe.new";
  ASSERT_TRUE(base::writeFileAtomic(dest, "earlier staged"));

  // A broken archive leaves the earlier staged file as it was.
  ASSERT_TRUE(base::writeFileAtomic(archive, makeZip({})));
  auto r = extractSingleBinary(archive, "release.zip", dest, "telvix.exe");
  ASSERT_FALSE(r);
  EXPECT_EQ(*base::readFile(dest), "earlier staged");

  ASSERT_TRUE(base::writeFileAtomic(archive, makeZip({{"telvix.exe", kExe}})));
  r = extractSingleBinary(archive, "release.zip", dest, "telvix.exe");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*base::readFile(dest) == kExe);
  // The format comes from the name given, not from the file's own name.
  r = extractSingleBinary(archive, dest, "telvix.exe");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported archive format");

  std::size_t files = 0;
  // The two expected files are download.bin and telvix.exe.new, so the refused calls must clean up
  // as well as the successful one.
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);  // no temporary file left behind
}

}  // namespace
}  // namespace update
