/*
 * Pulls one program file out of an archive held in memory, either a zip or a gzip-compressed tar,
 * chosen by the archive's name. Both formats follow the same rule: the first member whose base
 * name matches wins, and without a match the first file is taken. The zip path reads the central
 * directory and decompresses only the chosen member, while the tar path walks the stream in order
 * and keeps the first file as a fallback. The destination is written only after extraction has
 * succeeded.
 */
#include "update/archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace update {
namespace {

// Bytes go through unsigned char because a plain char may be signed and would sign-extend: 0x34
// 0x12 gives 0x1234. The caller must have checked that at + 1 lies inside the view.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
// The shift binds tighter than the OR, so the second pair becomes the upper half: bytes 50 4b 03
// 04 give 0x04034b50.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

// Both separators count, so "dist\telvix.exe" and "dist/telvix.exe" both give "telvix.exe".
std::string baseName(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The member names that count as the program.
class NameMatcher {
 public:
  explicit NameMatcher(std::string_view exeBaseName) : exe_(base::asciiLower(base::trimSpace(exeBaseName))) {}
  bool matches(std::string_view memberName) const {
    const std::string b = base::asciiLower(baseName(memberName));
    // The two fixed names let an archive match even when the running program has been renamed.
    return b == exe_ || b == "telvix" || b == "telvix.exe";
  }

 private:
  std::string exe_;
};

// ---- zip ----

constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;

struct ZipMember {
  std::string name;
  std::uint32_t method = 0;
  std::uint32_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
};

base::Error zipInvalid() {
  return base::Error("zip: not a valid zip file");
}

// Lists the files from the central directory, leaving out directories. Each record must fit before
// the directory's end, first its fixed 46 bytes and then its variable parts.
base::Result<std::vector<ZipMember>> readCentralDirectory(std::string_view zip) {
  if (zip.size() < 22) return base::fail(zipInvalid());
  // The end record is the last one whose comment reaches the end of the file.
  std::optional<std::size_t> end;
  // The comment length is a 16-bit field, so the 22-byte end record starts at most 22 + 65535
  // bytes before the end. A file of 100000 bytes is searched from 99978 down to 34443.
  const std::size_t lowest = zip.size() > 22 + 0xffff ? zip.size() - 22 - 0xffff : 0;
  // Comparing before the decrement lets the unsigned index include lowest itself, even when that
  // is 0.
  for (std::size_t at = zip.size() - 22 + 1; at-- > lowest;) {
    if (le32(zip, at) == kEndSig && at + 22 + le16(zip, at + 20) == zip.size()) {
      end = at;
      break;
    }
  }
  if (!end) return base::fail(zipInvalid());
  const std::uint32_t count = le16(zip, *end + 10);
  const std::uint32_t dirSize = le32(zip, *end + 12);
  const std::uint32_t dirOffset = le32(zip, *end + 16);
  // All-ones values are the zip64 mark that the real number is kept in another record.
  if (count == 0xffff || dirSize == 0xffffffffu || dirOffset == 0xffffffffu) {
    return base::fail("zip: zip64 archives are not supported");
  }
  if (le16(zip, *end + 4) != 0 || le16(zip, *end + 6) != 0)
    return base::fail("zip: multi-disk archives are not supported");
  if (count > kMaxArchiveEntries) return base::fail("zip: too many entries");
  // The sum is made in 64 bits so that two large 32-bit fields cannot wrap and pass the test.
  if (static_cast<std::uint64_t>(dirOffset) + dirSize > *end) return base::fail(zipInvalid());

  std::vector<ZipMember> members;
  std::size_t at = dirOffset;
  const std::size_t dirEnd = static_cast<std::size_t>(dirOffset) + dirSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 46 > dirEnd || le32(zip, at) != kCentralSig) return base::fail(zipInvalid());
    ZipMember m;
    m.flags = le16(zip, at + 8);
    m.method = le16(zip, at + 10);
    m.crc = le32(zip, at + 16);
    m.compressed = le32(zip, at + 20);
    m.size = le32(zip, at + 24);
    const std::size_t nameLen = le16(zip, at + 28);
    const std::size_t extraLen = le16(zip, at + 30);
    const std::size_t commentLen = le16(zip, at + 32);
    const std::uint32_t hostOS = le16(zip, at + 4) >> 8;
    const std::uint32_t external = le32(zip, at + 38);
    m.localOffset = le32(zip, at + 42);
    if (at + 46 + nameLen + extraLen + commentLen > dirEnd) return base::fail(zipInvalid());
    m.name.assign(zip.substr(at + 46, nameLen));
    at += 46 + nameLen + extraLen + commentLen;
    // Host 3 is Unix, which keeps the file mode in the upper 16 bits of the attributes: mode
    // 040755 masked with 0170000 leaves 040000, a directory. The other hosts tested use the DOS
    // attribute bit 0x10. This catches directories whose name lacks the trailing slash.
    const bool unixDir = hostOS == 3 && ((external >> 16) & 0170000) == 0040000;
    const bool dosDir = (hostOS == 0 || hostOS == 11) && (external & 0x10) != 0;
    if (base::endsWith(m.name, "/") || unixDir || dosDir) continue;
    members.push_back(std::move(m));
  }
  return members;
}

