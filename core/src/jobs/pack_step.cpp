#include "pack_step.h"

#include <algorithm>

#include <ctime>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "archive_item.h"
#include "names.h"
#include "rar.h"
#include "sevenz_archive.h"
#include "text.h"
#include "volumes.h"
#include "zip_archive.h"

namespace vel {

namespace fs = std::filesystem;

uint64_t part_size_bytes(uint64_t split_mb) {
  constexpr uint64_t kMiB = 1ULL << 20;
  if (split_mb > std::numeric_limits<uint64_t>::max() / kMiB) return std::numeric_limits<uint64_t>::max();
  return split_mb * kMiB;
}

std::string file_stem_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string name = fs::path(p).filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/") return {};
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string pack_base_name(const std::string& name, const std::vector<std::string>& paths, const std::string& stamp) {
  std::string trimmed = trim_ws(name);
  if (!trimmed.empty()) return sanitize_name(trimmed);
  if (paths.size() != 1) return "Velantra-" + stamp;
  std::string stem = file_stem_of(paths.front());
  if (stem.empty() || !is_valid_utf8(stem)) stem = "Velantra";
  return sanitize_name(stem);
}

namespace {

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &tm);
  return buf;
}

Result<uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  uint64_t n = fs::file_size(p, ec);
  if (ec) return fail(ec.message());
  return n;
}

// A Windows extractor reads "\\" in an entry name as a folder separator, so "..\\..\\x" would land
// outside the folder it extracts into: the character becomes "_", and a name that then meets
// another is numbered like any clash.
std::vector<ArchiveItem> archive_items(std::vector<LocalFile> files) {
  bool changed = false;
  for (auto& f : files)
    if (f.rel.find('\\') != std::string::npos) {
      std::replace(f.rel.begin(), f.rel.end(), '\\', '_');
      changed = true;
    }
  if (changed) make_rel_paths_unique(files);
  std::vector<ArchiveItem> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(ArchiveItem{f.src, f.rel, f.size, int64_t(f.mtime)});
  return out;
}

// Raw mode sends every file under its bare name, so two chosen files of one name from different
// folders would overwrite each other's copy, volumes or destination file: the later ones get a
// number. Only a name already taken exactly counts.
std::string unique_flat_name(std::set<std::string>& used, const std::string& name, bool sanitize) {
  std::string candidate = name;
  for (unsigned n = 2; used.count(candidate); ++n) {
    candidate = numbered_name(name, n);
    if (sanitize) candidate = sanitize_name(candidate);
  }
  used.insert(candidate);
  return candidate;
}

// What the step sends: a path, the name it travels under (flat: no folder part), and whether the
// step wrote it (a chosen file sent as it is was not).
struct Output {
  fs::path path;
  std::string rel;
  bool packed = true;
  uint32_t set = 0;  // LocalFile::set
};

std::string flat_name(const fs::path& p) {
  std::string rel = p.filename().string();
  return is_valid_utf8(rel) ? rel : "tep";
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Decimal digits of `n`, at least `least`.
size_t volume_digits(uint64_t n, size_t least) { return std::max(least, fmt::format("{}", n).size()); }

// `bare`, numbered as a clash is (" (n)" before the extension) when n > 1, its stem shortened so
// that the name followed by `tail` stays within one file name's bytes.
std::string raw_stem(const std::string& bare, unsigned n, const std::string& tail) {
  size_t dot = bare.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = bare.size();
  const std::string number = n > 1 ? fmt::format(" ({})", n) : std::string();
  std::string name = fit_name(bare.substr(0, dot), number + bare.substr(dot) + tail);
  // An extension too long to leave room gives way like the rest of the name.
  if (name.size() > kNameMaxBytes) name = fit_name(bare.substr(0, dot) + number + bare.substr(dot), tail);
  name.resize(name.size() - tail.size());
  return name;
}

// The longest ending a name of the archive's set can get: its extension and, when it is cut, the
// number of its last volume. The archive's size is not known before packing, so the count allows
// for what a writer adds to data that does not compress at all, and for every entry's headers.
std::string archive_tail(const Pack& pack, uint64_t part, const std::vector<LocalFile>& files,
                         uint64_t input_total) {
  const std::string ext = pack.fmt == "7z" ? ".7z" : pack.fmt == "rar" ? ".rar" : ".zip";
  if (part == 0) return ext;
  uint64_t bound = input_total + input_total / 64 + (64 << 10);
  for (const auto& f : files) bound += 2 * f.rel.size() + 512;
  const uint64_t volumes = ceil_div(bound, part);
  // rar numbers its own volumes "name.part1.rar", with as many digits as their count needs.
  if (pack.fmt == "rar") return ".part" + std::string(volume_digits(volumes, 1), '9') + ext;
  return ext + "." + std::string(volume_digits(volumes, 3), '9');
}

Result<std::vector<Output>> raw_volumes(Task& task, const std::vector<LocalFile>& files, uint64_t part,
                                        const fs::path& work, const DestNames& at_dest) {
  // Every name is chosen against the listing before the first copy: the destination's names
  // were read just now, and a long copy must not stand between them and the choice.
  std::vector<Output> named;
  named.reserve(files.size());
  std::set<std::string> used;
  DestNames given = at_dest;
  for (const auto& f : files) {
    if (part == 0 || f.size <= part) {
      // Sent from where it is, under its own name: nothing is written here that needs a safe one.
      named.push_back({f.src, unique_flat_name(used, flat_name(f.src), false), false});
      given.add(named.back().rel);
      continue;
    }
    // The copy is written into the work folder: its name must be one the file system takes, and so
    // must its last volume's. Its volumes must not join a set of that name already at the
    // destination, nor meet a name this upload already gives another output (a chosen file
    // called "big.mov.001" beside a "big.mov" to cut).
    const uint64_t volumes = ceil_div(f.size, part);
    const std::string bare = sanitize_name(split_dir_name(f.rel).second);
    const std::string tail = "." + std::string(volume_digits(volumes, 3), '9');
    std::string name = raw_stem(bare, 1, tail);
    for (unsigned n = 2; used.count(name) || !given.claim(name); ++n) name = raw_stem(bare, n, tail);
    used.insert(name);
    given.add(name);
    for (uint64_t v = 1; v <= volumes; ++v) {
      const std::string vol = fmt::format("{}.{:03}", name, v);
      used.insert(vol);
      given.add(vol);
    }
    named.push_back({work / name, name, true});
  }

  std::vector<Output> out;
  uint32_t sets = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const LocalFile& f = files[i];
    if (!named[i].packed) {
      task.done.fetch_add(f.size);
      out.push_back(std::move(named[i]));
      continue;
    }
    const fs::path& copy = named[i].path;
    std::error_code ec;
    fs::copy_file(f.src, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("Không sao chép được {}: {}", f.rel, ec.message()));
    auto vols = split_volumes(copy, part, task.done, task.cancel);
    if (!vols) return fail(vols.error());
    const uint32_t set = vols->size() > 1 ? ++sets : 0;
    for (const auto& v : *vols) out.push_back({v, flat_name(v), true, set});
  }
  return out;
}

