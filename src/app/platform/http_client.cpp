#include "app/platform/http_client.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include <boost/asio/thread_pool.hpp>

#include "app/platform/proxy_env.hpp"
#include "app/platform/url_text.hpp"
#include "velmor_tunnel/core/blocking_call.hpp"
#include "velmor_tunnel/tls/root_bundle.hpp"

namespace velmor_tunnel::app {
namespace asio = boost::asio;
namespace {

// Never destroyed: a transfer still running at exit must not make the exit wait for it.
asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where curl's write callback puts the body, up to the client's limit.
struct BodySink {
  CURL* curl = nullptr;
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool too_large = false;
  bool reserved = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto& sink = *static_cast<BodySink*>(out);
  const std::size_t n = size * count;
  if (n > sink.limit - sink.body->size()) {
    sink.too_large = true;
    return 0;  // a short count ends the transfer
  }
  if (!sink.reserved) {
    // One allocation of the announced size instead of repeated doubling of a large body.
    sink.reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::uint64_t>(length) <= sink.limit) {
      sink.body->reserve(static_cast<std::size_t>(length));
    }
  }
  sink.body->append(data, n);
  return n;
}

// "64 MiB" for the real limit; smaller limits (tests) in the largest unit that divides them.
std::string size_text(std::size_t bytes) {
  if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Whether curl's detailed error text could show a secret of the request: a query value or a
// header value (the token request carries its tokens in the query).
bool mentions_secret(std::string_view detail, const HttpRequest& req,
                     const std::vector<HttpHeader>& defaults) {
  auto contains = [&](std::string_view s) { return s.size() >= 3 && detail.find(s) != std::string_view::npos; };
  if (const auto q = req.url.find('?'); q != std::string::npos) {
    std::string_view query = std::string_view(req.url).substr(q + 1);
    if (contains(query)) return true;
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && contains(pair.substr(eq + 1))) return true;
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    }
  }
  for (const auto* list : {&defaults, &req.headers}) {
    for (const auto& h : *list) {
      if (contains(h.value)) return true;
    }
  }
  return false;
}

}  // namespace

struct HttpClient::Impl {
  std::vector<HttpHeader> default_headers;
  std::size_t max_answer_bytes = HTTP_MAX_ANSWER_BYTES;
  ProxyEnv proxies;
  std::optional<std::string> trusted_roots;  // PEM; the compiled-in roots when empty
  std::mutex mu;  // one transfer at a time on the handle
  CURL* curl = nullptr;

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  Result<HttpResponse, HttpError> perform(const HttpRequest& req);
};

Result<HttpResponse, HttpError> HttpClient::Impl::perform(const HttpRequest& req) {
  std::lock_guard lock(mu);
  curl_easy_reset(curl);  // keeps the connection cache for the next request
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpResponse resp;

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(HTTP_CONNECT_TIMEOUT.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(HTTP_STALL_TIMEOUT.count()));
  BodySink sink{curl, &resp.body, max_answer_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // Refuses an announced length over the limit before any of the body arrives.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_answer_bytes));

  // The proxy is ours to choose; an empty value also keeps curl from reading the environment.
  const auto proxy = proxy_for_url(proxies, req.url);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, proxies.no_proxy ? proxies.no_proxy->c_str() : "");

  // Only the compiled-in public roots (or a test's private CA) are trusted, not the system store.
  const std::string_view pem = trusted_roots ? std::string_view(*trusted_roots) : tls::root_bundle_pem();
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const std::vector<HttpHeader>* list : {&std::as_const(default_headers), &req.headers}) {
    // curl drops a header written "name:" with nothing after it; "name;" sends it empty.
    for (const auto& h : *list) add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  add_header("Expect:");
  if (req.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The body stays in req for the whole transfer; without one, an empty body (never stdin).
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body ? req.body->size() : 0));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body ? req.body->c_str() : "");
    if (!req.body) add_header("Content-Type:");  // no body, so no form content type either
  } else if (req.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) {
    resp.status = static_cast<int>(status);
    return resp;
  }
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    HttpError error("answer too large: more than " + size_text(max_answer_bytes) + " (" + req.method + " " +
                    url_for_display(req.url) + ")");
    if (status == 0) return unexpected(std::move(error));
    resp.status = static_cast<int>(status);
    resp.body.clear();
    resp.body.shrink_to_fit();
    resp.body_error = std::move(error);
    return resp;
  }
  std::string detail = errbuf;
  if (detail.empty() || mentions_secret(detail, req, default_headers)) detail = curl_easy_strerror(rc);
  if (status != 0) {
    resp.status = static_cast<int>(status);
    resp.body_error = HttpError("error reading response body: " + detail);
    return resp;
  }
  return unexpected(HttpError("error sending request for url (" + url_for_display(req.url) + "): " + detail));
}

Result<HttpClient, HttpError> HttpClient::create(std::vector<HttpHeader> default_headers,
                                                 std::size_t max_answer_bytes,
                                                 std::optional<std::string> trusted_roots) {
  global_init_once();
  auto impl = std::make_shared<Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return unexpected(HttpError("cannot set up the HTTP client"));
  impl->default_headers = std::move(default_headers);
  impl->max_answer_bytes = max_answer_bytes;
  impl->trusted_roots = std::move(trusted_roots);
  impl->proxies = read_proxy_env();
  return HttpClient(std::move(impl));
}

asio::awaitable<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  return blocking_call<Result<HttpResponse, HttpError>>(
      blocking_pool(), [impl = impl_, request = std::move(request)] { return impl->perform(request); });
}

const std::vector<HttpHeader>& HttpClient::default_headers() const { return impl_->default_headers; }

}  // namespace velmor_tunnel::app
