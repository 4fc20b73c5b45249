#include "photos_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "fs_util.h"
#include "mime.h"
#include "names.h"
#include "photos.h"
#include "photos_worker.h"
#include "run_pool.h"
#include "sync_pass.h"
#include "text.h"

namespace vel {

namespace fs = std::filesystem;

namespace {

struct Candidate {
  LocalFile file;
  std::string key;
};

// A batch the album could not settle yet, while it still cannot: nothing more goes into Google
// Photos until it is settled.
Error unsettled_error(const UnsettledBatch& b) {
  return Error(fmt::format(
      "Chưa đọc được album trên Google Photos để biết {} ảnh / video gửi trước đó đã được thêm hay chưa, nên chưa "
      "gửi thêm; lần đồng bộ sau sẽ thử lại",
      b.keys.size()));
}

// Puts into `sent` the keys of the batch's entries that the album shows made, each once, and
// drops the record.
void apply_settled(State& s, const std::vector<bool>& owned) {
  const UnsettledBatch& b = *s.unsettled;
  std::unordered_set<std::string_view> have;
  for (const std::string& k : b.keys) have.insert(k);
  std::unordered_set<std::string> there;
  for (const std::string& k : s.sent)
    if (have.contains(k)) there.insert(k);
  std::vector<std::string> add;
  for (size_t i = 0; i < b.keys.size() && i < owned.size(); ++i)
    if (owned[i] && there.insert(b.keys[i]).second) add.push_back(b.keys[i]);
  s.unsettled.reset();
  for (std::string& k : add) s.sent.push_back(std::move(k));
}

}  // namespace

Result<std::string> sync_photos(const JobEnv& env, const DestPhotos& dest, State read, const LocalMap& local,
                                const TaskPtr& task, const fs::path& state_file,
                                const std::function<Status(const fs::path&, State&)>& save_fn,
                                std::shared_ptr<const WriteRoot> root, size_t raw_offset) {
  Task& t = *task;
  google::GoogleClient client = env.client(dest.k, t.cancel);

  // What a batch's hook writes to. A batch that a cancel does not cut may tell its hook after a
  // cancelled pool has given up waiting for it: the record is shared with the hook, not borrowed,
  // and once the branch has returned (its save writes through the pass's own records) the hook
  // records nothing; the next run sends those photos again.
  struct Book {
    bool closed = false;  // under `mu`
    State state;
    std::unordered_set<std::string> listed;  // keys of every file there now
    std::function<Status(const fs::path&, State&)> save_fn;
    fs::path state_file;
    std::mutex mu;
    Status save_failed;
    // Every write of this branch goes through here (under `mu`): what was added so far is never
    // lost, also when the run is cancelled or fails later.
    Status save() {
      cap_sent(state.sent, [&](const std::string& k) { return listed.contains(k); });
      return save_fn ? save_fn(state_file, state) : save_state(state_file, state);
    }
  };
  auto book = std::make_shared<Book>();
  book->state = std::move(read);
  book->save_fn = save_fn;
  book->state_file = state_file;
  struct Close {
    Book& b;
    ~Close() {
      std::lock_guard lk(b.mu);
      b.closed = true;
    }
  } close{*book};
  std::unordered_set<std::string>& listed = book->listed;
  listed.reserve(local.size());

  // A batch an earlier run could not settle is settled before anything is sent: sent first,
  // photos it made would go into the album a second time.
  bool settled = false;
  if (book->state.unsettled) {
    const UnsettledBatch& b = *book->state.unsettled;
    auto owned = google::photos_settle_batch(client, b.album, b.count, b.names);
    if (t.cancel.is_cancelled()) return fail(kCancelledText);
    if (!owned) return std::unexpected(unsettled_error(b));
    apply_settled(book->state, *owned);
    settled = true;
  }

  std::vector<Candidate> todo;
  {
    const std::unordered_set<std::string_view> sent(book->state.sent.begin(), book->state.sent.end());
    for (const auto& [rel, f] : local) {
      if (!google::is_photos_media(f.src)) continue;
      std::string key = sent_key(rel, f.size, f.mtime);
      if (!sent.contains(key)) todo.push_back({f, key});
      listed.insert(std::move(key));
    }
  }
  // A run with nothing to send writes nothing (unless it settled a batch). One that sends first
  // writes the state as it stands, so that a state that cannot be written fails the run before
  // an album is made or a photo sent: made, they could not be remembered, and every run would
  // make them again.
  if (todo.empty() && !settled) return std::string("Đã đồng bộ, không có ảnh / video mới.");
  {
    std::lock_guard lk(book->mu);
    if (auto st = book->save(); !st) return fail(st.error());
  }
  if (todo.empty()) return std::string("Đã đồng bộ, không có ảnh / video mới.");

  std::optional<std::string> album;
  const std::string title = trim_ws(dest.title);
  if (!dest.album.empty()) {
    album = dest.album;
  } else if (!title.empty()) {
    // No worker runs yet: the album is read without the lock.
    if (book->state.album.empty()) {
      // Made also when the run is cancelled meanwhile: the create is not cut once it went out,
      // and the album is kept so that the next run adds to it rather than make another.
      auto made = google::photos_create_album(client, title);
      if (!made) return fail(made.error());
      std::lock_guard lk(book->mu);
      book->state.album = *made;
      if (auto st = book->save(); !st) return fail(st.error());
    }
    album = book->state.album;
  }

  uint64_t total = 0;
  for (const auto& c : todo) total += c.file.size;
  t.total = total;
  t.files = todo.size();
  set_task_stage(t, fmt::format("Đang đưa {} ảnh / video mới lên Google Photos…", todo.size()));
  std::stable_sort(todo.begin(), todo.end(),
                   [](const Candidate& a, const Candidate& b) { return natural_path_less(a.file.rel, b.file.rel); });

  auto target = std::make_shared<PhotosTarget>();
  target->client = client;
  target->album = album;
  target->task = task;
  target->wait = env.retry_wait();
  target->batch_fail_name = "Thêm ảnh vào Google Photos";
  // The bytes that go up are those of the file listed beneath the held folder: a sub-folder
  // swapped for a link meanwhile is not followed, and a file that changed is not sent (nor, not
  // being made, recorded in `sent`: the next pass sends it as it is then).
  target->upload = [root, raw_offset, client](const LocalFile& f, std::atomic<uint64_t>& sent) -> Result<std::string> {
    const std::string raw = f.src.native().size() > raw_offset ? f.src.native().substr(raw_offset) : f.rel;
    if (auto ok = check_rel_path(raw); !ok) return fail(ok.error());
    struct stat st;
    auto in = open_regular_beneath(root->fd(), raw, &st);
    if (!in) {
      if (in.error().refused) return fail(sync_source_changed(f.rel));
      return fail(err_read(root->shown(raw), std::error_code(in.error().err, std::generic_category())));
    }
    if (uint64_t(st.st_size) != f.size) return fail(sync_source_changed(f.rel));
    auto token = google::photos_upload_fd(client, in->get(), f.src, f.size, sent);
    if (!token) return token;
    // Grown or cut while it went up: what Google holds is no file the pass listed.
    if (::fstat(in->get(), &st) != 0 || uint64_t(st.st_size) != f.size) {
      sent.store(0);
      return fail(sync_source_changed(f.rel));
    }
    return token;
  };
  // Also when the task was cancelled meanwhile: the items of a batch that went out are made. A
  // batch the album could not settle is kept whole, to be settled before the next one goes out.
  target->keep_unsettled = album.has_value();
  target->on_batch = [book, album](const std::vector<PhotosParked>& batch, const std::vector<bool>& made,
                                   std::optional<uint64_t> unsettled) {
    std::lock_guard lk(book->mu);
    if (book->closed) return;
    size_t before = book->state.sent.size();
    for (size_t i = 0; i < batch.size() && i < made.size(); ++i)
      if (made[i]) book->state.sent.push_back(batch[i].key);
    if (unsettled && album) {
      UnsettledBatch b{*album, *unsettled, {}, {}};
      for (const auto& e : batch) {
        b.keys.push_back(e.key);
        b.names.push_back(e.item.second);
      }
      book->state.unsettled = std::move(b);
    } else if (book->state.sent.size() == before) {
      return;
    }
    if (auto st = book->save(); !st && book->save_failed) book->save_failed = st;
  };
  // Before each batch: one left unsettled by an earlier batch of this run is settled first, and
  // while it cannot be, or while the state still cannot be written, nothing more is added: what
  // went in could then not be told apart, or not be remembered.
  target->before_batch = [book, client]() -> Status {
    std::optional<UnsettledBatch> pending;
    {
      std::lock_guard lk(book->mu);
      if (!book->save_failed)
        if (auto st = book->save(); !st) return std::unexpected(st.error());
      pending = book->state.unsettled;
    }
    if (!pending) return {};
    auto owned = google::photos_settle_batch(client, pending->album, pending->count, pending->names);
    if (!owned) return std::unexpected(unsettled_error(*pending));
    std::lock_guard lk(book->mu);
    if (book->closed) return fail(kCancelledText);
    apply_settled(book->state, *owned);
    if (auto st = book->save(); !st) {
      if (book->save_failed) book->save_failed = st;
      return std::unexpected(st.error());
    }
    return {};
  };

  std::vector<std::pair<uint64_t, Candidate>> items;
  items.reserve(todo.size());
  for (uint64_t i = 0; i < todo.size(); ++i) items.emplace_back(i, std::move(todo[i]));
  Status pooled = run_pool<std::pair<uint64_t, Candidate>>(t, std::move(items), [target](auto it) -> PoolWorker {
    return [target, it = std::move(it)]() mutable {
      photos_upload_worker(it.second.file.rel, it.first, it.second.file, target, std::move(it.second.key));
    };
  });
  if (!pooled) return fail(pooled.error());
  photos_final_flush(*target);

  {
    std::lock_guard lk(book->mu);
    if (!book->save_failed) return fail(book->save_failed.error());
    if (auto st = book->save(); !st) return fail(st.error());
  }
  return fmt::format("Đã đưa {} ảnh / video lên Google Photos", t.ok.load());
}

}  // namespace vel
