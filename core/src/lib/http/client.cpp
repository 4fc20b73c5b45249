#include "client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "beneath.h"
#include "fd.h"

namespace vel::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

constexpr long kReceiveBuffer = 128 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Everything one transfer needs inside curl's callbacks.
struct Xfer {
  const Request* req = nullptr;
  CURL* h = nullptr;
  Response resp;
  bool head_done = false;  // the head of the final response arrived
  bool head_passed = false;
  bool sink_refused = false;
  bool too_large = false;
  bool stalled = false;
  // For the stall limit: the byte counts last seen and when they last moved.
  curl_off_t last_dl = 0, last_ul = 0;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  std::optional<Error> body_error;
  uint64_t last_sent = 0;
  bool body_started = false;  // some of the request body was handed to curl
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Xfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (a redirect or an interim 100): only the last one's headers count.
    x->resp.headers.clear();
    x->head_done = false;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a head: final unless it is an interim 1xx or a redirect that curl will follow.
    long code = 0;
    curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &code);
    x->head_done = code >= 200 && !(x->req->follow_redirects && code >= 300 && code <= 399);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->resp.headers.emplace_back(lower(trim_http(line.substr(0, colon))), std::string(trim_http(line.substr(colon + 1))));
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Xfer*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &status);
  if (!x->head_passed) {
    x->head_passed = true;
    if (x->req->on_head) {
      curl_off_t announced = -1;
      curl_easy_getinfo(x->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      std::optional<uint64_t> length;
      if (announced >= 0) length = uint64_t(announced);
      if (!x->req->on_head(status, length)) {
        x->sink_refused = true;
        return 0;
      }
    }
  }
  if (x->req->on_body && status >= 200 && status < 300) {
    if (!x->req->on_body(std::string_view(data, len))) {
      x->sink_refused = true;
      return 0;
    }
    return len;
  }
  if (len > kMaxCollectedBody - x->resp.body.size()) {
    x->too_large = true;
    return 0;
  }
  x->resp.body.append(data, len);
  return len;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Xfer*>(user);
  auto r = x->req->body->read(buf, size * n);
  if (!r) {
    x->body_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r > 0) x->body_started = true;
  return *r;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Xfer*>(user);
  if (offset != 0 || origin != SEEK_SET || !x->req->body->rewind) return CURL_SEEKFUNC_CANTSEEK;
  // A rewind after some of a body went out is a resend: the first copy may have been carried out.
  if (x->req->once && x->body_started) return CURL_SEEKFUNC_FAIL;
  return x->req->body->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Xfer*>(user);
  if (x->req->cancel && x->req->cancel->is_cancelled()) return 1;
  // The stall limit is kept here rather than with curl's low-speed options so that a stall can be
  // told apart from the overall time-out (which may answer with a partial reply) and named.
  auto now = std::chrono::steady_clock::now();
  if (dlnow != x->last_dl || ulnow != x->last_ul) {
    x->last_dl = dlnow;
    x->last_ul = ulnow;
    x->last_move = now;
  } else if (x->req->stall.count() > 0 && now - x->last_move >= x->req->stall) {
    x->stalled = true;
    return 1;
  }
  if (x->req->on_sent && ulnow > 0 && static_cast<uint64_t>(ulnow) != x->last_sent) {
    x->last_sent = static_cast<uint64_t>(ulnow);
    x->req->on_sent(x->last_sent);
  }
  return 0;
}

struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    auto* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

// ---- body sources -----------------------------------------------------------------------------

BodySource BodySource::from_string(std::string data) {
  auto buf = std::make_shared<std::string>(std::move(data));
  auto pos = std::make_shared<size_t>(0);
  BodySource b;
  b.length = buf->size();
  b.read = [buf, pos](char* out, size_t len) -> Result<size_t> {
    size_t k = std::min(len, buf->size() - *pos);
    std::memcpy(out, buf->data() + *pos, k);
    *pos += k;
    return k;
  };
  b.rewind = [pos] {
    *pos = 0;
    return true;
  };
  return b;
}

