#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "update/http.h"
#include "version/version.h"

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

namespace update {
namespace {

std::wstring wide(std::string_view s) {
  const std::u16string u = base::utf16FromUTF8(s);
  return std::wstring(u.begin(), u.end());
}

std::string winhttpError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "host name not resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "operation cancelled";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS certificate verification failed";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "redirect refused (https to http or too many redirects)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid server response";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unsupported protocol scheme";
    default:
      return "WinHTTP error " + std::to_string(code);
  }
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// The request handle, closed once: either by the cancellation callback
// (which makes a blocked WinHTTP call return) or at the end of Get.
class CancelableRequest {
 public:
  explicit CancelableRequest(HINTERNET h) : h_(h) {}
  ~CancelableRequest() { close(); }
  CancelableRequest(const CancelableRequest&) = delete;
  CancelableRequest& operator=(const CancelableRequest&) = delete;
  HINTERNET get() const { return h_; }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      closed_ = true;
      WinHttpCloseHandle(h_);
    }
  }

 private:
  HINTERNET h_;
  std::mutex mu_;
  bool closed_ = false;
};

int remainingMillis(const base::Context& ctx) {
  const auto deadline = ctx.deadline();
  if (!deadline) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 1, 0x7fffffff));
}

class WinHTTPClient final : public HTTPClient {
 public:
  explicit WinHTTPClient(base::Duration timeout) : timeout_(timeout) {}

  base::Result<int> Get(const base::Context& ctx, const Request& req, ResponseSink& sink) override {
    if (auto r = checkURL(req.url); !r) return base::fail(transportError(req.url, r.error()));
    const base::Context rctx = requestContext(ctx, timeout_);
    if (auto e = rctx.err()) return base::fail(transportError(req.url, *e));
    // A failed call reports the context's end when that is why it failed.
    auto failure = [&](const std::string& what, DWORD code) -> std::unexpected<base::Error> {
      if (auto e = rctx.err()) return base::fail(transportError(req.url, *e));
      return base::fail(transportError(req.url, base::Error(what + ": " + winhttpError(code))));
    };

    const std::wstring url = wide(req.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
      return failure("parse URL", GetLastError());
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    const std::wstring agent = wide("Telvix/" + version::FullVersion());
    Handle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.h == nullptr) {
      session.h = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (session.h == nullptr) return failure("open session", GetLastError());
    if (const int ms = remainingMillis(rctx); ms > 0) WinHttpSetTimeouts(session.h, ms, ms, ms, ms);

    Handle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (connection.h == nullptr) return failure("connect", GetLastError());

    HINTERNET raw = WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (raw == nullptr) return failure("open request", GetLastError());
    CancelableRequest request(raw);
    base::Subscription cancel = rctx.onDone([&request] { request.close(); });

    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD maxRedirects = 10;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);

    std::wstring headerText;
    for (const Header& h : req.headers) headerText += wide(h.name + ": " + h.value + "\r\n");
    if (!WinHttpSendRequest(request.get(), headerText.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerText.c_str(),
                            headerText.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return failure("send request", GetLastError());
    }
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return failure("receive response", GetLastError());

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return failure("read status", GetLastError());
    }
    if (!sink.start(static_cast<int>(status))) return static_cast<int>(status);

    std::string buf(64 * 1024, '\0');
    std::uint64_t received = 0;
    for (;;) {
      DWORD n = 0;
      if (!WinHttpReadData(request.get(), buf.data(), static_cast<DWORD>(buf.size()), &n)) {
        return failure("read body", GetLastError());
      }
      if (n == 0) break;
      received += n;
      if (received > req.maxBodyBytes) {
        return base::fail(transportError(
            req.url, base::Error::wrapping("response body exceeds " + std::to_string(req.maxBodyBytes) + " bytes",
                                           ErrBodyTooLarge)));
      }
      if (auto r = sink.write(std::string_view(buf.data(), n)); !r) return base::fail(r.error());
    }
    // A transfer cut short by cancellation must not look complete.
    if (auto e = rctx.err()) return base::fail(transportError(req.url, *e));
    return static_cast<int>(status);
  }

 private:
  base::Duration timeout_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewDefaultHTTPClient(base::Duration overallTimeout) {
  return std::make_shared<WinHTTPClient>(overallTimeout);
}

}  // namespace update
