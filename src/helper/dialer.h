#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace helper {

// One connected byte stream to the helper. read and write may run at the
// same time on different threads; close may be called from any thread at
// any time and makes pending and later reads and writes end at once.
class Conn {
 public:
  virtual ~Conn() = default;
  // Bytes read; 0 means the peer ended the stream (or the connection was
  // closed).
  virtual base::Result<std::size_t> read(char* buf, std::size_t len) = 0;
  virtual base::Result<std::size_t> write(const char* buf, std::size_t len) = 0;
  virtual void close() = 0;
};

// Opens a connection to the helper.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<std::shared_ptr<Conn>> DialContext(const base::Context& ctx) = 0;
};
using ContextDialer = Dialer;

// The account the real helper runs as, in the form CurrentUserPrincipal
// gives: the LocalSystem SID on Windows, user id 0 on Linux.
std::string PrivilegedPrincipal();

#if defined(_WIN32)
// Opens the helper's named pipe. Before a connection is handed out, the
// process serving the pipe must run as ExpectedServer (a SID text; empty
// means LocalSystem, for which an elevated administrator, the helper run
// from an elevated console, serves too); when its token cannot be read,
// the pipe object's owner must be that account (or, for LocalSystem, the
// Administrators group that owns objects SYSTEM creates).
class WindowsPipeDialer final : public Dialer {
 public:
  explicit WindowsPipeDialer(std::string path, std::string expectedServer = {})
      : Path(std::move(path)), ExpectedServer(std::move(expectedServer)) {}
  base::Result<std::shared_ptr<Conn>> DialContext(const base::Context& ctx) override;

  std::string Path;
  std::string ExpectedServer;
};
#else
// Connects to the helper's Unix domain socket. The socket file must be
// owned by ExpectedServer (a numeric user id; empty means root) and the
// peer's credentials must name that user.
class UnixSocketDialer final : public Dialer {
 public:
  explicit UnixSocketDialer(std::string path, std::string expectedServer = {})
      : Path(std::move(path)), ExpectedServer(std::move(expectedServer)) {}
  base::Result<std::shared_ptr<Conn>> DialContext(const base::Context& ctx) override;

  std::string Path;
  std::string ExpectedServer;
};
#endif

// The platform's dialer for `path` (a pipe path on Windows, a socket path
// on Linux) with the given expected server account (empty: the privileged
// one).
std::shared_ptr<Dialer> NewPlatformDialer(std::string path, std::string expectedServer = {});

}  // namespace helper
