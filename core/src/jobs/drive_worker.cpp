/*
 * Sends local files into a Drive folder tree and keeps packed sets whole. For each file,
 * drive_upload_worker resolves the parent through ensure_drive_path, may skip it on a match from
 * folder_listing, uploads it otherwise, and reports volumes of a set to DriveSets. Workers share
 * the folder and listing maps of DriveTarget: a short lock guards each map, a longer one the Drive
 * requests that fill it. DriveSets settles its counts under one mutex, then trashes volumes and
 * writes notes after releasing it.
 */
#include "drive_worker.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "names.h"
#include "pack_names.h"
#include "rt/joinset.h"
#include "text.h"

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
  // A single pass, so a backslash added here is never escaped again: it's becomes it\'s, and a\b
  // becomes a\\b.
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
  // Taken before folders_mu, which known() locks inside it; keep that order. A worker whose whole
  // path is cached has already returned and never waits here.
  std::lock_guard make(target.make_mu);
  std::string current = target.root, key;
  size_t start = 0;
  // For "a/b" the keys are "a", then "a/b"; the second pass sets start to 4, past the size of 3,
  // and ends the loop. A leading, trailing or doubled slash would add an empty folder name.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string piece = path.substr(start, slash - start);
    start = slash + 1;
    key = key.empty() ? piece : key + "/" + piece;
    // Looked up again under make_mu: another worker may have made this folder while this one
    // waited, and shared prefixes need no new request.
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
      // Stored as soon as its id is known, so if a deeper folder fails, the next attempt resumes
      // from this one.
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
  // A worker that waited for listing_mu finds the listing the first one stored, instead of asking
  // Drive again.
  if (auto l = known()) return l;
  auto children = google::drive_list_children(target.client, folder, false);
  if (!children) return fail(children.error());
  auto files = std::make_shared<DriveTarget::Listing>();
  // Drive allows several files of one name; the map keeps the last one listed.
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

// The swap empties s.made, so a later call for the same set takes back only volumes made since.
// With two of three volumes made and the third lost, ok drops by 2, done by their bytes, and
// trashing rises by 2.
std::vector<DriveSets::Made> DriveSets::give_up(Task& task, Set& s) {
  s.failed = true;
  std::vector<Made> gone;
  gone.swap(s.made);
  // A set given up sent nothing.
  uint64_t bytes = 0;
  for (const auto& m : gone) bytes += m.bytes;
  task.ok.fetch_sub(std::min<uint64_t>(gone.size(), task.ok.load()));
  task.done.fetch_sub(std::min(bytes, task.done.load()));
  s.trashing += gone.size();
  return gone;
}

std::optional<std::string> DriveSets::line(Task& task, Set& s) {
  // resolved must reach size so that the counts in the line are final, and trashing must be 0 so
  // that `left` is complete. told keeps the line from being written twice.
  if (!s.failed || s.told || s.resolved < s.size || s.trashing > 0 || task.cancel.is_cancelled()) return std::nullopt;
  s.told = true;
  std::sort(s.left.begin(), s.left.end(),
            [](const std::string& a, const std::string& b) { return volume_number(a) < volume_number(b); });
  return set_dropped_text(s.name, s.sent, s.size, true, s.left);
}

