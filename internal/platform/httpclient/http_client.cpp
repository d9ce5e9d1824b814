#include "internal/platform/httpclient/http_client.h"

#include "internal/platform/system/system_error.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvane::httpclient {
namespace {

// Enough for the worker pool of a busy process; sessions beyond it are closed when they go idle.
constexpr std::size_t kMaxIdleSessions = 64;
// How long one wait for socket activity may last; a context's end wakes it earlier.
constexpr int kPollMillis = 1000;

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string part(CURLUPart which) const {
    char* value = nullptr;
    if (curl_url_get(h, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
  }
};

// State of one request, reached from libcurl's callbacks.
struct Transfer {
  Response response;
  std::size_t maxBody = 0;
  bool collectHeaders = false;
  bool sawStatus = false;

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::size_t room = t.maxBody - std::min(t.maxBody, t.response.body.size());
    if (n > room) {
      t.response.body.append(data, room);
      t.response.truncated = true;
      return 0;  // stop reading: the rest is never needed
    }
    t.response.body.append(data, n);
    return n;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
      t.sawStatus = true;
      t.response.headers.clear();  // a 100 Continue or a redirect precedes the final response
      return n;
    }
    if (!t.collectHeaders) return n;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t.response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return n;
  }
};

}  // namespace

Result<Target> ParseTarget(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      })) {
    return Error::New("invalid URL: invalid control character in URL");
  }
  Target target;
  target.url.assign(url);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !validScheme(url.substr(0, colon))) {
    target.display = url.empty() ? "" : "…";
    return target;
  }
  for (const char c : url.substr(0, colon)) {
    target.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (target.scheme != "http" && target.scheme != "https") {
    target.display = target.scheme + "://…";
    return target;
  }
  UrlHandle parsed;
  if (parsed.h == nullptr) return Error::New("invalid URL: out of memory");
  if (const CURLUcode rc = curl_url_set(parsed.h, CURLUPART_URL, target.url.c_str(), 0); rc != CURLUE_OK) {
    return Error::New("invalid URL: " + LowerFirst(curl_url_strerror(rc)));
  }
  target.display = target.scheme + "://" + parsed.part(CURLUPART_HOST);
  if (const std::string port = parsed.part(CURLUPART_PORT); !port.empty()) target.display += ":" + port;
  const std::string path = parsed.part(CURLUPART_PATH);
  if ((!path.empty() && path != "/") || !parsed.part(CURLUPART_QUERY).empty()) target.display += "/…";
  return target;
}

HeaderList::HeaderList() : list_(curl_slist_append(nullptr, "Expect:")) {}

HeaderList::HeaderList(HeaderList&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)), error_(std::move(other.error_)) {}

HeaderList& HeaderList::operator=(HeaderList&& other) noexcept {
  if (this != &other) {
    curl_slist_free_all(list_);
    list_ = std::exchange(other.list_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

HeaderList::~HeaderList() { curl_slist_free_all(list_); }

void HeaderList::Add(std::string_view name, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    if (!error_) error_ = Error::New(fmt::format("invalid header field value for \"{}\"", name));
    return;
  }
  std::string line;
  line.reserve(name.size() + value.size() + 2);
  line.append(name).append(value.empty() ? ";" : ": ").append(value);
  if (curl_slist* grown = curl_slist_append(list_, line.c_str()); grown != nullptr) list_ = grown;
}

struct Client::Session {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};
};

void Client::SessionDeleter::operator()(Session* session) const noexcept {
  if (session == nullptr) return;
  if (session->easy != nullptr) curl_easy_cleanup(session->easy);
  if (session->multi != nullptr) curl_multi_cleanup(session->multi);  // closes its connections
  delete session;
}

Client::Client(ClientOptions options) : options_(options) { globalInit(); }

Client::~Client() = default;

Result<Client::SessionPtr> Client::acquire() {
  {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard guard(mu_);
    if (!idle_.empty()) {
      const auto it =
          std::find_if(idle_.rbegin(), idle_.rend(), [self](const IdleSession& s) { return s.lastUser == self; });
      // Another thread's session is still better than a new connection.
      auto& chosen = it != idle_.rend() ? *it : idle_.back();
      SessionPtr session = std::move(chosen.session);
      idle_.erase(idle_.begin() + (&chosen - idle_.data()));
      return session;
    }
  }
  SessionPtr session(new Session);
  session->easy = curl_easy_init();
  session->multi = curl_multi_init();
  if (session->easy == nullptr || session->multi == nullptr) return Error::New("cannot create HTTP session");
  CURL* e = session->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, session->errorText);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "orvane/1");
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  if (options_.insecureSkipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  return session;
}

