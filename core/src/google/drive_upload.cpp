// Putting one local file on Drive. Bodies are read from the file as curl sends them: neither a
// whole file nor a whole chunk is ever held in memory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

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

// A text, then `length` bytes of a file, then another text: the multipart body of a small file.
http::BodySource sandwich(std::string head, fs::path path, uint64_t length, std::string tail) {
  struct State {
    std::string head, tail;
    fs::path path;
    uint64_t length = 0, pos = 0;
    std::FILE* f = nullptr;
    ~State() {
      if (f) std::fclose(f);
    }
  };
  auto st = std::make_shared<State>();
  st->head = std::move(head);
  st->tail = std::move(tail);
  st->path = std::move(path);
  st->length = length;
  http::BodySource src;
  src.length = st->head.size() + length + st->tail.size();
  src.read = [st](char* buf, size_t len) -> Result<size_t> {
    size_t n = 0;
    while (n < len) {
      uint64_t p = st->pos;
      if (p < st->head.size()) {
        size_t k = std::min<uint64_t>(len - n, st->head.size() - p);
        std::memcpy(buf + n, st->head.data() + p, k);
        n += k, st->pos += k;
      } else if (p < st->head.size() + st->length) {
        if (!st->f) {
          st->f = std::fopen(st->path.c_str(), "rb");
          if (!st->f) return fail(std::string(std::strerror(errno)));
        }
        size_t want = std::min<uint64_t>(len - n, st->head.size() + st->length - p);
        size_t got = std::fread(buf + n, 1, want, st->f);
        if (got == 0) return fail(std::ferror(st->f) ? std::string(std::strerror(errno)) : std::string("early eof"));
        n += got, st->pos += got;
      } else {
        uint64_t q = p - st->head.size() - st->length;
        if (q >= st->tail.size()) break;
        size_t k = std::min<uint64_t>(len - n, st->tail.size() - q);
        std::memcpy(buf + n, st->tail.data() + q, k);
        n += k, st->pos += k;
      }
    }
    return n;
  };
  src.rewind = [st] {
    st->pos = 0;
    if (st->f) {
      std::fclose(st->f);
      st->f = nullptr;
    }
    return true;
  };
  return src;
}

Result<std::string> id_from(const json& reply) {
  if (reply.is_object() && reply.contains("id") && reply["id"].is_string()) return reply["id"].get<std::string>();
  return fail("Google không trả mã tệp");
}

Result<std::string> id_from_body(const http::Response& r) {
  json v = json::parse(r.body, nullptr, false);
  return id_from(v.is_discarded() ? json::object() : v);
}

bool visible_ascii(std::string_view s) {
  for (unsigned char ch : s)
    if (!(ch == '\t' || (ch >= 32 && ch <= 126))) return false;
  return true;
}

std::string system_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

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
                                 uint64_t chunk_mb, const ProgressFn& progress, const rt::CancelToken& cancel) {
  // The task's token also cuts the waits between failed chunks short.
  const GoogleClient c = client.cancel ? client : client.with_cancel(cancel);
  if (existing) {
    if (auto st = check_id(*existing); !st) return std::unexpected(st.error());
  }
  struct stat sb {};
  if (::stat(local.c_str(), &sb) != 0) return std::unexpected(err_read(local, std::error_code(errno, std::generic_category())));
  const uint64_t size = static_cast<uint64_t>(sb.st_size);

  json meta = {{"name", name}};
  meta["modifiedTime"] = rfc3339_upload_time(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
  if (!existing) meta["parents"] = json::array({parent});
  const std::string meta_text = meta.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string mime = mime_for_path(local);
  const std::string method = existing ? "PATCH" : "POST";
  const std::string path = existing ? "/upload/drive/v3/files/" + *existing : std::string("/upload/drive/v3/files");
  auto report = [&](uint64_t n) {
    if (progress) progress(n);
  };

  if (size <= kMultipartLimit) {
    std::FILE* probe = std::fopen(local.c_str(), "rb");
    if (!probe) return fail(system_text(errno));
    std::fclose(probe);
    std::string url = c.drive_base + path + "?uploadType=multipart&fields=id&supportsAllDrives=true";
    std::string head = fmt::format("--{0}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{1}\r\n--{0}\r\nContent-Type: {2}\r\n\r\n",
                                   kBoundary, meta_text, mime);
    std::string tail = fmt::format("\r\n--{}--", kBoundary);
    auto res = send_with_retry(c, [&] {
      http::Request r;
      r.method = method;
      r.url = url;
      r.headers.emplace_back("Content-Type", fmt::format("multipart/related; boundary={}", kBoundary));
      r.body = sandwich(head, local, size, tail);
      r.timeout = kMultipartTimeout;
      return r;
    });
    if (!res) return std::unexpected(res.error());
    auto reply = google_reply(*res);
    if (!reply) return std::unexpected(reply.error());
    report(size);
    return id_from(*reply);
  }

  // Resumable: the start goes through the scheme with the token; the session address is the
  // credential for the chunks, which carry no token.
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
  auto loc = start->header("location");
  if (start->status < 200 || start->status > 299 || !loc || !visible_ascii(*loc) || loc->empty())
    return std::unexpected(fatal_reply(*start));
  const std::string session = *loc;

  const uint64_t chunk = std::max<uint64_t>(chunk_mb, 8) * kMiB;
  uint64_t offset = 0;
  int failures = 0;

  auto send_put = [&](std::string range, std::optional<http::BodySource> body, std::chrono::milliseconds timeout) {
    http::Request r;
    r.method = "PUT";
    r.url = session;
    r.headers.emplace_back("Content-Range", std::move(range));
    r.body = std::move(body);
    r.timeout = timeout;
    r.cancel = cancel;
    return c.http().send(r);
  };

  // Asks Google what it holds. Returns the finished upload's result when it says it is complete.
  auto status_query = [&]() -> std::optional<Result<std::string>> {
    auto q = send_put(fmt::format("bytes */{}", size), std::nullopt, std::chrono::milliseconds(0));
    if (!q) return std::nullopt;
    if (q->status == 308) {
      auto last = parse_range_end(*q);
      uint64_t next = last ? std::min(*last + 1, size) : 0;
      if (next > offset) report(next - offset);
      offset = next;
    } else if (q->status >= 200 && q->status <= 299) {
      report(size - offset);
      return id_from_body(*q);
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
    if (::stat(local.c_str(), &now) != 0) return fail(system_text(errno));
    if (static_cast<uint64_t>(now.st_size) < end) return fail("early eof");
    auto r = send_put(fmt::format("bytes {}-{}/{}", offset, end - 1, size), http::BodySource::from_file(local, offset, end - offset),
                      kChunkTimeout);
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
      return id_from_body(*r);
    }
    if (r && (r->status == 400 || r->status == 403 || r->status == 409 || r->status == 411 || r->status == 413))
      return std::unexpected(fatal_reply(*r));
    if (auto e = count_failure()) return std::unexpected(*e);
    if (auto done = status_query()) return *done;
  }
}

}  // namespace vel::google