// Negative window bits tell zlib to expect bare deflate data without a zlib header, which is how
// zip stores it. The output buffer is allocated from the declared size, so the caller must have
// limited it first.
base::Result<std::string> inflateRaw(std::string_view in, std::uint64_t expected) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return base::fail("zip: cannot start decompression");
  std::string out(static_cast<std::size_t>(expected), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  if (rc == Z_BUF_ERROR && zs.avail_out == 0) {
    // Output full but the stream goes on: the member is larger than it says.
    unsigned char probe = 0;
    // A full buffer does not prove surplus data, as zlib may only have the end-of-stream code left
    // to read. One spare byte settles it: if it stays unused and the stream ends, the declared
    // size was exact.
    zs.next_out = &probe;
    zs.avail_out = 1;
    rc = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    if (rc == Z_STREAM_END && zs.avail_out == 1) return out;
    return base::fail("zip: checksum error");
  }
  const uLong produced = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::fail("zip: corrupt deflate data");
  if (produced != expected) return base::fail("zip: checksum error");
  return out;
}

// Unpacks one member and checks it against the size and CRC of the central directory. Encryption,
// methods other than stored (0) and deflate (8), and members over the limit are refused before the
// data is located.
base::Result<std::string> readZipMember(std::string_view zip, const ZipMember& m) {
  if ((m.flags & 1) != 0) return base::fail("zip: encrypted members are not supported");
  if (m.method != 0 && m.method != 8) return base::fail("zip: unsupported compression algorithm");
  if (m.size > kMaxMemberBytes) return base::fail("zip: member too large");
  if (m.localOffset + 30 > zip.size() || le32(zip, m.localOffset) != kLocalSig) return base::fail(zipInvalid());
  // The local header has its own name and extra lengths, and the extra field may differ from the
  // central one, so the data offset is worked out from here. A header at 0 with a 10-byte name and
  // no extra field puts the data at 40.
  const std::uint64_t dataAt = m.localOffset + 30 + le16(zip, m.localOffset + 26) + le16(zip, m.localOffset + 28);
  // The first test keeps the subtraction from wrapping below zero.
  if (dataAt > zip.size() || m.compressed > zip.size() - dataAt) return base::fail(zipInvalid());
  const std::string_view data = zip.substr(dataAt, m.compressed);
  std::string content;
  if (m.method == 0) {
    if (m.compressed != m.size) return base::fail(zipInvalid());
    content.assign(data);
  } else {
    auto inflated = inflateRaw(data, m.size);
    if (!inflated) return inflated;
    content = std::move(*inflated);
  }
  const uLong crc = crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()), content.size());
  if (crc != m.crc) return base::fail("zip: checksum error");
  return content;
}

base::Result<std::string> extractFromZip(std::string_view zip, const NameMatcher& match) {
  auto members = readCentralDirectory(zip);
  if (!members) return base::fail(members.error());
  if (members->empty()) return base::fail("archive contains no files");
  // Starting at the front provides the fallback. README.md followed by bin/telvix yields the
  // second, while README.md followed by notes.txt yields README.md. The pointer refers into the
  // members list, which must not change while it is in use.
  const ZipMember* chosen = &members->front();
  for (const ZipMember& m : *members) {
    if (match.matches(m.name)) {
      chosen = &m;
      break;
    }
  }
  return readZipMember(zip, *chosen);
}

// ---- tar.gz ----

