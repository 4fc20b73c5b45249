#include "drive_worker.h"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "names.h"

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

void drive_upload_worker(const std::string& display, const LocalFile& file,
                         const std::shared_ptr<DriveUploadCtx>& ctx) {
  Task& task = *ctx->task;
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
        return {};
      },
      ctx->wait);
}

}  // namespace vel
