// Putting one local file on Drive. A small file is read whole before it is sent (at most the
// multipart limit); a larger one goes in chunks read from the file as curl sends them, so no
// chunk is ever held in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "beneath.h"
#include "drive.h"
#include "fs_util.h"
#include "google_text.h"
#include "mime.h"

namespace vel::google {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kChunkFailuresMax = 8;
constexpr auto kMultipartTimeout = std::chrono::seconds(300);
constexpr auto kChunkTimeout = std::chrono::seconds(600);

std::string system_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Appends the bytes of the open file `fd` from its start to `out`, at most `max` of them (one
// more than the multipart limit tells a file that grew past it). A read failure is the system's
// text. The size the file has now is read straight into place; only a file that grows while it
// is read goes through a small buffer, so nothing is zero-filled or copied ahead of the read.
Status append_file(int fd, std::string& out, uint64_t max) {
  struct stat sb {};
  const uint64_t hint = ::fstat(fd, &sb) == 0 && sb.st_size > 0 ? std::min<uint64_t>(uint64_t(sb.st_size), max) : 0;
  out.reserve(out.size() + size_t(hint) + 1);
  uint64_t got = 0;
  Status st;
  char spill[16 * 1024];
  while (got < max) {
    ssize_t n = 0;
    int err = 0;
    if (got < hint) {
      const size_t at = out.size(), want = size_t(hint - got);
      out.resize_and_overwrite(at + want, [&](char* p, size_t) {
        n = ::pread(fd, p + at, want, off_t(got));
        err = errno;
        return at + size_t(std::max<ssize_t>(n, 0));
      });
    } else {
      n = ::pread(fd, spill, size_t(std::min<uint64_t>(max - got, sizeof spill)), off_t(got));
      err = errno;
      if (n > 0) out.append(spill, size_t(n));
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0) st = fail(system_text(err));
    if (n <= 0) break;
    got += uint64_t(n);
  }
  return st;
}

// Counts one create in `n` while it lives (none without a counter).
class UncutSend {
 public:
  explicit UncutSend(std::atomic<uint64_t>* n) : n_(n) {
    if (n_) n_->fetch_add(1);
  }
  ~UncutSend() {
    if (n_) n_->fetch_sub(1);
  }
  UncutSend(const UncutSend&) = delete;
  UncutSend& operator=(const UncutSend&) = delete;

 private:
  std::atomic<uint64_t>* n_;
};

// Every attempt of the scheme sends the same bytes, shared rather than copied. `once`: the
// transport may not send them a second time within one attempt (curl resends a request on its own
// when a reused connection died before any byte of the reply); it then fails instead.
http::BodySource shared_body(std::shared_ptr<const std::string> data, bool once = false) {
  auto pos = std::make_shared<size_t>(0);
  http::BodySource b;
  b.length = data->size();
  b.read = [data, pos](char* out, size_t len) -> Result<size_t> {
    size_t k = std::min(len, data->size() - *pos);
    std::memcpy(out, data->data() + *pos, k);
    *pos += k;
    return k;
  };
  b.rewind = [pos, once] {
    if (once && *pos > 0) return false;
    *pos = 0;
    return true;
  };
  return b;
}

Result<std::string> id_from(const json& reply) {
  if (reply.is_object() && reply.contains("id") && reply["id"].is_string()) return reply["id"].get<std::string>();
  return fail("Google không trả mã tệp");
}

Result<std::string> id_from_body(const http::Response& r) {
  json v = json::parse(r.body, nullptr, false);
  return id_from(v.is_discarded() ? json::object() : v);
}

// Hex md5 of bytes handed over piece by piece, the form Drive gives as md5Checksum.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1; }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void add(const void* p, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_, p, n) == 1; }
  // Empty when the digest could not be made: it then matches no listed file.
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, d, &n) != 1) return {};
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