// Decompresses a gzip stream (several concatenated members allowed) on
// demand, refusing to produce more than kMaxUnpackedBytes.
class GzipReader {
 public:
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and verify its trailer. The
  // input is not copied, so it must outlive the reader.
  explicit GzipReader(std::string_view in) : in_(in) {
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
    zs_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.size(), 1u << 30));
  }
  ~GzipReader() {
    if (ok_) inflateEnd(&zs_);
  }
  // A copy would share zlib's internal state and release it twice.
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Fills `buf` with exactly n bytes; fewer bytes at the end of the stream
  // are reported through the returned count.
  base::Result<std::size_t> read(char* buf, std::size_t n) {
    if (!ok_) return base::fail("gzip: cannot start decompression");
    std::size_t got = 0;
    while (got < n && !finished_) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf + got);
      zs_.avail_out = static_cast<uInt>(n - got);
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      got = n - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        // One gzip member has ended. With input left, the reset prepares zlib for the next
        // member's header and the loop goes on filling the same buffer.
        if (zs_.avail_in == 0) {
          finished_ = true;
        } else if (inflateReset(&zs_) != Z_OK) {
          return base::fail("gzip: invalid header");
        }
      } else if (rc == Z_BUF_ERROR && zs_.avail_in == 0) {
        // Input ran out in the middle of a member, so the stream is cut short.
        return base::fail("unexpected EOF");
      } else if (rc != Z_OK) {
        return base::fail(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "invalid data"));
      }
    }
    produced_ += got;
    // The total runs over the reader's whole life, so skipped members count as much as kept ones.
    if (produced_ > kMaxUnpackedBytes) return base::fail("archive unpacks to more than the allowed size");
    return got;
  }

 private:
  std::string_view in_;
  z_stream zs_{};
  bool ok_ = false;
  bool finished_ = false;
  std::uint64_t produced_ = 0;
};

