#include "drive_worker.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "names.h"
#include "pack_names.h"

namespace vel {

std::shared_ptr<DriveTarget> drive_target_new(google::GoogleClient client, std::string root, uint64_t new_files,
                                              google::DriveIdPool::LogFn log) {
  auto t = std::make_shared<DriveTarget>();
  t->client = std::move(client);
  t->root = std::move(root);
  t->ids = std::make_shared<google::DriveIdPool>(new_files, std::move(log));
  return t;
}

std::string drive_query_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  return out;
}

Result<std::string> ensure_drive_path(DriveTarget& target, const std::string& path) {
  if (path.empty()) return target.root;
  auto known = [&](const std::string& key) -> std::optional<std::string> {
    std::lock_guard lk(target.folders_mu);
    if (auto it = target.folders.find(key); it != target.folders.end()) return it->second;
    return std::nullopt;
  };
  if (auto id = known(path)) return *id;
  std::lock_guard make(target.make_mu);
  std::string current = target.root, key;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string piece = path.substr(start, slash - start);
    start = slash + 1;
    key = key.empty() ? piece : key + "/" + piece;
    if (auto id = known(key)) {
      current = *id;
      continue;
    }
    std::string q = fmt::format("name='{}' and '{}' in parents and trashed=false and mimeType{}'{}'",
                                drive_query_escape(piece), drive_query_escape(current), "=", google::kFolderMime);
    auto found = google::drive_list(target.client, q, "folder,name", 10);
    if (!found) return fail(found.error());
    std::string id;
    if (!found->empty()) {
      id = found->front().id;
    } else {
      if (target.ids) target.ids->expect(1);
      auto made = google::drive_create_folder(target.client, piece, current, target.ids.get());
      if (!made) return fail(made.error());
      id = *made;
    }
    {
      std::lock_guard lk(target.folders_mu);
      target.folders[key] = id;
    }
    current = id;
  }
  return current;
}

namespace {

// The files of a Drive folder, listed once per job.
Result<std::shared_ptr<const DriveTarget::Listing>> folder_listing(DriveTarget& target, const std::string& folder) {
  auto known = [&]() -> std::shared_ptr<const DriveTarget::Listing> {
    std::lock_guard lk(target.listings_mu);
    auto it = target.listings.find(folder);
    return it == target.listings.end() ? nullptr : it->second;
  };
  if (auto l = known()) return l;
  std::lock_guard listing(target.listing_mu);
  if (auto l = known()) return l;
  auto children = google::drive_list_children(target.client, folder, false);
  if (!children) return fail(children.error());
  auto files = std::make_shared<DriveTarget::Listing>();
  for (const auto& c : *children)
    if (c.mimeType != google::kFolderMime) (*files)[c.name] = {c.size, c.id};
  std::lock_guard lk(target.listings_mu);
  target.listings[folder] = files;
  return files;
}

}  // namespace

DriveSets::DriveSets(std::map<uint32_t, std::pair<std::string, size_t>> sets, google::GoogleClient trash_client)
    : trash_(std::move(trash_client)) {
  for (auto& [n, v] : sets) {
    Set s;
    s.name = std::move(v.first);
    s.size = v.second;
    sets_.emplace(n, std::move(s));
  }
}

bool DriveSets::dropped(uint32_t set) {
  std::lock_guard lk(mu_);
  auto it = sets_.find(set);
  return it != sets_.end() && it->second.failed;
}

std::vector<std::pair<std::string, uint64_t>> DriveSets::give_up(Task& task, Set& s) {
  s.failed = true;
  std::vector<std::pair<std::string, uint64_t>> gone;
  gone.swap(s.made);
  // A set given up sent nothing.
  uint64_t bytes = 0;
  for (const auto& m : gone) bytes += m.second;
  task.ok.fetch_sub(std::min<uint64_t>(gone.size(), task.ok.load()));
  task.done.fetch_sub(std::min(bytes, task.done.load()));
  return gone;
}

void DriveSets::trash(Task& task, const std::vector<std::pair<std::string, uint64_t>>& gone) {
  for (const auto& m : gone) {
    forget_made(task, m.first);
    if (auto ok = google::drive_set_trashed(trash_, m.first); !ok)
      log_line(task, fmt::format("Không chuyển được phần {} vào thùng rác Drive: {}", m.first, ok.error().message()));
  }
}

