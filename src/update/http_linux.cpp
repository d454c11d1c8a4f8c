/*
 * Performs HTTP GET requests through libcurl, which is loaded at run time. `Get` creates fresh
 * handles for each request, drives the transfer on the calling thread and passes body chunks
 * through `onWrite` to the caller's sink. A `Transfer` carries the status, byte count and first
 * error out of that C callback, and `Get` turns them into its result once the loop ends. Requests
 * share just the loaded function table and the one-time initialisation.
 */
#include <curl/curl.h>

#include <optional>

#include "base/shared_library.h"
#include "base/text.h"
#include "update/http.h"
#include "version/version.h"

namespace update {
namespace {

// libcurl is loaded on the first request: most runs of the program (the
// console monitor among them) never download anything, and libcurl with its
// TLS, HTTP/2, LDAP and Kerberos libraries would otherwise be loaded at every
// start. Members are named apart from the C functions: curl.h defines some of
// those as macros.
struct Curl {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;
  decltype(&::curl_multi_init) multiInit = nullptr;
  decltype(&::curl_multi_cleanup) multiCleanup = nullptr;
  decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
  decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
  decltype(&::curl_multi_perform) multiPerform = nullptr;
  decltype(&::curl_multi_poll) multiPoll = nullptr;
  decltype(&::curl_multi_wakeup) multiWakeup = nullptr;
  decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
  decltype(&::curl_multi_strerror) multiStrerror = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
};

const base::Result<Curl>& loadedCurl() {
  return base::loadOnce<Curl>("libcurl.so.4", [](base::SharedLibrary& lib, Curl& c) {
    lib.bind(c.globalInit, "curl_global_init");
    lib.bind(c.easyInit, "curl_easy_init");
    lib.bind(c.easyCleanup, "curl_easy_cleanup");
    lib.bind(c.easySetopt, "curl_easy_setopt");
    lib.bind(c.easyGetinfo, "curl_easy_getinfo");
    lib.bind(c.easyStrerror, "curl_easy_strerror");
    lib.bind(c.multiInit, "curl_multi_init");
    lib.bind(c.multiCleanup, "curl_multi_cleanup");
    lib.bind(c.multiAddHandle, "curl_multi_add_handle");
    lib.bind(c.multiRemoveHandle, "curl_multi_remove_handle");
    lib.bind(c.multiPerform, "curl_multi_perform");
    lib.bind(c.multiPoll, "curl_multi_poll");
    lib.bind(c.multiWakeup, "curl_multi_wakeup");
    lib.bind(c.multiInfoRead, "curl_multi_info_read");
    lib.bind(c.multiStrerror, "curl_multi_strerror");
    lib.bind(c.slistAppend, "curl_slist_append");
    lib.bind(c.slistFreeAll, "curl_slist_free_all");
  });
}

// Loaded and initialised once; a failure is kept and reported by every
// request.
base::Result<const Curl*> curl() {
  const base::Result<Curl>& loaded = loadedCurl();
  if (!loaded) return base::fail(loaded.error());
  // A function-local static runs the global initialisation once, even when several threads make
  // their first request together. It comes after the load check because the function pointer is
  // usable only then.
  static const CURLcode init = loaded->globalInit(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return base::fail("libcurl: global initialisation failed");
  return &*loaded;
}

// Owns one handle and frees it on every return path. Creation may fail and leave `h` null, which
// `Get` checks before use.
struct CurlEasy {
  const Curl& api;
  CURL* h = api.easyInit();
  ~CurlEasy() {
    if (h != nullptr) api.easyCleanup(h);
  }
};

struct CurlMulti {
  const Curl& api;
  CURLM* h = api.multiInit();
  ~CurlMulti() {
    if (h != nullptr) api.multiCleanup(h);
  }
};

struct HeaderList {
  const Curl& api;
  curl_slist* list = nullptr;
  ~HeaderList() { api.slistFreeAll(list); }
};

// State shared with the write callback of one transfer.
struct Transfer {
  const Curl* api = nullptr;
  CURL* easy = nullptr;
  ResponseSink* sink = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool started = false;
  bool skipped = false;
  int status = 0;
  std::optional<base::Error> error;

  // Calls the sink's `start` at most once. The first body chunk triggers it, and `Get` calls it
  // again after the transfer so that a response without a body still reports its status.
  void begin() {
    if (started) return;
    started = true;
    long code = 0;
    api->easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    skipped = !sink->start(status);
  }
};

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t n = size * count;
  t->begin();
  // Returning the error value is how the callback stops libcurl. The transfer then ends with
  // CURLE_WRITE_ERROR, which `Get` takes as success when `skipped` is set.
  if (t->skipped) return CURL_WRITEFUNC_ERROR;
  t->received += n;
  // The chunk that crosses the limit is not delivered at all: with a limit of 100 and 90 bytes
  // received, a chunk of 20 fails the request and the sink keeps 90 bytes.
  if (t->received > t->limit) {
    t->error = base::Error::wrapping("response body exceeds " + std::to_string(t->limit) + " bytes", ErrBodyTooLarge);
    return CURL_WRITEFUNC_ERROR;
  }
  if (auto r = t->sink->write(std::string_view(data, n)); !r) {
    t->error = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

class CurlClient final : public HTTPClient {
 public:
  explicit CurlClient(base::Duration timeout) : timeout_(timeout) {}

  // Blocks until the transfer ends, fails or the context ends. On failure the sink may already
  // have received part of the body, so its content counts only when a status is returned.
  base::Result<int> Get(const base::Context& ctx, const Request& req, ResponseSink& sink) override {
    if (auto r = checkURL(req.url); !r) return base::fail(transportError(req.url, r.error()));
    const base::Context rctx = requestContext(ctx, timeout_);
    if (auto e = rctx.err()) return base::fail(transportError(req.url, *e));
    const base::Result<const Curl*> loaded = curl();
    if (!loaded) return base::fail(transportError(req.url, loaded.error()));
    const Curl& api = **loaded;

    CurlEasy easy{api};
    CurlMulti multi{api};
    if (easy.h == nullptr || multi.h == nullptr)
      return base::fail(transportError(req.url, base::Error("curl init failed")));

    // libcurl keeps a pointer to this list instead of copying it, so it has to outlive the
    // transfer. The same holds for `errbuf` and `t`.
    HeaderList headers{api};
    for (const Header& h : req.headers) headers.list = api.slistAppend(headers.list, (h.name + ": " + h.value).c_str());
    const std::string agent = "Telvix/" + version::FullVersion();
    // Plain http is only ever reached from a plain http start; an https
    // request never follows a redirect to http.
    const bool secure = base::startsWith(base::asciiLower(req.url), "https://");
    char errbuf[CURL_ERROR_SIZE] = {};

    Transfer t;
    t.api = &api;
    t.easy = easy.h;
    t.sink = &sink;
    t.limit = req.maxBodyBytes;

    api.easySetopt(easy.h, CURLOPT_URL, req.url.c_str());
    api.easySetopt(easy.h, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with
    // several threads.
    api.easySetopt(easy.h, CURLOPT_NOSIGNAL, 1L);
    api.easySetopt(easy.h, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easySetopt(easy.h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    api.easySetopt(easy.h, CURLOPT_FOLLOWLOCATION, 1L);
    api.easySetopt(easy.h, CURLOPT_MAXREDIRS, 10L);
    api.easySetopt(easy.h, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easySetopt(easy.h, CURLOPT_SSL_VERIFYHOST, 2L);
    api.easySetopt(easy.h, CURLOPT_USERAGENT, agent.c_str());
    api.easySetopt(easy.h, CURLOPT_HTTPHEADER, headers.list);
    api.easySetopt(easy.h, CURLOPT_ERRORBUFFER, errbuf);
    api.easySetopt(easy.h, CURLOPT_WRITEFUNCTION, &onWrite);
    api.easySetopt(easy.h, CURLOPT_WRITEDATA, &t);
    // Lets libcurl refuse a response by its declared length before the body arrives. A length may
    // be absent, so `onWrite` still counts the bytes.
    if (req.maxBodyBytes < static_cast<std::uint64_t>(INT64_MAX)) {
      api.easySetopt(easy.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBodyBytes));
    }
    api.multiAddHandle(multi.h, easy.h);

    std::optional<base::Error> ctxErr;
    {
      // Wakes the poll below as soon as the context ends.
      CURLM* m = multi.h;
      // `curl_multi_wakeup` may be called from another thread, unlike the other multi functions.
      // The enclosing block ends the subscription before the handle the callback uses is cleaned
      // up.
      base::Subscription wake = rctx.onDone([m, &api] { api.multiWakeup(m); });
      int running = 1;
      while (running > 0) {
        // Checked before each step. If the context ends between this check and the poll, the
        // wakeup makes that poll return at once, so the cancellation is not missed.
        if (auto e = rctx.err()) {
          ctxErr = *e;
          break;
        }
        if (const CURLMcode mc = api.multiPerform(multi.h, &running); mc != CURLM_OK) {
          api.multiRemoveHandle(multi.h, easy.h);
          return base::fail(transportError(req.url, base::Error(api.multiStrerror(mc))));
        }
        if (running == 0) break;
        // Waits for network activity, a wakeup or at most one second, which avoids a busy loop.
        api.multiPoll(multi.h, nullptr, 0, 1000, nullptr);
      }
    }

    CURLcode result = CURLE_OK;
    if (!ctxErr) {
      int left = 0;
      // `curl_multi_perform` reports only failures of the multi handle; the outcome of the
      // transfer itself arrives as a message and has to be read before the handle is removed.
      while (CURLMsg* msg = api.multiInfoRead(multi.h, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.h) result = msg->data.result;
      }
    }
    api.multiRemoveHandle(multi.h, easy.h);

    // The order of these checks decides which cause is reported. An ended context comes first,
    // then the error saved by `onWrite`, since libcurl would describe that one merely as a write
    // error. The sink's own error is returned without the address prefix, as the interface
    // promises.
    if (ctxErr) return base::fail(transportError(req.url, *ctxErr));
    if (t.error) return base::fail(*t.error);
    if (result == CURLE_WRITE_ERROR && t.skipped) return t.status;
    if (result == CURLE_FILESIZE_EXCEEDED) {
      return base::fail(transportError(
          req.url, base::Error::wrapping("response body exceeds " + std::to_string(req.maxBodyBytes) + " bytes",
                                         ErrBodyTooLarge)));
    }
    if (result != CURLE_OK) {
      // The buffer holds details of this particular failure when libcurl filled it in; otherwise
      // the general text for the code is used.
      const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(api.easyStrerror(result));
      return base::fail(transportError(req.url, base::Error(text)));
    }
    // Has an effect only when no body chunk arrived, for example with a 204 answer; otherwise
    // `started` is already set.
    t.begin();
    return t.status;
  }

 private:
  base::Duration timeout_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewDefaultHTTPClient(base::Duration overallTimeout) {
  return std::make_shared<CurlClient>(overallTimeout);
}

}  // namespace update
