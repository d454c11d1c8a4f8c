/*
 * Builds the systemd unit text for the helper and copies a file into place without exposing a
 * half-written target. The unit comes back as a string for the caller to write, and both paths are
 * checked first because they are pasted in unquoted. The copy goes to a temporary file that takes
 * the target's name only at the final commit, so an earlier error returns with the target not
 * replaced.
 */
#include "helperd/install.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/fs.h"

namespace helperd {

namespace {

// A path systemd takes word for word: absolute, nothing it would split at,
// unquote or expand (specifiers, variables).
base::Result<void> plainPath(std::string_view what, const std::string& path) {
  if (path.empty() || path.front() != '/') return base::fail(std::string(what) + " must be absolute");
  for (const char c : path) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, fall
    // below 0x20 and get a valid non-ASCII path refused.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '\\' || c == '%' || c == '$' ||
        c == ';' || static_cast<unsigned char>(c) < 0x20) {
      return base::fail(std::string(what) + " contains characters a service unit cannot hold: " + path);
    }
  }
  return base::ok();
}

}  // namespace

base::Result<void> CopyFileAtomic(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return base::fail("open " + base::utf8FromPath(from) + ": cannot open file");
  auto fs = base::NewPlatformFileSystem();
  auto out = base::AtomicFile::create(*fs, to, {.mode = mode});
  if (!out) return base::fail(out.error());
  std::vector<char> buf(1 << 20);
  // The last block normally hits the end of the file and sets the stream's fail state, yet
  // gcount() still reports its bytes, so they are written before the loop ends. A 2.5 MiB file
  // takes reads of 1, 1 and 0.5 MiB; an empty one breaks out at once and commits an empty copy.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (auto r = out->write(std::string_view(buf.data(), n)); !r) return r;
  }
  // Reaching the end sets failbit too, so only badbit tells a real read error from a finished
  // copy.
  if (in.bad()) return base::fail("read " + base::utf8FromPath(from) + ": read error");
  return out->commit();
}

base::Result<std::string> UnitFileText(const std::string& helperPath, const std::string& socketPath) {
  if (auto r = plainPath("helper path", helperPath); !r) return base::fail(r.error());
  if (auto r = plainPath("socket path", socketPath); !r) return base::fail(r.error());
  // Besides its state folder the service writes only the socket's folder
  // and wireguard-go's control sockets (when the kernel has no WireGuard);
  // they are kept across restarts, because the tunnels outlive the
  // service.
  const std::string socketDir = std::filesystem::path(socketPath).parent_path().string();
  std::string runtime = "RuntimeDirectory=wireguard";
  std::string readWrite;
  // Below /run systemd makes the folder itself and wants its name relative to /run:
  // /run/telvix/x.sock gives "RuntimeDirectory=wireguard telvix". Elsewhere, and for a socket
  // directly in /run, the folder has to be opened for writing by ReadWritePaths, since
  // ProtectSystem=strict makes the rest read-only.
  if (socketDir.starts_with("/run/") && socketDir.size() > 5) {
    runtime += " " + socketDir.substr(5);
  } else {
    readWrite = "ReadWritePaths=" + socketDir + "\n";
  }
  runtime += "\nRuntimeDirectoryMode=0755\nRuntimeDirectoryPreserve=yes\n" + readWrite;
  // DefaultDependencies=no lets the unit start before the basic system is up, but also drops the
  // implied stop at shutdown, so Conflicts and Before name shutdown.target explicitly.
  return "[Unit]\n"
         "Description=Telvix helper service (network lock)\n"
         "DefaultDependencies=no\n"
         "After=local-fs.target\n"
         "Wants=network-pre.target\n"
         "Before=network-pre.target shutdown.target\n"
         "Conflicts=shutdown.target\n"
         "\n"
         "[Service]\n"
         "# Ready once a saved lock is back in force: the network comes up\n"
         "# behind it.\n"
         "Type=notify\n"
         "ExecStart=" +
         helperPath +
         " run\n"
         "Restart=on-failure\n"
         "RestartSec=1\n"
         "# The tunnels the service runs (openvpn, wireguard-go) are processes of\n"
         "# their own that a restarted service takes over again: a restart or a\n"
         "# stop of the service does not take the VPN down. Uninstalling stops\n"
         "# them.\n"
         "KillMode=process\n"
         "# The lock record, tunnels and machine certificates.\n"
         "StateDirectory=telvix\n"
         "StateDirectoryMode=0700\n" +
         runtime +
         "ProtectSystem=strict\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "ProtectControlGroups=yes\n"
         "NoNewPrivileges=yes\n"
         "LockPersonality=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n"
         "# nftables, routes, tunnel devices and their sockets; nothing else.\n"
         "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace helperd