void DriveSets::made(Task& task, uint32_t set, const std::string& id, uint64_t bytes) {
  resolve(task, set, std::pair<std::string, uint64_t>(id, bytes));
}

void DriveSets::lost(Task& task, uint32_t set) { resolve(task, set, std::nullopt); }

void DriveSets::resolve(Task& task, uint32_t set, std::optional<std::pair<std::string, uint64_t>> made) {
  std::vector<std::pair<std::string, uint64_t>> gone;
  std::optional<std::string> note;
  {
    std::lock_guard lk(mu_);
    auto it = sets_.find(set);
    if (it == sets_.end()) return;
    Set& s = it->second;
    ++s.resolved;
    if (made) {
      ++s.sent;
      s.made.push_back(std::move(*made));
    }
    // A volume made after its set was given up goes to the trash with the rest.
    if (!made || s.failed) {
      gone = give_up(task, s);
      if (s.resolved == s.size) note = set_dropped_text(s.name, s.sent, s.size, true);
    }
  }
  trash(task, gone);
  if (note && !task.cancel.is_cancelled()) record_fail_note(task, *note);
}

void DriveSets::cancel(Task& task) {
  std::vector<std::pair<std::string, uint64_t>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto& [n, s] : sets_) {
      if (s.sent == s.size) continue;  // whole before the cancel: a backup that opens
      auto given = give_up(task, s);
      gone.insert(gone.end(), given.begin(), given.end());
    }
  }
  trash(task, gone);
}

void drive_upload_worker(const std::string& display, const LocalFile& file,
                         const std::shared_ptr<DriveUploadCtx>& ctx) {
  Task& task = *ctx->task;
  DriveSets* sets = file.set != 0 ? ctx->sets.get() : nullptr;
  if (sets && sets->dropped(file.set)) {
    // The rest of a set that lost a volume is worth nothing in Drive.
    sets->lost(task, file.set);
    return;
  }
  std::string made_id;
  auto current = begin_current(ctx->task, display);
  auto [folder_part, file_name_v] = split_dir_name(file.rel);
  const std::string folder(folder_part), name(file_name_v);
  const std::string top = folder.substr(0, folder.find('/'));
  // Across the attempts: a reply lost after Drive made the file must not lead to a second copy.
  google::NewFileNote note;
  note.ids = ctx->target->ids;
  note.uncut = &task.uncut;

  run_file_attempts(
      task, display,
      [&]() -> Status {
        auto parent = ensure_drive_path(*ctx->target, folder);
        if (!parent) return fail(parent.error());
        if (!top.empty()) {
          auto top_id = ensure_drive_path(*ctx->target, top);
          if (!top_id) return fail(top_id.error());
          record_made(task, ctx->k, *top_id, top, true);
        }
        // Pack output is never a duplicate: its set's name was chosen free of what the folder
        // held, so a file there of its name and size belongs to another backup.
        if (ctx->skip_dup && !file.packed) {
          auto listing = folder_listing(*ctx->target, *parent);
          if (!listing) return fail(listing.error());
          auto it = (*listing)->find(name);
          if (it != (*listing)->end() && it->second.first == file.size) {
            if (folder.empty()) record_made(task, ctx->k, it->second.second, name, false);
            task.skip.fetch_add(1);
            task.done.fetch_add(file.size);
            return {};
          }
        }
        std::atomic<uint64_t> sent{0};
        auto id = google::drive_upload(
            ctx->client, file.src, name, *parent, std::nullopt, ctx->chunk_mb,
            [&](uint64_t n) {
              sent.fetch_add(n);
              task.done.fetch_add(n);
            },
            task.cancel, &note);
        if (!id) {
          task.done.fetch_sub(sent.load());
          return fail(id.error());
        }
        if (folder.empty()) record_made(task, ctx->k, *id, name, false);
        task.ok.fetch_add(1);
        made_id = *id;
        return {};
      },
      ctx->wait);
  if (sets) {
    if (!made_id.empty()) sets->made(task, file.set, made_id, file.size);
    else if (!task.cancel.is_cancelled()) sets->lost(task, file.set);
  }
}

}  // namespace vel
