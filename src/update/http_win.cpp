/*
 * Performs an HTTP GET through WinHTTP's asynchronous interface while looking like a blocking call
 * to its user. Get opens session, connection and request, then sends, receives and reads the body
 * as a series of steps, one at a time. A step issues one call and sleeps until onStatus, run by
 * WinHTTP, records a completion in the shared AsyncState, or until the context ends. That state is
 * reference counted because WinHTTP may still use it after Get has returned. Body chunks go to the
 * sink as they arrive, under a size limit and a final length check.
 */
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "base/win.h"
#include "update/http.h"
#include "version/version.h"

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
// Supplies the constant where the SDK headers lack it. Whether the running system accepts the
// value shows only when Get calls WinHttpOpen, which is why a second attempt follows there.
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

namespace update {
namespace {

// Codes without a text of their own keep their number, so the internal error that step substitutes
// for a missing code still reads as "WinHTTP error" plus that number.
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

// Closes its handle at the end of the scope. Copies are disabled because two owners would close
// the same handle twice.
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

// What the WinHTTP callback reports for one request. Requests run in
// asynchronous mode so that closing the request handle ends a pending
// operation at once; each step is issued from the calling thread, which then
// waits for its completion or for the context to end.
struct AsyncState {
  // Guards the plain fields down to ctxDone, which the callback, the waiting thread and the
  // context's notification share. The reference count is atomic instead, since it is also changed
  // without the lock.
  std::mutex mu;
  std::condition_variable cv;
  // A counter rather than a flag: step compares it with the value from before the call, so a
  // completion that arrives before the wait begins is still noticed.
  std::uint64_t completions = 0;
  bool failed = false;
  DWORD error = 0;
  // Byte count of the latest data-available or read-complete notification. The next one overwrites
  // it, so it must be fetched between two steps.
  DWORD bytes = 0;
  // Never reset: once the context has ended, later steps refuse to issue anything.
  bool ctxDone = false;
  // One reference for the owner and, once the callback is installed, one
  // for the handle, dropped by the last callback (HANDLE_CLOSING). A pending
  // operation may finish long after its owner gave up on it.
  std::atomic<int> refs{1};
  // Lives here and not in Get because an abandoned read may still write into it after Get has
  // returned. Its size, 65536 bytes, also caps a single read.
  std::string buffer = std::string(64 * 1024, '\0');
};

// fetch_sub returns the value before the subtraction, so whoever sees 1 held the last reference.
// With owner and handle both counted, the count goes from 2 to 1 to 0 and only the second caller
// deletes.
void release(AsyncState* s) {
  if (s->refs.fetch_sub(1) == 1) delete s;
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* s = reinterpret_cast<AsyncState*>(context);
  // The context value is zero until Get sets it, so notifications from before that moment are
  // dropped here.
  if (s == nullptr) return;
  // Handled before the lock is taken: release may delete the state together with its mutex, and a
  // lock guard would then unlock freed memory.
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    release(s);
    return;
  }
  std::lock_guard<std::mutex> lock(s->mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      ++s->completions;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      s->bytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
      ++s->completions;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      // For a finished read the count arrives in the length argument, while info points to the
      // data buffer. The data-available case above gets its count through info instead.
      s->bytes = length;
      ++s->completions;
      break;
    // An error counts as a completion too, otherwise the waiting step would sleep until the
    // context ends. The failed flag tells the two outcomes apart.
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      s->failed = true;
      s->error = info != nullptr ? static_cast<DWORD>(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError) : 0;
      ++s->completions;
      break;
    // Other notifications, such as handle creation, do not finish a step, so nobody is woken.
    default:
      return;
  }
  s->cv.notify_all();
}

// Owns the request handle and shares its callback state with WinHTTP;
// closing does not wait for a pending operation to wind down.
class AsyncRequest {
 public:
  AsyncRequest() : state_(new AsyncState) {}
  // If the callback was never installed, release drops the only reference and frees the state
  // here. Otherwise the state lives until both this release and the closing notification have
  // happened, in whichever order.
  ~AsyncRequest() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    release(state_);
  }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  // Takes over ownership: the destructor closes the handle, so the caller must not.
  void attach(HINTERNET h) { h_ = h; }
  // Called once the status callback is installed on the handle.
  void callbackInstalled() { state_->refs.fetch_add(1); }
  HINTERNET get() const { return h_; }
  AsyncState& state() { return *state_; }

