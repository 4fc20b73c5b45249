/*
 * Streams an installer into a part file under a size bound, and computes the SHA-256 of a file on
 * disk. The head callback checks status and length and opens the file; the body callback then
 * writes chunks and asks ProgressGate whether to report. Both callbacks leave their reason for
 * stopping in locals of download_installer, which turns them into one error after send returns.
 */
#include "download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include "child.h"
#include "fd.h"

namespace vel::update {

namespace fs = std::filesystem;

bool ProgressGate::due(rt::SteadyTime now, uint64_t done, uint64_t total) {
  std::lock_guard lk(mu_);
  // Reaching the total bypasses the window, so the final figure is not swallowed. With an unknown
  // total of 0, only the time counts once bytes have arrived.
  if (now - last_ < std::chrono::milliseconds(200) && done != total) return false;
  last_ = now;
  return true;
}

namespace {

// The update folder is ours alone (0700); a file of the same name is replaced, and a link
// planted there is removed rather than written through.
Result<int> create_replacing(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  // O_EXCL makes the open fail if the name reappears after the unlink, instead of opening whatever
  // is there now.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  return fd;
}

}  // namespace

Status download_installer(const http::Client& client, const Download& d, ProgressGate& gate) {
  http::Request rq;
  rq.url = d.url;
  // No whole-transfer limit (an installer on a slow line takes long), but a line gone silent ends it.
  rq.stall = d.stall;

  bool head_seen = false;
  long bad_status = 0;
  std::optional<Error> file_error, size_error;
  bool capped = false;
  std::optional<UniqueFd> out;
  // The body callback keeps done <= limit. The bound starts from the manifest's size or max_bytes,
  // and the head may replace it with the announced length.
  uint64_t done = 0, total = d.size, limit = d.size ? d.size : d.max_bytes;

  rq.on_head = [&](long status, std::optional<uint64_t> length) {
    head_seen = true;
    // Refusing here, before the file is created, keeps an error page out of the part file.
    if (status < 200 || status > 299) {
      bad_status = status;
      return false;
    }
    if (length && d.size && *length != d.size) {
      size_error = Error(fmt::format("Bộ cài trên trang tải dài {} byte, khác với {} byte đã công bố. Hãy thử lại sau.",
                                     *length, d.size));
      return false;
    }
    if (length) {
      total = *length;
      limit = *length;
    }
    auto fd = create_replacing(d.part);
    if (!fd) {
      file_error = fd.error();
      return false;
    }
    out.emplace(*fd);
    return true;
  };
  rq.on_body = [&](std::string_view chunk) {
    // Subtracting cannot wrap because done never passes limit, whereas done + chunk.size() could
    // overflow. With limit 100 and done 90, a chunk of 11 is refused before any of it is written.
    if (chunk.size() > limit - done) {
      capped = true;
      return false;
    }
    if (!write_all(out->get(), chunk.data(), chunk.size())) {
      file_error = Error(os_error_text(errno));
      return false;
    }
    done += chunk.size();
    if (d.report && gate.due(rt::now(), done, total)) d.report(done, total);
    return true;
  };

  auto resp = client.send(rq);
  // The callbacks' own reasons are read before resp, so a stop they asked for is not reported as a
  // lost connection.
  if (size_error) return fail(*size_error);
  if (capped) {
    // What came is not the installer the manifest describes; keeping it would only hold the disk.
    out.reset();
    ::unlink(d.part.c_str());
    return fail(fmt::format("Bộ cài tải về vượt quá {} byte, đã dừng tải. Hãy thử lại sau.", limit));
  }
  if (file_error) return fail(*file_error);
  if (bad_status) return fail(fmt::format("Trang tải báo lỗi {} khi tải bộ cài", bad_status));
  if (!resp) {
    const char* what = head_seen ? "Rớt mạng khi tải bộ cài: {}" : "Không tải được bộ cài: {}";
    return fail(fmt::format(fmt::runtime(what), resp.error().message()));
  }
  if (resp->status < 200 || resp->status > 299) return fail(fmt::format("Trang tải báo lỗi {} khi tải bộ cài", resp->status));
  if (!resp->complete) return fail("Rớt mạng khi tải bộ cài: kết nối bị cắt");
  if (!out) {
    // An empty body never reached the sink; the installer is still an (empty) file.
    auto fd = create_replacing(d.part);
    if (!fd) return fail(fd.error());
    out.emplace(*fd);
  }
  // Closing explicitly lets a late write error reach the caller; a destructor could not return it.
  if (!out->close()) return fail(os_error_text(errno));
  return {};
}

Result<std::string> hash_file_sha256(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(os_error_text(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("Không tính được mã kiểm tra");
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; the same read is simply repeated.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 sets len to 32, giving 64 digits. They are lower case to match the manifest digest,
  // which fetch_update_info lowers, since install_update compares the two as plain strings.
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace vel::update
