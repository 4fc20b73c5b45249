#include "download_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "fd.h"
#include "fs_util.h"
#include "nas_copy.h"
#include "rfc3339.h"

namespace vel {

namespace fs = std::filesystem;

Error err_create_dir(const fs::path& path, const std::string& why) {
  return Error(fmt::format("Không tạo được thư mục {}: {}", path_display(path), why));
}

Error err_download_dropped(const google::Item& item, const std::string& why) {
  return Error(fmt::format("Rớt mạng khi tải {}: {}", item.name, why));
}

Error err_zip_writer_stopped() { return Error("Bộ ghi ZIP đã dừng"); }

fs::path download_part_path(const fs::path& dest) {
  const std::string name = dest.filename().native();
  size_t dot = name.rfind('.');
  bool has_ext = dot != std::string::npos && dot != 0;
  return part_path(dest, has_ext ? ".part" : "..part");
}

Result<std::string> download_url(const google::GoogleClient& c, const google::Item& item) {
  const auto* ex = google::drive_export_for(item.mimeType);
  return google::drive_media_url(c, item.id, ex ? std::string(ex->mime) : std::string());
}

namespace {

// The temporary file of one download, opened on the first bytes. Opened without following a
// link, so a link planted under the ".part" name is replaced, never written through.
class PartWriter {
 public:
  explicit PartWriter(fs::path tmp) : tmp_(std::move(tmp)) {}

  Status open() {
    if (fd_) return {};
    // Whatever holds the name from before (a leftover, a planted link or hard link) is unlinked
    // and a new file made in its place, so nothing is ever written through it.
    if (::unlink(tmp_.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
    int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail_errno(errno);
    fd_.emplace(fd);
    return {};
  }
  bool write(std::string_view piece) { return write_all(fd_->get(), piece.data(), piece.size()); }

  // Stamps the time before the rename, so the file never shows under its name with another time.
  Status finish(const fs::path& dest, int64_t mtime) {
    if (mtime > 0) {
      struct timespec ts[2] = {{0, UTIME_OMIT}, {time_t(mtime), 0}};
      (void)::futimens(fd_->get(), ts);
    }
    bool closed = fd_->close();
    fd_.reset();
    if (!closed) return fail_errno(errno);
    if (::rename(tmp_.c_str(), dest.c_str()) != 0) return fail_errno(errno);
    return {};
  }
  void discard() {
    fd_.reset();
    ::unlink(tmp_.c_str());
  }

 private:
  fs::path tmp_;
  std::optional<UniqueFd> fd_;
};

}  // namespace

Status download_to_path(const google::GoogleClient& c, Task& task, const google::Item& item, const fs::path& dest,
                        std::chrono::seconds stall) {
  auto url = download_url(c, item);
  if (!url) return fail(url.error());
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  PartWriter part(download_part_path(dest));
  uint64_t counted = 0;
  std::optional<Error> write_err;
  auto undo = [&](Error e) -> Status {
    task.done.fetch_sub(counted);
    return fail(std::move(e));
  };
  auto sink = [&](std::string_view piece) {
    if (task.cancel.is_cancelled()) return false;
    if (auto st = part.open(); !st) {
      write_err = st.error();
      return false;
    }
    if (!part.write(piece)) {
      write_err = fail_errno(errno).error();
      return false;
    }
    counted += piece.size();
    task.done.fetch_add(piece.size());
    return true;
  };
  bool started = false;
  auto got = google::drive_fetch(c, *url, stall, sink, &started);
  if (task.cancel.is_cancelled()) {
    part.discard();
    return undo(Error(kCancelledText));
  }
  if (write_err) return undo(*write_err);
  if (!got) return undo(started && !got.error().is_fatal() ? err_download_dropped(item, got.error().message())
                                                           : got.error());
  if (auto st = part.open(); !st) return undo(st.error());  // an empty body still makes a file
  if (auto st = part.finish(dest, rfc3339_secs_or_zero(item.modifiedTime)); !st) return undo(st.error());
  return {};
}

}  // namespace vel
