// The sync pair commands: list, save, delete, switch on and off. sync.json holds the list.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "fs_util.h"
#include "installers.h"
#include "pair_rules.h"
#include "pair_state.h"
#include "rt/clock.h"
#include "sync_cmds.h"
#include "text.h"

namespace vel {

namespace fs = std::filesystem;

void save_pairs(App& app) {
  std::lock_guard lk(app.pairs_mu);
  // Written whole or not at all: a torn sync.json would cost every pair at the next start. Only
  // the end of a run comes here; its `last` stays in memory when the write fails, or the
  // scheduler would start the pair again at every tick.
  (void)write_file_atomic(app.data_dir / "sync.json", write_pairs_pretty(app.pairs));
}

}  // namespace vel

namespace vel::cmd {

namespace {

// Pair ids are "p" and the milliseconds of their save. A new pair reaches the list only once
// written, so the list cannot keep two saves of one millisecond apart: the ids handed out are.
int64_t reserve_id_ms(int64_t ms) {
  static std::atomic<int64_t> last{0};
  int64_t prev = last.load();
  do {
    ms = std::max(ms, prev + 1);
  } while (!last.compare_exchange_weak(prev, ms));
  return ms;
}

Reply unsaved(const Error& e) { return failed(fmt::format("Không lưu được danh sách cặp đồng bộ: {}", e.message())); }

// The person's change to the list reaches memory only once sync.json holds it, so the window
// never shows a pair that the next start would not read. Under pairs_mu throughout: a run that
// books its `last` meanwhile waits, and a failed write undoes nothing of it.
Status change_pairs(App& app, const std::function<void(std::vector<Pair>&)>& change) {
  std::lock_guard lk(app.pairs_mu);
  std::vector<Pair> next = app.pairs;
  change(next);
  if (auto st = write_file_atomic(app.data_dir / "sync.json", write_pairs_pretty(next)); !st) return st;
  app.pairs = std::move(next);
  return {};
}

bool is_folder(const std::string& p) {
  struct stat st;
  return !has_nul(p) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Reply sync_list(const Ctx& c) {
  App& app = *c.app;
  std::vector<RunningSync> running;
  {
    std::lock_guard lk(app.sync_tasks_mu);
    running = app.sync_tasks;
  }
  auto out = ojson::array();
  std::lock_guard lk(app.pairs_mu);
  for (const Pair& p : app.pairs) {
    ojson j = pair_json(p);
    j["label"] = dest_label(p.dest);
    auto r = std::find_if(running.begin(), running.end(), [&](const RunningSync& e) { return e.pair_id == p.id; });
    j["task"] = r == running.end() ? ojson(nullptr) : ojson(r->task_id);
    out.push_back(std::move(j));
  }
  return Value{out.dump(-1, ' ', false, ojson::error_handler_t::replace)};
}

// Where the pair's folders lead now that the person chose them (links followed, as the checks
// above follow them), kept in the pair's state: a pass refuses a folder that leads elsewhere
// later. Which paths were in step is forgotten with `forget`, and also when a folder now leads
// elsewhere than the state last recorded (or, with nothing recorded, through a link): the list
// belongs to the folder it was made in, and kept it would turn the files missing here into
// deletions. A side's mount points stay recorded while its folder stays the same: a disk gone
// from there is left out of each pass until it is back, never taken for files deleted; a side
// saved with another folder starts afresh.
Status record_folders(App& app, const Pair& p, bool forget, const std::function<Status()>& then) {
  auto real = [](const std::string& path) { return real_path(path).value_or(fs::path()).native(); };
  std::lock_guard lk(app.sync_state_mu);
  std::error_code ec;
  fs::create_directories(app.sync_dir(), ec);
  fs::path path = state_path(app.sync_dir(), p.id);
  // What stands now goes back when the list cannot be written: the state of folders the list
  // does not name would refuse every run of the pair as moved.
  const Result<std::string> was = read_file(path);
  State s = load_state(path);
  const auto* nas = std::get_if<DestNas>(&p.dest);
  const std::string local_now = real(p.local), nas_now = nas ? real(nas->path) : std::string();
  auto leads_elsewhere = [](const std::string& stored, const std::string& text, const std::string& hex,
                            const std::string& now) {
    if (text.empty()) return !is_real_path_of(stored, now);
    return !real_path_is(text, hex, now);
  };
  const bool local_moved = leads_elsewhere(p.local, s.real_local, s.real_local_hex, local_now);
  const bool nas_moved = !nas || leads_elsewhere(nas->path, s.real_nas, s.real_nas_hex, nas_now);
  if (local_moved || (nas && nas_moved)) forget = true;
  if (forget) s.both.clear();
  if (local_moved) s.mounts_local.clear();
  if (nas_moved) s.mounts_nas.clear();
  set_real_path(s.real_local, s.real_local_hex, local_now);
  set_real_path(s.real_nas, s.real_nas_hex, nas_now);
  if (auto st = save_state(path, s); !st) return st;
  // The list changes while the state is still held: a run of the old folders that writes its
  // state after this must already find the new ones in the list.
  Status listed = then();
  if (!listed) {
    if (was) {
      (void)write_file_atomic(path, *was);
    } else {
      // A state file for an id that no list holds would wait there for a pair it does not belong to.
      fs::remove(path, ec);
    }
  }
  return listed;
}

Reply sync_save(const Ctx& c) {
  App& app = *c.app;
  auto read = read_pair(c.args.raw("pair"));
  if (!read) c.args.invalid("pair", read.error().message());
  Pair p = std::move(*read);

  // Only whole paths: a relative one would be read against the program's working folder at each
  // run, which is no folder the person chose.
  for (const std::string* path : {&p.local, std::get_if<DestNas>(&p.dest) ? &std::get<DestNas>(p.dest).path : nullptr})
    if (path && !fs::path(*path).is_absolute()) return failed(fmt::format("Đường dẫn không đầy đủ: {}", display_utf8(*path)));
  if (!is_folder(p.local)) return failed("Thư mục trên máy không tồn tại");
  if (std::holds_alternative<DestPhotos>(p.dest)) {
    p.mode = "up";
    p.del = false;
  } else if (auto* nas = std::get_if<DestNas>(&p.dest)) {
    if (!is_folder(nas->path)) return failed("Thư mục NAS không tồn tại hoặc chưa kết nối");
    if (paths_nested(p.local, nas->path)) return failed("Thư mục trên máy và thư mục NAS không được lồng vào nhau");
  }
  if (p.mode != "up" && p.mode != "down" && p.mode != "two") p.mode = "two";
  if (trim_ws(p.name).empty()) p.name = default_pair_name(p.local);

  bool folders_changed = false;
  {
    std::lock_guard lk(app.pairs_mu);
    auto taken = [&](const std::string& id) {
      return std::any_of(app.pairs.begin(), app.pairs.end(), [&](const Pair& q) { return q.id == id; });
    };
    if (p.id.empty()) {
      for (int64_t ms = rt::unix_ms();; ++ms) {
        ms = reserve_id_ms(ms);
        if (!taken(fmt::format("p{}", ms))) {
          p.id = fmt::format("p{}", ms);
          break;
        }
      }
    } else if (auto it = std::find_if(app.pairs.begin(), app.pairs.end(), [&](const Pair& q) { return q.id == p.id; });
               it != app.pairs.end()) {
      folders_changed = !same_folders(*it, p);
    }
  }
  auto stored = record_folders(app, p, folders_changed, [&]() -> Status {
    auto st = change_pairs(app, [&](std::vector<Pair>& pairs) {
      auto it = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& q) { return q.id == p.id; });
      if (it == pairs.end()) return pairs.push_back(p);
      p.last = it->last;
      p.msg = it->msg;
      *it = p;
    });
    return st;
  });
  if (!stored) return unsaved(stored.error());
  return ok(json(p.id));
}

Reply sync_del(const Ctx& c) {
  App& app = *c.app;
  std::string id = c.args.str("id");
  auto st = change_pairs(app, [&](std::vector<Pair>& pairs) {
    std::erase_if(pairs, [&](const Pair& p) { return p.id == id; });
  });
  // A pair that the next start would read again keeps its state, or its next run would take every
  // file for new.
  if (!st) return unsaved(st.error());
  std::error_code ec;
  fs::remove(state_path(app.sync_dir(), id), ec);
  return ok_null();
}

Reply sync_toggle(const Ctx& c) {
  App& app = *c.app;
  std::string id = c.args.str("id");
  bool on = c.args.boolean("on");
  auto st = change_pairs(app, [&](std::vector<Pair>& pairs) {
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.id == id; });
    if (it != pairs.end()) it->on = on;
  });
  if (!st) return unsaved(st.error());
  return ok_null();
}

}  // namespace

void install_sync_commands(CommandTable& t) {
  t.set("sync_list", sync_list);
  t.set("sync_save", sync_save);
  t.set("sync_del", sync_del);
  t.set("sync_toggle", sync_toggle);
}

}  // namespace vel::cmd
