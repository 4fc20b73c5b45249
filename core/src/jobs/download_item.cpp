#include "download_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "fd.h"
#include "fs_util.h"
#include "rfc3339.h"

namespace vel {

namespace fs = std::filesystem;

namespace {
constexpr size_t kWriteBlock = 256 * 1024;
}  // namespace

Error err_create_dir(const fs::path& path, const std::string& why) {
  return Error(fmt::format("Không tạo được thư mục {}: {}", path_display(path), why));
}

Error err_download_dropped(const google::Item& item, const std::string& why) {
  return Error(fmt::format("Rớt mạng khi tải {}: {}", item.name, why));
}

Error err_zip_writer_stopped() { return Error("Bộ ghi ZIP đã dừng"); }

std::string download_part_name(std::string_view name) {
  size_t dot = name.rfind('.');
  bool has_ext = dot != std::string_view::npos && dot != 0;
  return has_ext ? part_name(name) : part_name(std::string(name) + ".");
}

std::string download_part_rel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return download_part_name(rel);
  return std::string(rel.substr(0, slash + 1)) + download_part_name(rel.substr(slash + 1));
}

Result<std::string> download_url(const google::GoogleClient& c, const google::Item& item) {
  const auto* ex = google::drive_export_for(item.mimeType);
  return google::drive_media_url(c, item.id, ex ? std::string(ex->mime) : std::string());
}

namespace {

// The download, with the last step (the rename of the finished temporary) left to `publish`:
// false from it means the file was not published and the download counts as not made.
Result<bool> fetch_and_publish(const google::GoogleClient& c, Task& task, const google::Item& item,
                               const WriteRoot& root, std::string_view rel, std::chrono::seconds stall,
                               bool flush, const std::function<Result<bool>(PartFile&)>& publish) {
  if (auto ok = check_rel_path(rel); !ok) return fail(ok.error());
  auto url = download_url(c, item);
  if (!url) return fail(url.error());
  const std::string_view leaf = rel.substr(rel.rfind('/') + 1);  // npos + 1 is the whole
  // Made on the first bytes, so a request that fails at once leaves the folder as it was.
  std::optional<PartFile> part;
  auto open = [&]() -> Status {
    if (part) return {};
    auto p = root.create(rel, download_part_name(leaf));
    if (!p) return fail(p.error());
    part.emplace(std::move(*p));
    return {};
  };
  uint64_t counted = 0;
  std::optional<Error> write_err;
  auto undo = [&](Error e) -> std::unexpected<Error> {
    part.reset();  // removes the temporary
    task.done.fetch_sub(counted);
    return fail(std::move(e));
  };
  // curl hands the body over in pieces of at most 16 KiB; they are gathered and written in
  // larger blocks, an eighth of the system calls for a large file and one for a small one. Each
  // worker thread keeps its block from one file to the next, so a small file costs no allocation.
  thread_local std::string pending;
  pending.clear();
  auto write_pending = [&]() -> bool {
    if (auto st = open(); !st) {
      write_err = st.error();
      return false;
    }
    if (!write_all(part->fd(), pending.data(), pending.size())) {
      write_err = Error(fmt::format("Không ghi được {}: {}", path_display(part->shown()),
                                    std::error_code(errno, std::generic_category()).message()));
      return false;
    }
    pending.clear();
    return true;
  };
  auto sink = [&](std::string_view piece) {
    if (task.cancel.is_cancelled()) return false;
    // A large body gets the whole block at once instead of growing into twice its size.
    if (pending.size() + piece.size() > 64 * 1024 && pending.capacity() < kWriteBlock)
      pending.reserve(kWriteBlock + 64 * 1024);
    pending.append(piece);
    if (pending.size() >= kWriteBlock && !write_pending()) return false;
    counted += piece.size();
    task.done.fetch_add(piece.size());
    return true;
  };
  bool started = false;
  auto got = google::drive_fetch(c, *url, stall, sink, &started);
  if (task.cancel.is_cancelled()) return undo(Error(kCancelledText));
  if (write_err) return undo(*write_err);
  if (!got) return undo(started && !got.error().is_fatal() ? err_download_dropped(item, got.error().message())
                                                           : got.error());
  // Also makes the file of an empty body.
  if (!write_pending()) return undo(*write_err);
  if (auto st = part->finish({.mtime = rfc3339_secs_or_zero(item.modifiedTime), .flush = flush}); !st)
    return undo(st.error());
  auto published = publish(*part);
  if (!published) return undo(published.error());
  if (!*published) {
    part.reset();
    task.done.fetch_sub(counted);
  }
  return *published;
}

}  // namespace

Status download_to_path(const google::GoogleClient& c, Task& task, const google::Item& item, const WriteRoot& root,
                        std::string_view rel, std::chrono::seconds stall, bool flush) {
  auto r = fetch_and_publish(c, task, item, root, rel, stall, flush, [](PartFile& part) -> Result<bool> {
    if (auto st = part.publish(); !st) return fail(st.error());
    return true;
  });
  if (!r) return fail(r.error());
  return {};
}

Result<bool> download_to_path_if(const google::GoogleClient& c, Task& task, const google::Item& item,
                                 const WriteRoot& root, std::string_view rel, const TargetSeen& seen,
                                 std::chrono::seconds stall) {
  // Flushed before it takes its name: in a sync a short file under Drive's time would pass for an
  // edit and be uploaded over the good copy.
  return fetch_and_publish(c, task, item, root, rel, stall, /*flush=*/true, [&](PartFile& part) { return part.publish_if(seen); });
}

}  // namespace vel