namespace {

// Up to `len` bytes of `fd` at `at`; a failure or the file's end before the first byte fails.
Result<size_t> pread_some(int fd, const std::filesystem::path& path, char* out, size_t len, uint64_t at) {
  for (;;) {
    ssize_t n = ::pread(fd, out, len, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("Tệp ngắn hơn dự kiến: " + path.string());
    return size_t(n);
  }
}

}  // namespace

BodySource BodySource::from_file(std::filesystem::path path, uint64_t offset, uint64_t length) {
  struct State {
    std::filesystem::path path;
    uint64_t offset, length, pos = 0;
    UniqueFd fd;
  };
  auto st = std::make_shared<State>(State{std::move(path), offset, length, 0, UniqueFd()});
  BodySource b;
  b.length = length;
  b.read = [st](char* out, size_t len) -> Result<size_t> {
    if (st->pos >= st->length) return size_t{0};
    if (!st->fd.ok()) {
      auto in = open_regular(st->path);
      if (!in) return fail("Không mở được tệp: " + st->path.string());
      st->fd = std::move(*in);
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(len, st->length - st->pos));
    auto got = pread_some(st->fd.get(), st->path, out, want, st->offset + st->pos);
    if (got) st->pos += *got;
    return got;
  };
  b.rewind = [st] {
    st->pos = 0;
    st->fd = UniqueFd();
    return true;
  };
  return b;
}

BodySource BodySource::from_fd(int fd, std::filesystem::path path, uint64_t offset, uint64_t length) {
  struct State {
    int fd;
    std::filesystem::path path;
    uint64_t offset, length, pos = 0;
  };
  auto st = std::make_shared<State>(State{fd, std::move(path), offset, length, 0});
  BodySource b;
  b.length = length;
  b.read = [st](char* out, size_t len) -> Result<size_t> {
    if (st->pos >= st->length) return size_t{0};
    size_t want = static_cast<size_t>(std::min<uint64_t>(len, st->length - st->pos));
    auto got = pread_some(st->fd, st->path, out, want, st->offset + st->pos);
    if (got) st->pos += *got;
    return got;
  };
  b.rewind = [st] {
    st->pos = 0;
    return true;
  };
  return b;
}

// ---- response ---------------------------------------------------------------------------------

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// ---- client -----------------------------------------------------------------------------------

struct Client::Impl {
  ClientOptions opt;
  CURLSH* share = nullptr;
  std::mutex share_mu[CURL_LOCK_DATA_LAST];
  std::mutex free_mu;
  std::vector<CURL*> free;

  CURL* take() {
    {
      std::lock_guard lk(free_mu);
      if (!free.empty()) {
        CURL* h = free.back();
        free.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lk(free_mu);
    free.push_back(h);
  }
};

namespace {
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<std::mutex*>(user)[data].unlock(); }
}  // namespace

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->opt = std::move(options);
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_->share_mu);
    // Connections stay with their handle: libcurl does not support one connection cache used by
    // several threads at once. DNS answers and TLS sessions are safe to share.
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  for (CURL* h : impl_->free) curl_easy_cleanup(h);
  if (impl_->share) curl_share_cleanup(impl_->share);
}

