#include <curl/curl.h>

#include <mutex>
#include <optional>

#include "base/text.h"
#include "update/http.h"
#include "version/version.h"

namespace update {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

struct CurlMulti {
  CURLM* h = curl_multi_init();
  ~CurlMulti() {
    if (h != nullptr) curl_multi_cleanup(h);
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

// State shared with the write callback of one transfer.
struct Transfer {
  CURL* easy = nullptr;
  ResponseSink* sink = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool started = false;
  bool skipped = false;
  int status = 0;
  std::optional<base::Error> error;

  void begin() {
    if (started) return;
    started = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    skipped = !sink->start(status);
  }
};

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t n = size * count;
  t->begin();
  if (t->skipped) return CURL_WRITEFUNC_ERROR;
  t->received += n;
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
  explicit CurlClient(base::Duration timeout) : timeout_(timeout) { globalInit(); }

  base::Result<int> Get(const base::Context& ctx, const Request& req, ResponseSink& sink) override {
    if (auto r = checkURL(req.url); !r) return base::fail(transportError(req.url, r.error()));
    const base::Context rctx = requestContext(ctx, timeout_);
    if (auto e = rctx.err()) return base::fail(transportError(req.url, *e));

    CurlEasy easy;
    CurlMulti multi;
    if (easy.h == nullptr || multi.h == nullptr)
      return base::fail(transportError(req.url, base::Error("curl init failed")));

    HeaderList headers;
    for (const Header& h : req.headers)
      headers.list = curl_slist_append(headers.list, (h.name + ": " + h.value).c_str());
    const std::string agent = "Telvix/" + version::FullVersion();
    // Plain http is only ever reached from a plain http start; an https
    // request never follows a redirect to http.
    const bool secure = base::startsWith(base::asciiLower(req.url), "https://");
    char errbuf[CURL_ERROR_SIZE] = {};

    Transfer t;
    t.easy = easy.h;
    t.sink = &sink;
    t.limit = req.maxBodyBytes;

    curl_easy_setopt(easy.h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy.h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy.h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy.h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy.h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy.h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(easy.h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &t);
    if (req.maxBodyBytes < static_cast<std::uint64_t>(INT64_MAX)) {
      curl_easy_setopt(easy.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBodyBytes));
    }
    curl_multi_add_handle(multi.h, easy.h);

    std::optional<base::Error> ctxErr;
    {
      // Wakes the poll below as soon as the context ends.
      CURLM* m = multi.h;
      base::Subscription wake = rctx.onDone([m] { curl_multi_wakeup(m); });
      int running = 1;
      while (running > 0) {
        if (auto e = rctx.err()) {
          ctxErr = *e;
          break;
        }
        if (const CURLMcode mc = curl_multi_perform(multi.h, &running); mc != CURLM_OK) {
          curl_multi_remove_handle(multi.h, easy.h);
          return base::fail(transportError(req.url, base::Error(curl_multi_strerror(mc))));
        }
        if (running == 0) break;
        curl_multi_poll(multi.h, nullptr, 0, 1000, nullptr);
      }
    }

    CURLcode result = CURLE_OK;
    if (!ctxErr) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.h, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.h) result = msg->data.result;
      }
    }
    curl_multi_remove_handle(multi.h, easy.h);

    if (ctxErr) return base::fail(transportError(req.url, *ctxErr));
    if (t.error) return base::fail(*t.error);
    if (result == CURLE_WRITE_ERROR && t.skipped) return t.status;
    if (result == CURLE_FILESIZE_EXCEEDED) {
      return base::fail(transportError(
          req.url, base::Error::wrapping("response body exceeds " + std::to_string(req.maxBodyBytes) + " bytes",
                                         ErrBodyTooLarge)));
    }
    if (result != CURLE_OK) {
      const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      return base::fail(transportError(req.url, base::Error(text)));
    }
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
