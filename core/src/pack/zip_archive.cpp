#include "zip_archive.h"

#include <fmt/format.h>

#include "fs_util.h"
#include "out_file.h"
#include "source_file.h"
#include "text.h"
#include "zip_writer.h"

namespace vel {

Error zip_create_error(const std::filesystem::path& archive, const std::string& system_text) {
  return Error(fmt::format("Không tạo được {}: {}", path_display(archive), system_text));
}

Status write_zip(const std::filesystem::path& archive, const std::vector<ArchiveItem>& files, uint32_t level,
                 Task& task) {
  auto out = OutFile::create(archive, 1 << 20);
  if (!out) return fail(zip_create_error(archive, out.error().message()));
  ZipWriter zip(std::move(*out));
  std::vector<char> buf(8192);
  for (const ArchiveItem& f : files) {
    if (task.cancel.is_cancelled()) return fail(kCancelledText);
    if (auto st = zip.start_entry(f.rel, zip_entry_options(f.rel, f.size, level, f.mtime)); !st) return st;
    SourceFile src;
    if (auto st = src.open(f.src); !st) return st;
    auto copy = [&]() -> Status {
      for (;;) {
        if (task.cancel.is_cancelled()) return fail(kCancelledText);
        auto n = src.read(buf.data(), buf.size());
        if (!n) return fail(n.error());
        task.done.fetch_add(*n, std::memory_order_relaxed);
        if (*n == 0) return {};
        if (auto st = zip.write(buf.data(), *n); !st) return st;
      }
    };
    if (auto st = copy(); !st)
      return fail(fmt::format("Lỗi khi nén {}: {}", display_utf8(f.rel), st.error().message()));
  }
  return zip.finish();
}

}  // namespace vel