// Reads a numeric tar field, normally octal text ended by a NUL or padded with spaces: "0000644"
// gives 420. A blank field counts as 0, and a set high bit selects the binary form used for large
// values.
base::Result<std::uint64_t> parseTarNumber(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    // Base-256: big-endian, high bit of the first byte is the marker.
    std::uint64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
    // With the marker bit removed, the next bit is the sign.
    if ((v & 0x40) != 0) return base::fail("archive/tar: negative number");
    for (std::size_t i = 1; i < field.size(); ++i) {
      // Tested before the shift, which would otherwise drop the top bits.
      if (v > (UINT64_MAX >> 8)) return base::fail("archive/tar: number too large");
      v = v << 8 | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  // Without a NUL, find returns npos and min turns that into the full field width.
  std::string_view t = field.substr(0, std::min(field.find('\0'), field.size()));
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  std::uint64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '7') return base::fail("archive/tar: invalid number");
    if (v > (UINT64_MAX >> 3)) return base::fail("archive/tar: number too large");
    v = v << 3 | static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// A tar text field may fill its whole width without a NUL, so the field's end also ends the
// string.
std::string cString(std::string_view field) {
  return std::string(field.substr(0, std::min(field.find('\0'), field.size())));
}

// Expects a full 512-byte header. The checksum's own 8 bytes, 148 to 155, count as spaces in the
// sum. Some old tar programs added the bytes as signed values, so either sum is accepted; the two
// differ only when a byte is 0x80 or above.
bool checksumOK(const char* h) {
  auto stored = parseTarNumber(std::string_view(h + 148, 8));
  if (!stored) return false;
  std::int64_t unsignedSum = 0;
  std::int64_t signedSum = 0;
  for (int i = 0; i < 512; ++i) {
    const bool inField = i >= 148 && i < 156;
    unsignedSum += inField ? ' ' : static_cast<unsigned char>(h[i]);
    signedSum += inField ? ' ' : static_cast<signed char>(h[i]);
  }
  return static_cast<std::int64_t>(*stored) == unsignedSum || static_cast<std::int64_t>(*stored) == signedSum;
}

// Reads pax "length key=value\n" records, keeping "path" and "size".
base::Result<void> parsePax(std::string_view data, std::optional<std::string>& path,
                            std::optional<std::uint64_t>& size) {
  while (!data.empty()) {
    const std::size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return base::fail("archive/tar: invalid pax header");
    std::uint64_t len = 0;
    for (const char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return base::fail("archive/tar: invalid pax header");
      len = len * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A length above sp + 1 keeps the subtraction below from wrapping, and the newline confirms
    // that the length really ends a record.
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n')
      return base::fail("archive/tar: invalid pax header");
    // The length covers the whole record, including its own digits, the space and the newline. For
    // "12 path=abc\n", sp is 2, so the 8 characters "path=abc" from index 3 remain.
    const std::string_view rec = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    const std::size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return base::fail("archive/tar: invalid pax header");
    const std::string_view key = rec.substr(0, eq);
    const std::string_view value = rec.substr(eq + 1);
    if (key == "path") path = std::string(value);
    if (key == "size") {
      std::uint64_t v = 0;
      // Nineteen decimal digits fit in 64 bits, so the loop needs no overflow test.
      if (value.empty() || value.size() > 19) return base::fail("archive/tar: invalid pax size");
      for (const char c : value) {
        if (c < '0' || c > '9') return base::fail("archive/tar: invalid pax size");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      size = v;
    }
  }
  return base::ok();
}

// Steps through a tar stream in 512-byte blocks over a GzipReader it does not own. After each
// header the caller must consume that member's content with readContent or skipContent, or the
// next header is read from the wrong place.
class TarReader {
 public:
  explicit TarReader(GzipReader& gz) : gz_(gz) {}

  base::Result<std::string> readContent(std::uint64_t size, std::uint64_t limit) {
    // Tested before the buffer is allocated, so an oversized size field costs no memory.
    if (size > limit) return base::fail("archive member too large");
    std::string out(static_cast<std::size_t>(size), '\0');
    if (auto r = readFull(out.data(), out.size()); !r) return base::fail(r.error());
    if (auto r = skip(padding(size)); !r) return base::fail(r.error());
    return out;
  }

  base::Result<void> skipContent(std::uint64_t size) { return skip(size + padding(size)); }

  // The next header block, or nullopt at the end of the archive.
  base::Result<std::optional<std::string>> nextHeader() {
    std::string h(512, '\0');
    auto n = gz_.read(h.data(), h.size());
    if (!n) return base::fail(n.error());
    // A stream that stops exactly between blocks is a normal end, just like the zero block tested
    // below; part of a block is an error.
    if (*n == 0) return std::optional<std::string>();
    if (*n < h.size()) return base::fail("unexpected EOF");
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) return std::optional<std::string>();
    return std::optional<std::string>(std::move(h));
  }

 private:
  // Bytes up to the next multiple of 512: size 1000 gives 24, and the outer modulo turns the 512
  // of an exact multiple into 0.
  static std::uint64_t padding(std::uint64_t size) { return (512 - size % 512) % 512; }

  base::Result<void> readFull(char* buf, std::size_t n) {
    auto got = gz_.read(buf, n);
    if (!got) return base::fail(got.error());
    if (*got < n) return base::fail("unexpected EOF");
    return base::ok();
  }

  // A gzip stream cannot seek, so skipping means decompressing into a throwaway buffer.
  base::Result<void> skip(std::uint64_t n) {
    char buf[16384];
    while (n > 0) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
      if (auto r = readFull(buf, chunk); !r) return r;
      n -= chunk;
    }
    return base::ok();
  }

  GzipReader& gz_;
};

// Walks the archive once and returns at the first matching name without reading what follows. The
// three optionals carry metadata from special entries to the next real one.
base::Result<std::string> extractFromTarGz(std::string_view tgz, const NameMatcher& match) {
  GzipReader gz(tgz);
  TarReader tar(gz);
  std::optional<std::string> first;
  std::optional<std::string> longName;
  std::optional<std::string> paxPath;
  std::optional<std::uint64_t> paxSize;
  for (std::size_t entries = 0;; ++entries) {
    if (entries >= kMaxArchiveEntries) return base::fail("archive has too many entries");
    auto header = tar.nextHeader();
    if (!header) return base::fail(header.error());
    if (!*header) break;
    const std::string& h = **header;
    if (!checksumOK(h.data())) return base::fail("archive/tar: invalid tar header");
    auto size = parseTarNumber(std::string_view(h).substr(124, 12));
    if (!size) return base::fail(size.error());
    const char type = h[156];

    // Types 'x' (pax) and 'L' (GNU long name) describe the entry that follows, so their values
    // stay pending across the continue. Their content is limited to 1 MiB.
    if (type == 'x' || type == 'L') {
      auto meta = tar.readContent(*size, 1u << 20);
      if (!meta) return base::fail(meta.error());
      if (type == 'L') {
        longName = cString(*meta);
      } else if (auto r = parsePax(*meta, paxPath, paxSize); !r) {
        return base::fail(r.error());
      }
      continue;
    }

    std::string name = cString(std::string_view(h).substr(0, 100));
    // Only the POSIX form, with a NUL after "ustar", has the prefix field; GNU tar writes a space
    // there. The explicit length 6 keeps the NUL in the comparison.
    if (std::string_view(h).substr(257, 6) == std::string_view("ustar\0", 6)) {
      const std::string prefix = cString(std::string_view(h).substr(345, 155));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // Later assignments win: a pax path beats a GNU long name, which beats the header. The size
    // must be replaced before any content is read or skipped. The values are then cleared, even if
    // this entry is skipped, because they apply to one entry only.
    if (longName) name = *longName;
    if (paxPath) name = *paxPath;
    if (paxSize) *size = *paxSize;
    longName.reset();
    paxPath.reset();
    paxSize.reset();

    // Only regular files are members; directories, links and special
    // files carry nothing that could be the program.
    const bool regular = type == '0' || type == '\0' || type == '7';
    if (!regular || base::endsWith(name, "/")) {
      // Links, devices, directories and FIFOs have no data blocks whatever their size field says,
      // and skipping by it would swallow later headers. Other types, such as 'g', are skipped by
      // their size.
      const bool headerOnly = type >= '1' && type <= '6';
      if (auto r = tar.skipContent(headerOnly ? 0 : *size); !r) return base::fail(r.error());
      continue;
    }
    const bool matches = match.matches(name);
    // Once a fallback is held, files that do not match are skipped rather than kept in memory.
    if (!first || matches) {
      auto content = tar.readContent(*size, kMaxMemberBytes);
      if (!content) return base::fail(content.error());
      if (matches) return content;
      first = std::move(*content);
      continue;
    }
    if (auto r = tar.skipContent(*size); !r) return base::fail(r.error());
  }
  if (!first) return base::fail("archive contains no files");
  return std::move(*first);
}

enum class Format { zip, tarGz, unknown };

// Only the ending counts, in any ASCII letter case: "Telvix.TAR.GZ" is tarGz, while a plain ".gz"
// is unknown.
Format formatOf(std::string_view name) {
  const std::string n = base::asciiLower(name);
  if (base::endsWith(n, ".zip")) return Format::zip;
  if (base::endsWith(n, ".tgz") || base::endsWith(n, ".tar.gz")) return Format::tarGz;
  return Format::unknown;
}

}  // namespace

bool isArchiveName(std::string_view name) {
  return formatOf(name) != Format::unknown;
}

base::Result<std::string> extractBinaryFromArchive(std::string_view archiveName, std::string_view archive,
                                                   std::string_view exeBaseName) {
  const NameMatcher match(exeBaseName);
  switch (formatOf(archiveName)) {
    case Format::zip:
      return extractFromZip(archive, match);
    case Format::tarGz:
      return extractFromTarGz(archive, match);
    case Format::unknown:
      break;
  }
  return base::fail("unsupported archive format");
}

// The name is tested before the file is opened and the size before it is loaded, since the whole
// archive is held in memory. The format comes from archiveName, so the file on disk may have
// another name.
base::Result<std::string> readSingleBinary(const std::filesystem::path& archive, std::string_view archiveName,
                                           std::string_view exeBaseName) {
  if (!isArchiveName(archiveName)) return base::fail("unsupported archive format");
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(archive, ec);
  if (ec) return base::fail("open " + base::utf8FromPath(archive) + ": " + ec.message());
  if (size > kMaxArchiveBytes) return base::fail("archive too large");
  auto data = base::readFile(archive);
  if (!data) return base::fail(data.error());
  return extractBinaryFromArchive(archiveName, *data, exeBaseName);
}

base::Result<void> extractSingleBinary(const std::filesystem::path& archive, std::string_view archiveName,
                                       const std::filesystem::path& destination, std::string_view exeBaseName) {
  // Extraction finishes, checks included, before the destination is touched, so a bad archive
  // leaves an existing file as it was.
  auto content = readSingleBinary(archive, archiveName, exeBaseName);
  if (!content) return base::fail(content.error());
  return base::writeFileAtomic(destination, *content);
}

// For an archive stored under its own name, whose ending then decides the format.
base::Result<void> extractSingleBinary(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                       std::string_view exeBaseName) {
  return extractSingleBinary(archive, base::utf8FromPath(archive.filename()), destination, exeBaseName);
}

}  // namespace update