// Call without mu_ held: it is locked again below, and the Drive calls would otherwise block every
// other worker reporting a volume.
void DriveSets::trash(Task& task, uint32_t set, const std::vector<Made>& gone, bool tell) {
  for (const auto& m : gone) forget_made(task, m.id);
  // Each call may spend its retries on a failing server: side by side, a set ends within about
  // one call's time rather than one per volume.
  constexpr size_t kAtOnce = 8;
  // char rather than bool: vector<bool> packs its flags into shared words, which the parallel
  // calls could not write without a race.
  std::vector<char> trashed(gone.size(), 0);
  if (!gone.empty()) {
    std::atomic<size_t> next{0};
    rt::JoinSet calls;
    for (size_t w = 0; w < std::min(kAtOnce, gone.size()); ++w)
      calls.spawn([&](const rt::CancelToken&) {
        // Each caller claims the next free index, so 20 volumes are shared among 8 callers and
        // none is trashed twice.
        for (size_t i; (i = next.fetch_add(1)) < gone.size();) {
          if (auto ok = google::drive_set_trashed(trash_, gone[i].id)) {
            trashed[i] = 1;
          } else {
            log_line(task, fmt::format("Không chuyển được phần {} vào thùng rác Drive: {}", display_utf8(gone[i].name),
                                       ok.error().message()));
          }
        }
      });
    // The callers hold references to next, trashed and gone, so they must finish before this block
    // ends and the results are read.
    calls.wait_all();
  }
  std::optional<std::string> note;
  {
    std::lock_guard lk(mu_);
    auto it = sets_.find(set);
    if (it == sets_.end()) return;
    Set& s = it->second;
    // A failed call counts as returned too; otherwise the set's line would wait forever.
    s.trashing -= std::min(s.trashing, gone.size());
    for (size_t i = 0; i < gone.size(); ++i)
      if (!trashed[i]) s.left.push_back(gone[i].name);
    if (tell) note = line(task, s);
  }
  if (note) record_fail_note(task, *note);
}

void DriveSets::made(Task& task, uint32_t set, const std::string& id, uint64_t bytes, const std::string& name) {
  resolve(task, set, Made{id, bytes, name});
}

void DriveSets::lost(Task& task, uint32_t set) { resolve(task, set, std::nullopt); }

void DriveSets::resolve(Task& task, uint32_t set, std::optional<Made> made) {
  std::vector<Made> gone;
  std::optional<std::string> note;
  {
    std::lock_guard lk(mu_);
    auto it = sets_.find(set);
    if (it == sets_.end()) return;
    Set& s = it->second;
    // Each volume must be reported at most once, or the set would look settled while others are
    // still on their way.
    ++s.resolved;
    if (made) {
      ++s.sent;
      s.made.push_back(std::move(*made));
    }
    // A volume made after its set was given up goes to the trash with the rest.
    if (!made || s.failed) gone = give_up(task, s);
    // The line waits for the last trash call of the set, whichever worker made it.
    note = line(task, s);
  }
  // When there is something to trash, give_up has just raised trashing, so note is empty and
  // trash() writes the line afterwards. note is set here only when no trash call is pending.
  if (!gone.empty()) trash(task, set, gone, true);
  if (note) record_fail_note(task, *note);
}

void DriveSets::cancel(Task& task) {
  std::vector<std::pair<uint32_t, std::vector<Made>>> gone;
  {
    // Sets are collected under the lock and trashed after it, since trash() locks mu_ itself. A
    // volume reported later finds its set failed and is trashed by resolve().
    std::lock_guard lk(mu_);
    for (auto& [n, s] : sets_) {
      if (s.sent == s.size) continue;  // whole before the cancel: a backup that opens
      gone.emplace_back(n, give_up(task, s));
    }
  }
  // Told as it is, cancelled, without a set's line.
  for (const auto& [n, g] : gone) trash(task, n, g, false);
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
  // "a/b" gives "a"; a folder without a slash gives itself, and a file directly in the root gives
  // an empty string.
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
          // The call above has already cached this prefix, so its id comes from the map without a
          // request.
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
          // Name and size decide; the contents are not compared.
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
          // Takes back what this attempt reported: if 40 MB went up before the failure, done falls
          // by 40 MB and the retry counts afresh.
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
    // An empty made_id without a cancel means the volume failed for good. After a cancel nothing
    // is reported, and DriveSets::cancel gives up the unfinished set.
    if (!made_id.empty()) sets->made(task, file.set, made_id, file.size, name);
    else if (!task.cancel.is_cancelled()) sets->lost(task, file.set);
  }
}

}  // namespace vel
