#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// What the fake helper does with one request line.
struct HelperReply {
  std::string bytes;  // written as given (a reply line carries its own "\n")
  bool hang = false;  // after writing, keep the connection open until the client closes it
};

struct FakeHelperOptions {
  // Windows: at most this many pipe instances at once (0: unlimited); a
  // client finds the pipe busy while they are all in use.
  unsigned maxInstances = 0;
  // Windows: serve a message-type pipe instead of a byte-type one.
  bool messageMode = false;
};

// A helper that speaks the line protocol on a fresh endpoint of this
// platform: a named pipe with a unique name on Windows, a Unix socket in a
// temporary folder on Linux. Each connection is served on its own thread:
// one request line is read (up to its line feed, or the end of the stream),
// recorded, and answered with what the handler returns.
class FakeHelperServer {
 public:
  using Handler = std::function<HelperReply(const std::string& requestLine)>;

  explicit FakeHelperServer(Handler handler, FakeHelperOptions opts = {});
  ~FakeHelperServer();
  FakeHelperServer(const FakeHelperServer&) = delete;
  FakeHelperServer& operator=(const FakeHelperServer&) = delete;

  // The pipe path or socket path to dial.
  const std::string& endpoint() const;
  // Request lines received so far, without their line feed.
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  int connections() const;

  // A reply line: "{...}\n".
  static HelperReply line(const std::string& json) { return HelperReply{json + "\n"}; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
