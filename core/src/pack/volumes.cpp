/*
 * Cuts a file into numbered pieces by copying it once from front to back through a single 1 MiB
 * buffer. The overload taking an atomic counter only wraps it in a lambda; the one taking a sink
 * does the work. The source is unlinked after the last volume has been written and closed, so an
 * early return for an error or a cancellation leaves it whole.
 */
#include "volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fd.h"

namespace vel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBuffer = 1 << 20;

}  // namespace

fs::path volume_path(const fs::path& source, uint32_t number) {
  fs::path p = source;
  // Plain += extends the file name itself, where /= would make a child path: 7 gives ".007" and
  // 1000 gives ".1000".
  p += fmt::format(".{:03}", number);
  return p;
}

Result<std::vector<fs::path>> split_volumes(const fs::path& source, uint64_t part_size,
                                            std::atomic<uint64_t>& progress, const rt::CancelToken& cancel) {
  return split_volumes(source, part_size, [&progress](uint64_t n) { progress.fetch_add(n); }, cancel);
}

Result<std::vector<fs::path>> split_volumes(const fs::path& source, uint64_t part_size, const ProgressSink& progress,
                                            const rt::CancelToken& cancel) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return fail_errno(errno);
  // The size seen now is what gets cut, whatever happens to the file meanwhile.
  const uint64_t size = uint64_t(st.st_size);
  if (part_size == 0 || size <= part_size) return std::vector<fs::path>{source};

  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return fail_errno(errno);

  std::vector<char> buf(kBuffer);
  std::vector<fs::path> out;
  uint64_t remaining = size;
  // With size 25 and part_size 10, owed is 10, 10 and 5, which makes volumes .001 to .003.
  for (uint32_t number = 1; remaining > 0; ++number) {
    fs::path vol = volume_path(source, number);
    UniqueFd outf(::open(vol.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!outf.ok()) return fail_errno(errno);
    uint64_t owed = std::min(part_size, remaining);
    remaining -= owed;
    while (owed > 0) {
      if (cancel.is_cancelled()) return fail(kCancelledText);
      // Capped at owed so that no block crosses into the next volume, which reads on from the same
      // file offset.
      ssize_t n = ::read(in.get(), buf.data(), size_t(std::min<uint64_t>(kBuffer, owed)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno(errno);
      }
      // The source shrank after the stat; going on would unlink it with bytes still owed.
      if (n == 0) return fail("Tệp bị cắt ngắn khi chia");
      if (!write_all(outf.get(), buf.data(), size_t(n))) return fail_errno(errno);
      progress(uint64_t(n));
      owed -= uint64_t(n);
    }
    if (!outf.close()) return fail_errno(errno);
    out.push_back(std::move(vol));
  }
  ::unlink(source.c_str());
  return out;
}

}  // namespace vel