  // Wakes a waiting step when the context ends.
  void contextDone() {
    // Setting the flag under the mutex keeps the wake-up from falling between a step's check of
    // its condition and its going to sleep.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->ctxDone = true;
    state_->cv.notify_all();
  }

  // Issues one asynchronous call and waits for its completion. Returns the
  // WinHTTP error code, or 0 on success; ERROR_WINHTTP_OPERATION_CANCELLED
  // when the context ended first.
  template <class F>
  DWORD step(F&& issue) {
    std::uint64_t before = 0;
    {
      // The snapshot must be taken before the call is issued, because the callback can run before
      // issue() returns. A failure left from an earlier step is cleared at the same time.
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->ctxDone) return ERROR_WINHTTP_OPERATION_CANCELLED;
      before = state_->completions;
      state_->failed = false;
    }
    // When the call fails at once, no completion is awaited. The error code belongs to this thread
    // and is read before another call can replace it.
    if (!issue()) return GetLastError();
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->completions != before || state_->ctxDone; });
    // If completion and context end coincide, the completion wins. After a cancelled return the
    // operation may still be pending, so the caller has to give up the request rather than issue
    // another step.
    if (state_->completions == before) return ERROR_WINHTTP_OPERATION_CANCELLED;
    return state_->failed ? (state_->error != 0 ? state_->error : ERROR_WINHTTP_INTERNAL_ERROR) : 0;
  }

 private:
  HINTERNET h_ = nullptr;
  AsyncState* state_;
};

// Returns 0 when there is no deadline, which Get takes as a reason to leave the timeouts alone.
// With a deadline the result is at least 1, because WinHTTP reads a timeout of 0 as unlimited:
// 1500 ms left gives 1500, while 0.4 ms left or a deadline 20 ms past gives 1. The upper bound
// keeps the cast to int in range.
int remainingMillis(const base::Context& ctx) {
  const auto deadline = ctx.deadline();
  if (!deadline) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 1, 0x7fffffff));
}

// Keeps nothing but the timeout between calls. Each Get opens a session of its own, so no
// connection is reused.
class WinHTTPClient final : public HTTPClient {
 public:
  explicit WinHTTPClient(base::Duration timeout) : timeout_(timeout) {}