// The outputs of one archive: several are the volumes of one set.
std::vector<Output> as_outputs(const std::vector<fs::path>& paths) {
  std::vector<Output> out;
  for (const auto& p : paths) out.push_back({p, flat_name(p), true, paths.size() > 1 ? 1u : 0u});
  return out;
}

Result<std::vector<Output>> archive_volumes(Task& task, const Settings& settings, const Pack& pack,
                                             const std::vector<std::string>& paths,
                                             const std::vector<LocalFile>& files, const fs::path& work,
                                             const std::string& base, uint64_t part, uint64_t input_total) {
  set_task_stage(task, fmt::format("Đang nén {} tệp ({}) thành .{}…", files.size(), human_size(input_total), pack.fmt));
  if (pack.fmt == "rar") {
    auto tool = find_rar(settings.rar_path);
    if (!tool)
      return fail(
          "Máy chưa cài WinRAR / rar. Cài WinRAR (Windows) hoặc rar (macOS: brew install rar), hoặc chọn ZIP / 7z.");
    auto made = run_rar(*tool, work / (base + ".rar"), paths, pack.level, pack.split_mb, task);
    if (!made) return fail(made.error());
    return as_outputs(*made);
  }
  fs::path archive;
  if (pack.fmt == "7z") {
    archive = work / (base + ".7z");
    if (auto r = write_7z(archive_items(files), archive, pack.level, task.done, task.cancel); !r) return fail(r.error());
  } else {
    archive = work / (base + ".zip");
    if (auto r = write_zip(archive, archive_items(files), pack.level, task); !r) return fail(r.error());
  }
  if (part == 0) return as_outputs({archive});
  auto size = size_of(archive);
  if (!size) return fail(size.error());
  if (*size <= part) return as_outputs({archive});
  set_task_stage(task, fmt::format("Đang chia nhỏ ({} · mỗi phần {})…", human_size(*size), human_size(part)));
  task.total.store(*size);
  task.done.store(0);
  auto vols = split_volumes(archive, part, task.done, task.cancel);
  if (!vols) return fail(vols.error());
  return as_outputs(*vols);
}

}  // namespace

Result<std::vector<LocalFile>> pack_files(Task& task, const Settings& settings, const Pack& pack,
                                          const std::vector<std::string>& paths, const std::vector<LocalFile>& files,
                                          const fs::path& work, const DestNames& at_dest) {
  const uint64_t part = part_size_bytes(pack.split_mb);
  uint64_t input_total = 0;
  for (const auto& f : files) input_total += f.size;
  task.total.store(input_total);
  const std::string base = pack_base_name(pack.name, paths, local_stamp());

  Result<std::vector<Output>> outputs = std::vector<Output>{};
  if (pack.raw) {
    set_task_stage(task, fmt::format("Đang chia nhỏ {} tệp (mỗi phần {})…", files.size(), human_size(part)));
    outputs = raw_volumes(task, files, part, work, at_dest);
  } else {
    // A long name gives up its end so that the last volume's name, number and all, can be made.
    const std::string tail = archive_tail(pack, part, files, input_total);
    const std::string fitted = DestNames().free_stem(base, tail);
    const std::string free = at_dest.free_stem(base, tail);
    if (free != fitted) log_line(task, fmt::format("Nơi lưu đã có bản {}: bản này mang tên {}", fitted, free));
    outputs = archive_volumes(task, settings, pack, paths, files, work, free, part, input_total);
  }
  if (!outputs) return fail(outputs.error());

  std::vector<LocalFile> result;
  uint64_t output_total = 0;
  for (const auto& o : *outputs) {
    auto size = size_of(o.path);
    if (!size) return fail(size.error());
    output_total += *size;
    result.push_back(LocalFile{o.path, o.rel, *size, uint64_t(unix_now()), o.packed, o.set});
  }
  if (!pack.raw)
    log_line(task, fmt::format("Đã nén: {} → {} ({} phần)", human_size(input_total), human_size(output_total),
                               result.size()));
  task.done.store(0);
  return result;
}

}  // namespace vel
