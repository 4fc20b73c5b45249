#include "photos_worker.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "names.h"
#include "photos.h"
#include "text.h"

namespace vel {

namespace {

void send_in_pieces(PhotosTarget& target, const std::vector<PhotosParked>& entries) {
  for (size_t i = 0; i < entries.size(); i += kPhotosBatch) {
    size_t end = std::min<size_t>(i + kPhotosBatch, entries.size());
    photos_add_batch(target, std::vector<PhotosParked>(entries.begin() + long(i), entries.begin() + long(end)));
  }
}

}  // namespace

std::vector<PhotosParked> take_ready_windows(PhotosBatch& b) {
  std::vector<PhotosParked> ready;
  for (;;) {
    auto first = b.parked.find(b.next);
    auto last = b.parked.find(b.next + kPhotosBatch - 1);
    if (first == b.parked.end() || last == b.parked.end()) break;
    // The window's end is fixed before anything is erased: an iterator taken from an erased
    // node is no end to stop at.
    const auto stop = std::next(last);
    // Positions are unique keys, so both ends present and 50 keys between them means the whole
    // window is there.
    if (std::distance(first, stop) != long(kPhotosBatch)) break;
    for (auto it = first; it != stop; ++it) ready.push_back(std::move(it->second));
    b.parked.erase(first, stop);
    b.next += kPhotosBatch;
  }
  return ready;
}

void photos_add_batch(PhotosTarget& target, const std::vector<PhotosParked>& entries) {
  Task& task = *target.task;
  const uint64_t n = entries.size();
  std::vector<PhotosBatchItem> items;
  items.reserve(n);
  for (const auto& e : entries) items.push_back(e.item);
  // Counted before the cancel is looked at: a cancelled task that sees no count knows that no
  // batch of its is on its way.
  task.uncut.fetch_add(n);
  struct Uncount {
    Task& t;
    uint64_t n;
    ~Uncount() { t.uncut.fetch_sub(n); }
  } uncount{task, n};
  bool unsure = false;
  std::optional<uint64_t> unsettled;
  Result<std::vector<bool>> made = std::vector<bool>();
  if (target.before_batch)
    if (auto ready = target.before_batch(); !ready) made = std::unexpected(ready.error());
  if (made)
    made = google::photos_batch_create(target.client, items, target.album, &unsure,
                                       target.keep_unsettled ? &unsettled : nullptr);
  if (!made) {
    // The call was cut by the user's cancel, not refused by Google.
    if (task.cancel.is_cancelled()) return;
    if (!target.batch_fail_name.empty()) {
      record_fail(task, target.batch_fail_name, made.error());
      return;
    }
    task.err.fetch_add(n - 1);  // record_fail counts the last one
    record_fail(task, fmt::format("Thêm {} ảnh vào thư viện", n), made.error());
    return;
  }
  const uint64_t a = uint64_t(std::count(made->begin(), made->end(), true));
  task.ok.fetch_add(a);
  if (a < n && unsure) {
    // Nothing is known of these: not refused, maybe made. A sync leaves them out of what it
    // remembers, so the worst of a second send is a duplicate, never a photo missing; one the
    // album could not settle yet is settled from it before anything is sent again.
    const bool sync = !target.batch_fail_name.empty();
    std::string text = fmt::format(
        "Mất kết nối khi chờ Google Photos trả lời nên chưa rõ {} ảnh / video đã được thêm hay chưa", n - a);
    if (sync && unsettled)
      text += "; lần đồng bộ sau sẽ đối chiếu với album trước, chỉ gửi lại những ảnh / video chưa có";
    else if (sync)
      text += "; lần đồng bộ sau sẽ gửi lại, có thể bị trùng";
    task.err.fetch_add(n - a - 1);  // record_fail counts the last one
    record_fail(task, sync ? target.batch_fail_name : fmt::format("Thêm {} ảnh vào thư viện", n - a), Error(text));
  } else if (a < n) {
    task.err.fetch_add(n - a);
    std::string line = fmt::format("Google Photos không nhận {} tệp (định dạng không hỗ trợ?)", n - a);
    // A sync sends the same files on every run: the person has to learn which ones never arrive.
    if (!target.batch_fail_name.empty()) {
      std::string refused;
      for (size_t i = 0; i < entries.size(); ++i)
        if (i >= made->size() || !(*made)[i]) refused += (refused.empty() ? "" : ", ") + display_utf8(entries[i].item.second);
      line += ": " + refused;
    }
    log_line(task, line);
  }
  if (target.on_batch) target.on_batch(entries, *made, unsettled);
}

void photos_upload_worker(const std::string& display, uint64_t position, const LocalFile& file,
                          const std::shared_ptr<PhotosTarget>& target, std::string key) {
  Task& task = *target->task;
  auto current = begin_current(target->task, display);
  const std::string name(split_dir_name(file.rel).second);

  run_file_attempts(
      task, display,
      [&]() -> Status {
        std::atomic<uint64_t> sent{0};
        auto token = target->upload ? target->upload(file, sent) : google::photos_upload_bytes(target->client, file.src, sent);
        if (!token) return fail(token.error());
        task.done.fetch_add(sent.load());

        std::lock_guard lk(target->batch_mu);
        PhotosBatch& b = target->batch;
        b.parked[position] = {{*token, name}, key};
        std::vector<PhotosParked> ready = take_ready_windows(b);
        send_in_pieces(*target, ready);
        return {};
      },
      target->wait);
}

void photos_final_flush(PhotosTarget& target) {
  std::vector<PhotosParked> rest;
  {
    std::lock_guard lk(target.batch_mu);
    for (auto& [pos, entry] : target.batch.parked) rest.push_back(std::move(entry));
    target.batch.parked.clear();
  }
  send_in_pieces(target, rest);
}

}  // namespace vel
