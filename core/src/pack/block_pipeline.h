#pragma once
// Packing on every core without giving up a deterministic archive: the input is cut into blocks
// whose borders depend only on the files and the level, the blocks are coded on several threads,
// and the results are handed back strictly in order. The same input therefore gives the same
// bytes whatever the number of threads.
//
// Memory stays bounded: a block is started only when its estimated cost (coder, buffers, the
// coded output) fits the budget, and a coded block waiting for its turn keeps only its output.
// A block larger than the whole budget still runs, alone.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "error.h"
#include "rt/cancel.h"
#include "source_file.h"

namespace vel {

// A byte buffer that is not cleared when it grows: a coder writes into it directly, and room it
// never reaches costs no memory.
class RawBuf {
 public:
  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void reserve(size_t n);
  // Room for at least `n` more bytes after size().
  void make_room(size_t n);
  void set_size(size_t n) { size_ = n; }
  void append(const void* p, size_t n);

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t size_ = 0, cap_ = 0;
};

// One piece of one entry's source.
struct Block {
  size_t entry = 0;                    // index in the archive's list
  uint32_t index = 0, count = 1;       // position among the entry's blocks
  uint64_t offset = 0, length = 0;     // the bytes of the source this block codes
  bool to_end = false;                 // a source that cannot seek (a pipe): read it to its end
  std::shared_ptr<SourceFile> src;     // shared by the entry's blocks; null when `open_error`
  std::optional<Error> open_error;     // the source could not be opened: reported in its turn
  uint64_t cost = 0;                   // memory while coded (estimate, bytes)
};

struct CodedBlock {
  static CodedBlock failed(Status st) {
    CodedBlock b;
    b.st = std::move(st);
    return b;
  }
  Status st;
  RawBuf data;                // coded bytes
  uint64_t read = 0;          // source bytes read
  uint32_t crc = 0;           // CRC-32 of those bytes
  // What a coder that depends on earlier bytes saw of them, and the end of its own bytes, so the
  // consumer can tell when the source changed between two blocks (zip's preset dictionary).
  uint32_t dict_crc = 0;
  uint32_t dict_len = 0;
  std::vector<uint8_t> tail;
};

struct PipelineLimits {
  unsigned threads = 1;
  uint64_t budget = 256ull << 20;
  size_t window = 16;  // blocks started and not yet consumed, at most
};

// Cuts the files of an archive into blocks of `block_size` bytes, in list order, opening each file
// when its first block is planned (its length is taken then: bytes added later are not packed).
// `cost` estimates a block's memory from its length. A source that cannot seek is one block read
// to its end.
class BlockPlanner {
 public:
  BlockPlanner(std::vector<std::filesystem::path> sources, uint64_t block_size,
               std::function<uint64_t(uint64_t length)> cost);
  std::optional<Block> operator()();

 private:
  std::vector<std::filesystem::path> sources_;
  uint64_t block_size_;
  std::function<uint64_t(uint64_t)> cost_;
  size_t file_ = 0;  // the next file to open
  Block cur_;        // the last block handed out
  uint64_t total_ = 0;
};

// Reads a block in pieces into `buf`, handing each piece to `take`: the token is checked before
// every read and each piece is added to `done` (when given) and to `out`'s count and CRC-32.
Status read_block(const Block& b, std::vector<uint8_t>& buf, std::atomic<uint64_t>* done, const rt::CancelToken& stop,
                  CodedBlock& out, const std::function<Status(const uint8_t*, size_t)>& take);

// A block stored as it is.
CodedBlock copy_block(const Block& b, std::atomic<uint64_t>& done, const rt::CancelToken& stop);

// Threads for packing when the caller does not say: one per CPU.
unsigned default_pack_threads();

// Pulls blocks from `next` (nothing: the end) in order, codes them with `code` on up to
// `limits.threads` threads and hands each result to `consume` in the order of `next`. Stops at
// the first failure `consume` returns, or when `cancel` fires ("Đã huỷ"). `code` gets a token that
// fires with `cancel` and also when the run stops early; it checks it while it works, so the
// threads still coding are soon joined and their results dropped.
Status run_blocks(const std::function<std::optional<Block>()>& next,
                  const std::function<CodedBlock(const Block&, const rt::CancelToken&)>& code,
                  const std::function<Status(const Block&, CodedBlock&)>& consume, const PipelineLimits& limits,
                  const rt::CancelToken& cancel);

}  // namespace vel