  // Returns the HTTP status whatever its value, so a 404 is a result and not an error. Failures
  // are reserved for the URL, the transfer, the size limit, the context and the sink.
  base::Result<int> Get(const base::Context& ctx, const Request& req, ResponseSink& sink) override {
    if (auto r = checkURL(req.url); !r) return base::fail(transportError(req.url, r.error()));
    const base::Context rctx = requestContext(ctx, timeout_);
    if (auto e = rctx.err()) return base::fail(transportError(req.url, *e));
    // A failed call reports the context's end when that is why it failed.
    auto failure = [&](const std::string& what, DWORD code) -> std::unexpected<base::Error> {
      if (auto e = rctx.err()) return base::fail(transportError(req.url, *e));
      return base::fail(transportError(req.url, base::Error(what + ": " + winhttpError(code))));
    };

    const std::wstring url = base::win::wide(req.url);
    // A length of -1 with a null pointer asks WinHttpCrackUrl to point into url instead of
    // copying. Those parts are not null-terminated, hence the copies made with explicit lengths
    // below.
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
    // The extra info holds the query with its question mark: "/a" and "?x=1" are joined to
    // "/a?x=1".
    if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    const std::wstring agent = base::win::wide("Telvix/" + version::FullVersion());
    Handle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    // Windows versions before 8.1 reject the automatic proxy type, so the session is opened again
    // with the default proxy settings.
    if (session.h == nullptr) {
      session.h = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (session.h == nullptr) return failure("open session", GetLastError());
    // Resolving, connecting, sending and receiving each get the whole remaining time, so together
    // they could exceed it. The bound on the total comes from the context. Setting them on the
    // session lets the handles opened below inherit them.
    if (const int ms = remainingMillis(rctx); ms > 0) WinHttpSetTimeouts(session.h, ms, ms, ms, ms);

    Handle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (connection.h == nullptr) return failure("connect", GetLastError());

    // Declared after session and connection so that it is destroyed before them and the request
    // handle is closed first.
    AsyncRequest request;
    HINTERNET raw = WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (raw == nullptr) return failure("open request", GetLastError());
    request.attach(raw);
    AsyncState& st = request.state();
    if (WinHttpSetStatusCallback(raw, &onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return failure("set status callback", GetLastError());
    }
    // The handle's reference is added before the context value makes the state visible to
    // onStatus, so the closing notification cannot drop a reference that was not yet counted.
    request.callbackInstalled();
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&st);
    WinHttpSetOption(raw, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    // Declared after request and therefore destroyed before it, while the object its lambda refers
    // to still exists.
    base::Subscription cancel = rctx.onDone([&request] { request.contextDone(); });

    // WinHTTP follows redirects itself, up to ten, so the status read later is that of the final
    // response. A step from https down to http fails the request.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(raw, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD maxRedirects = 10;
    WinHttpSetOption(raw, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);

    std::wstring headerText;
    for (const Header& h : req.headers) headerText += base::win::wide(h.name + ": " + h.value + "\r\n");
    if (const DWORD e = request.step([&] {
          // A header length of -1 lets WinHTTP measure the null-terminated text. The context value
          // is passed again so that the callbacks of the send carry the state pointer as well.
          return WinHttpSendRequest(raw, headerText.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerText.c_str(),
                                    headerText.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0,
                                    context);
        })) {
      return failure("send request", e);
    }
    if (const DWORD e = request.step([&] { return WinHttpReceiveResponse(raw, nullptr); })) {
      return failure("receive response", e);
    }

    DWORD status = 0;
    DWORD size = sizeof status;
    // The headers have arrived once the receive step succeeds, so this query answers directly and
    // needs no step.
    if (!WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return failure("read status", GetLastError());
    }
    // A sink that declines the response ends the call successfully with the body unread. The
    // destructors then close the handles.
    if (!sink.start(static_cast<int>(status))) return static_cast<int>(status);
    // WinHTTP ends a body quietly when the connection drops early; the
    // announced length tells a cut-off transfer from a complete one.
    std::optional<std::uint64_t> announced;
    {
      // Read as text because the numeric query yields only 32 bits, too few for bodies of 4 GiB
      // and more. The size is passed in bytes, not characters. Without the header, as with chunked
      // transfer, announced stays empty and the final comparison is skipped.
      wchar_t text[32] = {};
      DWORD textSize = sizeof text;
      if (WinHttpQueryHeaders(raw, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &textSize,
                              WINHTTP_NO_HEADER_INDEX)) {
        announced = std::wcstoull(text, nullptr, 10);
      }
    }

    std::uint64_t received = 0;
    // Asking how much is buffered first keeps each read from waiting for
    // more than has arrived, so that closing the handle ends a stalled body.
    auto bytesReported = [&st] {
      std::lock_guard<std::mutex> lock(st.mu);
      return st.bytes;
    };
    for (;;) {
      if (const DWORD e = request.step([&] { return WinHttpQueryDataAvailable(raw, nullptr); })) {
        return failure("read body", e);
      }
      const DWORD available = bytesReported();
      if (available == 0) break;
      // With 150000 bytes available, this round reads at most 65536 and the next round asks again
      // for the rest.
      const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(st.buffer.size()));
      if (const DWORD e = request.step([&] { return WinHttpReadData(raw, st.buffer.data(), want, nullptr); })) {
        return failure("read body", e);
      }
      const DWORD n = bytesReported();
      if (n == 0) break;
      received += n;
      // Checked before the write, so the sink never receives a chunk that crosses the limit. With
      // a limit of 100, a body of exactly 100 bytes passes and the chunk holding byte 101 is
      // withheld.
      if (received > req.maxBodyBytes) {
        return base::fail(transportError(
            req.url, base::Error::wrapping("response body exceeds " + std::to_string(req.maxBodyBytes) + " bytes",
                                           ErrBodyTooLarge)));
      }
      // The sink's own error goes back as it is, without the transport wrapping used for network
      // failures.
      if (auto r = sink.write(std::string_view(st.buffer.data(), n)); !r) return base::fail(r.error());
    }
    // A transfer cut short by cancellation must not look complete.
    if (auto e = rctx.err()) return base::fail(transportError(req.url, *e));
    // For example, 1000 bytes announced and 600 received is an error, although the sink already
    // has those 600 bytes.
    if (announced && received != *announced) return base::fail(transportError(req.url, base::Error("unexpected EOF")));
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