void Client::release(SessionPtr session) {
  std::lock_guard guard(mu_);
  if (idle_.size() < kMaxIdleSessions) idle_.push_back({std::this_thread::get_id(), std::move(session)});
}

void Client::CloseIdleConnections() {
  std::vector<IdleSession> closing;
  {
    std::lock_guard guard(mu_);
    closing.swap(idle_);
  }
}

namespace {

std::string transportReason(CURLcode code, CURL* easy, const char* errorText, const Transfer& transfer,
                            std::chrono::milliseconds timeout) {
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  const std::string detail = LowerFirst(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("context deadline exceeded (client timeout of {} ms exceeded while {})", timeout.count(),
                         transfer.sawStatus ? "reading body" : "awaiting headers");
    case CURLE_COULDNT_CONNECT:
      return osErrno != 0 ? fmt::format("dial tcp: connect: {}", SystemMessage(static_cast<int>(osErrno)))
                          : "dial tcp: " + detail;
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup: " + detail;
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return osErrno != 0 ? SystemMessage(static_cast<int>(osErrno)) : detail;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "tls: failed to verify certificate: " + detail;
    default:
      return detail;
  }
}

}  // namespace

Result<Response> Client::Post(const ContextPtr& ctx, const PostRequest& request) {
  static const HeaderList defaultHeaders;
  if (ctx == nullptr) return Error::New("context is nil");
  if (request.target == nullptr) return Error::New("request has no target");
  const Target& target = *request.target;
  const auto failure = [&target](std::string_view reason) {
    return Error::New(fmt::format("Post \"{}\": {}", target.display, reason));
  };
  if (target.scheme != "http" && target.scheme != "https") {
    return failure(fmt::format("unsupported protocol scheme \"{}\"", target.scheme));
  }
  const HeaderList& headers = request.headers != nullptr ? *request.headers : defaultHeaders;
  if (headers.error()) return failure(headers.error().Message());
  if (ctx->Done()) return Error::Wrap(fmt::format("Post \"{}\"", target.display), ctx->Err());

  auto acquired = acquire();
  if (!acquired) return failure(acquired.error().Message());
  SessionPtr session = std::move(acquired).value();
  CURL* e = session->easy;

  Transfer transfer;
  transfer.maxBody = options_.maxResponseBody;
  transfer.collectHeaders = request.collectHeaders;
  session->errorText[0] = '\0';
  curl_easy_setopt(e, CURLOPT_URL, target.url.c_str());
  // A null body pointer would make libcurl read the body from standard input.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.native());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  if (request.basicAuth != nullptr) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, request.basicAuth->username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, request.basicAuth->password.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(e, CURLOPT_PASSWORD, nullptr);
  }

  CURLM* multi = session->multi;
  if (curl_multi_add_handle(multi, e) != CURLM_OK) return failure("cannot start request");
  bool cancelled = false;
  CURLcode code = CURLE_OK;
  {
    // The context's end interrupts the wait below at once rather than at the next poll.
    const Context::Subscription wake = ctx->OnDone([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (true) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) break;
      if (ctx->Done()) {
        cancelled = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    }
    if (!cancelled && code == CURLE_OK) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
      }
    }
  }
  // Removing an unfinished transfer closes its connection, which is what aborting it needs.
  curl_multi_remove_handle(multi, e);

  Result<Response> outcome = Error();
  if (cancelled) {
    outcome = Error::Wrap(fmt::format("Post \"{}\"", target.display), ctx->Err());
  } else if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.response.truncated)) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    outcome = std::move(transfer.response);
  } else {
    outcome = failure(transportReason(code, e, session->errorText, transfer, options_.timeout));
  }
  release(std::move(session));
  return outcome;
}

}  // namespace orvane::httpclient
