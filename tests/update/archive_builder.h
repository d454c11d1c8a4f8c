/*
 * Writes the archive layout field by field and leaves compression and CRCs to zlib, so a test
 * knows where each field lies and can damage it. A list of members goes through makeZip, or
 * through makeTar and gzip, which makeTarGz joins. Members keep the order of the list, and the
 * results are strings that a test may alter or cut before use.
 */
#pragma once

// Builds zip and tar.gz archives in memory for extraction tests.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace updatetest {

struct Member {
  std::string name;
  std::string content;
  bool directory = false;
};

// Low byte first, as zip wants: 0x0314 is written as 14 03. Bits above the low 16 are dropped.
inline void put16(std::string& o, std::uint32_t v) {
  o.push_back(static_cast<char>(v & 0xff));
  o.push_back(static_cast<char>(v >> 8 & 0xff));
}
inline void put32(std::string& o, std::uint32_t v) {
  put16(o, v & 0xffff);
  put16(o, v >> 16);
}

inline std::string deflateRaw(const std::string& in) {
  z_stream zs{};
  // Negative window bits make zlib leave out its own header and trailer, since zip holds bare
  // deflate data.
  deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so the single Z_FINISH call has room for the whole result;
  // total_out then cuts off the spare bytes.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A zip archive; members are deflated unless `stored`.
inline std::string makeZip(const std::vector<Member>& members, bool stored = false) {
  std::string body;
  std::string dir;
  for (const Member& m : members) {
    const std::string name = m.directory ? m.name + "/" : m.name;
    const std::string data = stored || m.directory ? m.content : deflateRaw(m.content);
    const std::uint32_t method = stored || m.directory ? 0 : 8;
    // Taken over the uncompressed content, whichever method is used.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.content.data()), static_cast<uInt>(m.content.size())));
    // Noted before the local header is appended, because the central directory must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(body.size());
    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, 0);
    put16(body, method);
    put32(body, 0);
    put32(body, crc);
    put32(body, static_cast<std::uint32_t>(data.size()));
    put32(body, static_cast<std::uint32_t>(m.content.size()));
    put16(body, static_cast<std::uint32_t>(name.size()));
    put16(body, 0);
    body += name;
    body += data;

    put32(dir, 0x02014b50);
    // The high byte 3 marks a Unix origin, which makes the upper 16 bits of the external
    // attributes below a file mode.
    put16(dir, 3 << 8 | 20);
    put16(dir, 20);
    put16(dir, 0);
    put16(dir, method);
    put32(dir, 0);
    put32(dir, crc);
    put32(dir, static_cast<std::uint32_t>(data.size()));
    put32(dir, static_cast<std::uint32_t>(m.content.size()));
    put16(dir, static_cast<std::uint32_t>(name.size()));
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, m.directory ? 0040755u << 16 : 0100755u << 16);
    put32(dir, offset);
    dir += name;
  }
  std::string out = body + dir;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(dir.size()));
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

// Fields sit at fixed offsets in a 512-byte block. The name must fit in the first 100 bytes, as
// the mode is written from byte 100 on.
inline std::string tarHeader(const std::string& name, std::size_t size, char type) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  auto octal = [&](std::size_t at, std::size_t width, std::uint64_t v) {
    std::string s(width - 1, '0');
    // Fills the digits from the right, so 0755 in width 8 becomes 0000755; the field's last byte
    // is left as it was.
    for (std::size_t i = width - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    h.replace(at, width - 1, s);
  };
  octal(100, 8, 0755);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The checksum is summed with its own field read as eight spaces, so they must be in place
  // before the loop.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  octal(148, 7, sum);
  h[155] = ' ';
  return h;
}

inline std::string gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits selects the gzip header and trailer.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string makeTar(const std::vector<Member>& members) {
  std::string out;
  for (const Member& m : members) {
    if (m.directory) {
      out += tarHeader(m.name + "/", 0, '5');
      continue;
    }
    out += tarHeader(m.name, m.content.size(), '0');
    out += m.content;
    // Pads to a full block: 5 bytes get 507 zeros, while 512 get none thanks to the outer
    // remainder.
    out.append((512 - m.content.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar.
  out.append(1024, '\0');
  return out;
}

inline std::string makeTarGz(const std::vector<Member>& members) {
  return gzip(makeTar(members));
}

}  // namespace updatetest
