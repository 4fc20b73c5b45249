#include "photos_worker.h"

#include <atomic>

#include <fmt/format.h>

#include "names.h"
#include "photos.h"

namespace vel {

namespace {

void send_in_pieces(const PhotosTarget& target, Task& task, const std::vector<PhotosBatchItem>& items) {
  for (size_t i = 0; i < items.size(); i += kPhotosBatch) {
    size_t end = std::min<size_t>(i + kPhotosBatch, items.size());
    std::vector<PhotosBatchItem> piece(items.begin() + long(i), items.begin() + long(end));
    photos_add_batch(target.client, task, piece, target.album);
  }
}

}  // namespace

void photos_add_batch(const google::GoogleClient& client, Task& task, const std::vector<PhotosBatchItem>& items,
                      const std::optional<std::string>& album) {
  const uint64_t n = items.size();
  auto made = google::photos_batch_create(client, items, album);
  if (!made) {
    // The call was cut by the user's cancel, not refused by Google.
    if (task.cancel.is_cancelled()) return;
    task.err.fetch_add(n - 1);  // record_fail counts the last one
    record_fail(task, fmt::format("Thêm {} ảnh vào thư viện", n), made.error());
    return;
  }
  uint64_t a = std::min<uint64_t>(*made, n);
  task.ok.fetch_add(a);
  if (a < n) {
    task.err.fetch_add(n - a);
    log_line(task, fmt::format("Google Photos không nhận {} tệp (định dạng không hỗ trợ?)", n - a));
  }
}

void photos_upload_worker(const std::string& display, uint64_t position, const LocalFile& file,
                          const std::shared_ptr<PhotosTarget>& target) {
  Task& task = *target->task;
  auto current = begin_current(target->task, display);
  const std::string name(split_dir_name(file.rel).second);

  run_file_attempts(
      task, display,
      [&]() -> Status {
        std::atomic<uint64_t> sent{0};
        auto token = google::photos_upload_bytes(target->client, file.src, sent);
        if (!token) return fail(token.error());
        task.done.fetch_add(sent.load());

        std::lock_guard lk(target->batch_mu);
        PhotosBatch& b = target->batch;
        b.parked[position] = {*token, name};
        std::vector<PhotosBatchItem> ready;
        for (;;) {
          auto first = b.parked.find(b.next);
          auto last = b.parked.find(b.next + kPhotosBatch - 1);
          if (first == b.parked.end() || last == b.parked.end()) break;
          // Positions are unique keys, so both ends present and 50 keys between them means the
          // whole window is there.
          if (std::distance(first, std::next(last)) != long(kPhotosBatch)) break;
          for (auto it = first; it != std::next(last);) {
            ready.push_back(std::move(it->second));
            it = b.parked.erase(it);
          }
          b.next += kPhotosBatch;
        }
        send_in_pieces(*target, task, ready);
        return {};
      },
      target->wait);
}

void photos_final_flush(PhotosTarget& target) {
  std::vector<PhotosBatchItem> rest;
  {
    std::lock_guard lk(target.batch_mu);
    for (auto& [pos, item] : target.batch.parked) rest.push_back(std::move(item));
    target.batch.parked.clear();
  }
  send_in_pieces(target, *target.task, rest);
}

}  // namespace vel
