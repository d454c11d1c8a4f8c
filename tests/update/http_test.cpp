/*
 * Drives the default HTTP client over real sockets against the loopback server. A test routes its
 * replies, fetches one through the fixture or directly, and then looks at the returned status, the
 * body gathered in the sink, or the error. An unusual status such as 204 is still a value, while a
 * broken transfer or a refused address yields an error.
 */
#include "update/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "loopback_server.h"

namespace update {
namespace {

using namespace updatetest;
using ::testing::HasSubstr;

class HTTP : public ::testing::Test {
 protected:
  // The sink is emptied first because it is shared by all fetches of a test. The default limit of
  // 1u << 20 is 1048576 bytes, well above the 300000-byte body used below.
  base::Result<int> get(const std::string& url, std::uint64_t limit = 1u << 20) {
    Request req;
    req.url = url;
    req.maxBodyBytes = limit;
    req.headers = {{"X-Probe", "1"}};
    sink.body.clear();
    return client->Get(base::Context::background().withTimeout(std::chrono::seconds(20)), req, sink);
  }
  LoopbackServer server;
  std::shared_ptr<HTTPClient> client = NewDefaultHTTPClient(std::chrono::seconds(20));
  StringSink sink;
};

TEST_F(HTTP, BodyHeadersAndStatus) {
  server.route("/a", Reply{200, std::string(300000, 'b')});
  auto status = get(server.url("/a"));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(sink.body, std::string(300000, 'b'));
  // The server lower-cases header names when it records them, so X-Probe is looked up as x-probe.
  EXPECT_EQ(server.requests().at(0).headers.at("x-probe"), "1");
  EXPECT_THAT(server.requests().at(0).headers.at("user-agent"), HasSubstr("Telvix/"));

  server.route("/empty", Reply{204, ""});
  status = get(server.url("/empty"));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 204);
}

TEST_F(HTTP, RedirectIsFollowed) {
  server.route("/old", Reply{302, "moved", {{"Location", server.url("/new")}}});
  server.route("/new", Reply{200, "here"});
  auto status = get(server.url("/old"));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 200);
  // The body of the 302 answer, "moved", must not reach the sink.
  EXPECT_EQ(sink.body, "here");
}

TEST_F(HTTP, BodyLimit) {
  // 5000 bytes exceed the limit of 4096, so the fetch fails although the status is 200.
  server.route("/big", Reply{200, std::string(5000, 'x')});
  auto status = get(server.url("/big"), 4096);
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::is(status.error(), ErrBodyTooLarge)) << status.error().message();
}

TEST_F(HTTP, BodyCutShortIsAnError) {
  // The server announces 1000 bytes, sends 10 and closes the connection.
  server.route("/cut", Reply{200, std::string(1000, 'c'), {}, {}, 10});
  Request req;
  req.url = server.url("/cut");
  const base::Context ctx = base::Context::background().withCancel();
  // If the request arrives only after the 300 ms, the drop flag is already set and the answer
  // still ends after 10 bytes.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.dropStalled();
  });
  auto status = client->Get(ctx, req, sink);
  // Joined before the check, since destroying a thread that is still joinable terminates the
  // program.
  closer.join();
  EXPECT_FALSE(status) << "body of " << sink.body.size() << " bytes accepted";
}

TEST_F(HTTP, RefusedAddresses) {
  // One foreign scheme, one file address, one without a host and one with a raw space. The message
  // has to quote the address that was refused.
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "http:///nohost", "http://127.0.0.1/a b"}) {
    auto status = get(url);
    ASSERT_FALSE(status) << url;
    EXPECT_THAT(status.error().message(), HasSubstr(url));
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace update