// The md5 of the open file's first `size` bytes, the ones a resumable session sent.
Result<std::string> file_md5(int fd, uint64_t size) {
  Md5 md5;
  std::vector<char> buf(1 << 20);
  uint64_t left = size;
  while (left > 0) {
    ssize_t n = ::pread(fd, buf.data(), size_t(std::min<uint64_t>(left, buf.size())), off_t(size - left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_text(errno));
    if (n == 0) break;  // shorter now: no listed file will match, and the file is sent again
    md5.add(buf.data(), size_t(n));
    left -= uint64_t(n);
  }
  if (left > 0) return std::string();
  return md5.hex();
}

Result<std::vector<Item>> list_named(const GoogleClient& c, const std::string& parent, const std::string& name) {
  std::string q = fmt::format("name='{}' and '{}' in parents and trashed=false", drive_q_escape(name), drive_q_escape(parent));
  return drive_list(c, q, "createdTime", kChildrenMax);
}

// The file the sent bytes made: listed now under the name, not noted before the first send, of
// the size and md5 sent. None when there is no such file; a failure when there are several, for
// then no one can tell which is this upload and sending again would only add another.
Result<std::optional<std::string>> find_sent(const GoogleClient& c, const std::string& parent, const std::string& name,
                                             const std::set<std::string>& before, uint64_t size, const std::string& md5) {
  auto listed = list_named(c, parent, name);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> found;
  for (const auto& it : *listed)
    if (!it.is_folder() && it.name == name && !before.contains(it.id) && it.size == size && !md5.empty() &&
        it.md5Checksum == md5)
      found.push_back(it.id);
  if (found.empty()) return std::nullopt;
  if (found.size() == 1) return found.front();
  return fail_fatal(fmt::format(
      "Không xác định được bản vừa tải lên của {}: thư mục Drive có {} tệp mới cùng tên và cùng nội dung; không gửi lại để "
      "tránh trùng",
      name, found.size()));
}

std::string differs_text(const std::string& name) {
  return fmt::format("Trên Drive đã có tệp {} với nội dung khác; không gửi lại.", name);
}

// The file Drive holds under the id that this upload's creates carry, taken as the result when it
// holds exactly the bytes sent. `conflict`: Drive refused a create for the id in use, so a file
// holds it; otherwise a 2xx reply lost its id, and a file that is not there fails only the attempt
// (the next one sends the same id again).
Result<std::string> file_of_id(const GoogleClient& c, const std::string& id, const std::string& name, uint64_t size,
                               const std::function<Result<std::string>()>& md5, bool conflict) {
  auto item = drive_get(c, id);
  if (!item) {
    if (item.error().is_fatal()) return conflict ? fail_fatal(differs_text(name)) : fail("Google không trả mã tệp");
    return std::unexpected(item.error());
  }
  auto digest = md5();
  if (!digest) return std::unexpected(digest.error());
  if (!item->is_folder() && item->size == size && !digest->empty() && item->md5Checksum == *digest) return id;
  return fail_fatal(differs_text(name));
}

bool visible_ascii(std::string_view s) {
  for (unsigned char ch : s)
    if (!(ch == '\t' || (ch >= 32 && ch <= 126))) return false;
  return true;
}

}  // namespace

std::string multipart_boundary(const std::function<bool(std::string_view)>& absent) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (;;) {
    std::string b = "velantra_";
    for (int i = 0; i < 24; ++i) b += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    if (absent(b)) return b;
  }
}

std::string rfc3339_upload_time(int64_t secs, int64_t nanos) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
    else out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