Result<Response> Client::send(const Request& req) const {
  for (const auto& [name, value] : req.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      return fail("Tiêu đề HTTP không hợp lệ: " + (valid_header_name(name) ? name : std::string("(tên lạ)")));
    }
  }
  if (req.cancel && req.cancel->is_cancelled()) return fail(kCancelledText);

  CURL* h = impl_->take();
  if (!h) return fail("Không tạo được kết nối HTTP");
  struct Return {
    Impl* impl;
    CURL* h;
    ~Return() { impl->give_back(h); }
  } give_back{impl_.get(), h};
  // Reset keeps the handle's live connections, which is the point of reusing it.
  curl_easy_reset(h);

  Xfer x;
  x.req = &req;
  x.h = h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto& o = impl_->opt;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(o.connect_timeout).count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive.count()));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, o.max_idle_per_host);
  // Large bodies arrive in fewer, larger pieces: a tenth of the reads and writes of curl's 16 KiB
  // default. One size for every request, so a reused handle keeps its buffer.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // Without a body there is nothing to refuse a resend with: only a fresh connection is never
  // retried by libcurl.
  if (req.once && !req.body) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (req.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

  SlistGuard hdrs;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    if (!hdrs.add(value.empty() ? name + ";" : name + ": " + value)) return fail("Không đủ bộ nhớ");
  }

  const std::string& m = req.method;
  bool with_body = req.body.has_value() || m == "POST" || m == "PUT" || m == "PATCH";
  if (with_body) {
    // The upload path streams any method's body through the read callback with a fixed length.
    uint64_t len = req.body ? req.body->length : 0;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(len));
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &x);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
    }
    if (m != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    // No "Expect: 100-continue" round trip before large bodies.
    if (!hdrs.add("Expect:")) return fail("Không đủ bộ nhớ");
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.list);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this call's locals.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  if (rc == CURLE_OK) {
    x.resp.status = status;
    return std::move(x.resp);
  }
  bool sunk = req.on_body && status >= 200 && status <= 299;
  bool kept = req.keep_cut_reply && x.head_done && status > 0 && !sunk;
  if (req.on_unanswered && !kept) {
    long out = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &out);
    if (out > 0 || x.body_started) req.on_unanswered();
  }
  if (req.cancel && req.cancel->is_cancelled()) return fail(kCancelledText);
  if (x.body_error) return fail(*x.body_error);
  if (x.sink_refused) return fail("Không ghi được dữ liệu nhận về");
  if (x.too_large) return fail(kBodyTooLargeText);
  if (x.stalled) {
    return fail(fmt::format("Máy chủ ngừng trả lời: không có dữ liệu nào trong {} giây", req.stall.count()));
  }
  if (kept) {
    x.resp.status = status;
    x.resp.complete = false;
    return std::move(x.resp);
  }
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return fail(std::move(text));
}

// ---- checks -----------------------------------------------------------------------------------

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool may_carry_secret(std::string_view url) {
  // The verdict rests on the scheme and the host alone, so a thread remembers the last origin it
  // allowed: the requests of a transfer go to one origin, and parsing each URL again shows up.
  // Only a plain "scheme://host:port" followed by "/" is remembered (no user part, no other
  // delimiter), so the text up to that "/" is exactly what any parser takes as the origin.
  thread_local std::string allowed;
  std::string_view origin;
  if (size_t at = url.find("://"); at != std::string_view::npos && at > 0) {
    size_t end = url.find('/', at + 3);
    auto plain = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
             c == ':' || c == '[' || c == ']';
    };
    if (end != std::string_view::npos && end > at + 3 &&
        std::all_of(url.begin(), url.begin() + long(at), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) &&
        std::all_of(url.begin() + long(at + 3), url.begin() + long(end), plain))
      origin = url.substr(0, end);
  }
  if (!origin.empty() && origin == allowed) return true;
  global_init();
  CURLU* u = curl_url();
  if (!u) return false;
  std::string s(url);
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string sc = lower(scheme), ho = lower(host);
      if (sc == "https") {
        ok = true;
      } else if (sc == "http") {
        in_addr v4{};
        if (ho == "localhost" || ho == "[::1]") {
          ok = true;
        } else if (inet_pton(AF_INET, ho.c_str(), &v4) == 1) {
          ok = (ntohl(v4.s_addr) >> 24) == 127;
        }
      }
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  if (ok && !origin.empty()) allowed.assign(origin);
  return ok;
}

std::optional<std::string> url_host(std::string_view url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string s(url);
  std::optional<std::string> out;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
    out = lower(host);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

}  // namespace vel::http