std::optional<uint64_t> parse_range_end(const http::Response& r) {
  auto v = r.header("range");
  if (!v || !visible_ascii(*v)) return std::nullopt;
  auto dash = v->rfind('-');
  std::string tail = dash == std::string::npos ? *v : v->substr(dash + 1);
  size_t i = (!tail.empty() && tail[0] == '+') ? 1 : 0;
  if (i == tail.size()) return std::nullopt;
  uint64_t out = 0;
  for (; i < tail.size(); ++i) {
    if (tail[i] < '0' || tail[i] > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(tail[i] - '0');
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

Result<std::string> drive_upload(const GoogleClient& client, const fs::path& local, const std::string& name,
                                 const std::string& parent, const std::optional<std::string>& existing,
                                 uint64_t chunk_mb, const ProgressFn& progress, const rt::CancelToken& cancel,
                                 NewFileNote* note) {
  if (existing) {
    if (auto st = check_id(*existing); !st) return std::unexpected(st.error());
  }
  // Opened once, non-blocking and only as a regular file: a FIFO or a device put in the place of
  // the chosen file fails the upload at once instead of holding the worker in open() or read().
  auto in = open_regular(local);
  if (!in) {
    if (in.error().not_a_file()) return std::unexpected(not_a_file_error(local));
    // A path that cannot be looked up fails as its metadata read; one that can but not be opened
    // (a folder, no permission) with the system's text of the open.
    struct stat sb {};
    if (::stat(local.c_str(), &sb) != 0) return std::unexpected(err_read(local, std::error_code(errno, std::generic_category())));
    return fail(system_text(in.error().err));
  }
  return drive_upload(client, in->get(), local, name, parent, existing, chunk_mb, progress, cancel, note);
}

Result<std::string> drive_upload(const GoogleClient& client, int fd, const fs::path& local, const std::string& name,
                                 const std::string& parent, const std::optional<std::string>& existing,
                                 uint64_t chunk_mb, const ProgressFn& progress, const rt::CancelToken& cancel,
                                 NewFileNote* note) {
  // The task's token also cuts the waits between failed chunks short.
  const GoogleClient c = client.cancel ? client : client.with_cancel(cancel);
  // The reads that settle a create a cancel does not cut: stopped by the cancel, they would leave
  // a file Drive made untold. Their requests' time-outs bound them.
  const GoogleClient settling = c.with_cancel(rt::CancelToken());
  if (existing) {
    if (auto st = check_id(*existing); !st) return std::unexpected(st.error());
  }
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return std::unexpected(err_read(local, std::error_code(errno, std::generic_category())));
  uint64_t size = static_cast<uint64_t>(sb.st_size);

  if (existing) note = nullptr;  // an update keeps its id: there is nothing to tell apart
  // The id goes with the file from its first send to its last, whatever the attempt. A file
  // that began with the name listing goes on with it.
  if (note && !note->id && !note->before && note->ids) {
    auto got = note->ids->take(c);
    if (!got) return std::unexpected(got.error());
    note->id = std::move(*got);
  }
  const std::optional<std::string> new_id = note ? note->id : std::nullopt;

  json meta = {{"name", name}};
  if (new_id) meta["id"] = *new_id;
  meta["modifiedTime"] = rfc3339_upload_time(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
  if (!existing) meta["parents"] = json::array({parent});
  const std::string meta_text = meta.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string mime = mime_for_path(local);
  const std::string method = existing ? "PATCH" : "POST";
  const std::string path = existing ? "/upload/drive/v3/files/" + *existing : std::string("/upload/drive/v3/files");
  auto report = [&](uint64_t n) {
    if (progress) progress(n);
  };
  // Right before a send: the first one notes what the parent holds under the name; one after a
  // reply left unsettled settles it first, and a file found then is the result, sent no more.
  // `md5` gives the digest of the bytes about to be sent (the same as the last attempt's, unless
  // the file changed).
  auto before_send = [&](uint64_t sending, const std::function<Result<std::string>()>& md5)
      -> std::optional<Result<std::string>> {
    if (!note || new_id) return std::nullopt;
    if (!note->before) {
      auto listed = list_named(c, parent, name);
      if (!listed) return std::unexpected(listed.error());
      std::set<std::string> ids;
      for (const auto& it : *listed) ids.insert(it.id);
      note->before = std::move(ids);
      return std::nullopt;
    }
    if (!note->unsettled) return std::nullopt;
    auto digest = md5();
    if (!digest) return std::unexpected(digest.error());
    auto found = find_sent(c, parent, name, *note->before, sending, *digest);
    if (!found) return std::unexpected(found.error());
    note->unsettled = false;
    if (!*found) return std::nullopt;
    report(sending);
    return **found;
  };
  // Drive would not take the id: the file goes again with a fresh one, and after a second
  // refusal without ids (the pool then gives none).
  auto retake = [&]() -> Result<std::string> {
    auto next = note->ids->after_unusable(c, note->id_refusals);
    if (!next) return std::unexpected(next.error());
    note->id = std::move(*next);
    note->before.reset();
    note->unsettled = false;
    return drive_upload(client, fd, local, name, parent, existing, chunk_mb, progress, cancel, note);
  };
  // A 2xx reply without a readable id: Drive may hold the file all the same.
  auto settle = [&](Result<std::string> id, uint64_t sent, const std::function<Result<std::string>()>& md5)
      -> Result<std::string> {
    if (id || !note) return id;
    if (new_id) return file_of_id(settling, *new_id, name, sent, md5, false);
    note->unsettled = true;
    auto digest = md5();
    if (!digest) return std::unexpected(digest.error());
    auto found = find_sent(settling, parent, name, *note->before, sent, *digest);
    if (!found) return std::unexpected(found.error());
    note->unsettled = false;
    if (*found) return **found;
    return id;  // not there: the caller's next attempt sends it again
  };

  if (size <= kMultipartLimit) {
    // Read whole before anything is sent: a read failure is known at once instead of as a
    // network error after every attempt, and what goes up is the file as it is now, also when
    // it changed since its size was read.
    //
    // The file is read straight into the body behind its head. The boundary is drawn first and
    // checked against the bytes once they are in; a clash (a boundary line inside the file would
    // end its part early and Drive would keep a cut file) draws another and builds the body anew.
    std::string boundary = multipart_boundary([&](std::string_view b) { return meta_text.find(b) == std::string::npos; });
    auto head_for = [&](const std::string& b) {
      return fmt::format("--{0}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{1}\r\n--{0}\r\nContent-Type: {2}\r\n\r\n", b,
                         meta_text, mime);
    };
    auto body = std::make_shared<std::string>(head_for(boundary));
    const size_t head_len = body->size();
    body->reserve(head_len + size_t(size) + 1 + boundary.size() + 8);
    if (auto st = append_file(fd, *body, kMultipartLimit + 1); !st) return std::unexpected(st.error());
    const uint64_t read = body->size() - head_len;
    const std::string_view data = std::string_view(*body).substr(head_len);
    if (data.find(boundary) != std::string_view::npos) {
      boundary = multipart_boundary(
          [&](std::string_view b) { return meta_text.find(b) == std::string::npos && data.find(b) == std::string::npos; });
      std::string rebuilt = head_for(boundary);
      rebuilt.reserve(rebuilt.size() + data.size() + boundary.size() + 8);
      rebuilt += data;
      *body = std::move(rebuilt);
    }
    const std::string tail = fmt::format("\r\n--{}--", boundary);
    if (read <= kMultipartLimit) {
      *body += tail;
      std::string url = c.drive_base + path + "?uploadType=multipart&fields=id&supportsAllDrives=true";
      std::shared_ptr<const std::string> bytes = std::move(body);
      auto sent_md5 = [&]() -> Result<std::string> {
        Md5 md5;
        md5.add(bytes->data() + (bytes->size() - tail.size() - read), size_t(read));
        return md5.hex();
      };
      if (auto done = before_send(read, sent_md5)) return *done;
      // Without an id, sending again after a reply that never came could make a second file,
      // neither the scheme nor the transport sends it again: the attempt ends there, and the
      // next one lists the name before it sends.
      // Counted before the scheme looks at the cancel: a cancelled task that saw no count here
      // knows this file sends nothing more.
      std::optional<UncutSend> counted;
      counted.emplace(note ? note->uncut : nullptr);
      std::function<bool()> may_retry;
      if (note && !new_id)
        may_retry = [note] {
          note->unsettled = true;
          return false;
        };
      // A server error may come after Drive made the file: without an id it ends the attempt like
      // a reply that never came.
      std::function<bool(long)> ends;
      if (may_retry)
        ends = [note](long status) {
          if (status < 500) return false;
          note->unsettled = true;
          return true;
        };
      auto res = send_with_retry(c, [&] {
        http::Request r;
        r.method = method;
        r.url = url;
        r.headers.emplace_back("Content-Type", fmt::format("multipart/related; boundary={}", boundary));
        r.body = shared_body(bytes, bool(may_retry));
        r.timeout = kMultipartTimeout;
        // A cancel does not cut a request whose few bytes may all be on their way: the file
        // would be lost after it was sent. Further attempts still stop at the cancel.
        r.cancel = rt::CancelToken();
        return r;
      }, may_retry, ends);
      // The transport's own text would only tell of the refused second send.
      if (!res && may_retry && note->unsettled)
        return fail(fmt::format("Lỗi mạng khi gửi {}; Drive được kiểm tra lại trước khi gửi lần nữa", name));
      if (!res) return std::unexpected(res.error());
      if (new_id && note->ids && id_not_usable(res->status, res->body)) {
        counted.reset();
        return retake();
      }
      if (res->status == 409 && new_id) {
        auto held = file_of_id(settling, *new_id, name, read, sent_md5, true);
        if (held) report(read);
        return held;
      }
      auto reply = google_reply(*res);
      if (!reply) return std::unexpected(reply.error());
      report(read);
      return settle(id_from(*reply), read, sent_md5);
    }
    // It grew past the limit since its size was read: it goes the resumable way, at its size now.
    body.reset();
    if (::fstat(fd, &sb) != 0) return std::unexpected(err_read(local, std::error_code(errno, std::generic_category())));
    size = static_cast<uint64_t>(sb.st_size);
  }

  // Resumable: the start goes through the scheme with the token; the session address is the
  // credential for the chunks, which carry no token.
  auto sent_md5 = [&]() { return file_md5(fd, size); };
  if (auto done = before_send(size, sent_md5)) return *done;
  std::string start_url = c.drive_base + path + "?uploadType=resumable&fields=id&supportsAllDrives=true";
  auto start = send_with_retry(c, [&] {
    http::Request r;
    r.method = method;
    r.url = start_url;
    r.headers.emplace_back("X-Upload-Content-Type", mime);
    r.headers.emplace_back("X-Upload-Content-Length", std::to_string(size));
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = http::BodySource::from_string(meta_text);
    return r;
  });
  if (!start) return std::unexpected(start.error());
  if (new_id && note->ids && id_not_usable(start->status, start->body)) return retake();
  if (start->status == 409 && new_id) {
    auto held = file_of_id(c, *new_id, name, size, sent_md5, true);
    if (held) report(size);
    return held;
  }
  auto loc = start->header("location");
  if (start->status < 200 || start->status > 299 || !loc || !visible_ascii(*loc) || loc->empty())
    return std::unexpected(fatal_reply(*start));
  const std::string session = *loc;
  // The file's bytes follow this address: only Drive's own host, over https (or a loopback
  // stand-in), may receive them, whatever the reply says.
  if (!http::may_carry_secret(session) || !http::url_host(session) || http::url_host(session) != http::url_host(c.drive_base))
    return fail_fatal("Google trả địa chỉ tải lên không hợp lệ");

  const uint64_t chunk = std::max<uint64_t>(chunk_mb, 8) * kMiB;
  uint64_t offset = 0;
  int failures = 0;

  auto send_put = [&](std::string range, std::optional<http::BodySource> body, std::chrono::milliseconds timeout,
                      bool cancellable = true) {
    http::Request r;
    r.method = "PUT";
    r.url = session;
    r.headers.emplace_back("Content-Range", std::move(range));
    r.body = std::move(body);
    r.timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(c.json_timeout);
    r.stall = c.stall;
    if (cancellable) r.cancel = cancel;
    return c.http().send(r);
  };

  // Asks Google what it holds. Returns the finished upload's result when it says it is complete.
  auto status_query = [&]() -> std::optional<Result<std::string>> {
    auto q = send_put(fmt::format("bytes */{}", size), std::nullopt, std::chrono::milliseconds(0));
    if (!q) return std::nullopt;
    if (q->status == 308) {
      if (note) note->unsettled = false;  // the session is not complete: no file was made
      auto last = parse_range_end(*q);
      uint64_t next = last ? std::min(*last + 1, size) : 0;
      if (next > offset) report(next - offset);
      offset = next;
    } else if (q->status >= 200 && q->status <= 299) {
      report(size - offset);
      return settle(id_from_body(*q), size, sent_md5);
    }
    return std::nullopt;
  };

  auto count_failure = [&]() -> std::optional<Error> {
    if (cancel.is_cancelled()) return Error(kCancelledText);
    if (++failures > kChunkFailuresMax) return Error(fmt::format("Rớt mạng quá nhiều lần khi tải {}", name));
    if (!c.wait(chunk_retry_wait(failures)) || cancel.is_cancelled()) return Error(kCancelledText);
    return std::nullopt;
  };

  while (true) {
    if (cancel.is_cancelled()) return fail(kCancelledText);
    if (offset >= size) {
      // Google holds every byte but has not answered with the file yet: ask for it rather than
      // send an empty chunk.
      if (auto done = status_query()) return *done;
      if (offset >= size) {
        if (auto e = count_failure()) return std::unexpected(*e);
      }
      continue;
    }
    const uint64_t end = std::min(offset + chunk, size);
    struct stat now {};
    if (::fstat(fd, &now) != 0) return fail(system_text(errno));
    if (static_cast<uint64_t>(now.st_size) < end) return fail("early eof");
    // The last chunk runs to its end whatever the cancel: when it succeeds the whole file is on
    // Drive, and cutting it would lose a file already sent. An earlier chunk is cut at once,
    // since the upload would end at the next check all the same.
    std::optional<UncutSend> counted;
    if (end == size) counted.emplace(note ? note->uncut : nullptr);
    if (cancel.is_cancelled()) return fail(kCancelledText);
    auto r = send_put(fmt::format("bytes {}-{}/{}", offset, end - 1, size), http::BodySource::from_fd(fd, local, offset, end - offset),
                      kChunkTimeout, end < size);
    if (r && r->status == 308) {
      auto last = parse_range_end(*r);
      uint64_t next = last ? std::min(*last + 1, size) : end;
      report(next > offset ? std::min(next - offset, end - offset) : 0);
      offset = next;
      failures = 0;
      continue;
    }
    if (r && r->status >= 200 && r->status <= 299) {
      report(end - offset);
      return settle(id_from_body(*r), size, sent_md5);
    }
    if (r && r->status == 409 && new_id) {
      auto held = file_of_id(settling, *new_id, name, size, sent_md5, true);
      if (held) report(size - offset);
      return held;
    }
    if (r && (r->status == 400 || r->status == 403 || r->status == 409 || r->status == 411 || r->status == 413))
      return std::unexpected(fatal_reply(*r));
    // The last chunk may have completed the file: without an id, the next attempt lists first.
    if (!r && end == size && note && !new_id) note->unsettled = true;
    counted.reset();
    if (auto e = count_failure()) return std::unexpected(*e);
    if (auto done = status_query()) return *done;
  }
}

}  // namespace vel::google
