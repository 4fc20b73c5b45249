/*
 * Cuts files into blocks, codes them on worker threads and hands the results back in order.
 * BlockPlanner supplies the blocks, read_block and copy_block read one with its CRC, and
 * run_blocks joins a source, a coder and a consumer. There the calling thread plans and consumes
 * while workers only code; they share a queue, a budget count and one condition variable under a
 * single mutex. Failures travel inside a block or its result, so they surface in list order.
 */
#include "block_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <zlib.h>

namespace vel {

// Only the first size_ bytes survive growth: what a coder wrote past them must be declared with
// set_size first. Growth also makes pointers from data() stale.
void RawBuf::reserve(size_t n) {
  if (n <= cap_) return;
  std::unique_ptr<uint8_t[]> q(new uint8_t[n]);
  if (size_) std::memcpy(q.get(), p_.get(), size_);
  p_ = std::move(q);
  cap_ = n;
}

void RawBuf::make_room(size_t n) {
  if (cap_ - size_ >= n) return;
  reserve(std::max(size_ + n, cap_ + cap_ / 2));
}

void RawBuf::append(const void* p, size_t n) {
  if (n == 0) return;
  make_room(n);
  std::memcpy(p_.get() + size_, p, n);
  size_ += n;
}

BlockPlanner::BlockPlanner(std::vector<std::filesystem::path> sources, uint64_t block_size,
                           std::function<uint64_t(uint64_t length)> cost)
    : sources_(std::move(sources)), block_size_(std::max<uint64_t>(block_size, 1)), cost_(std::move(cost)) {
  cur_.count = 0;
}

std::optional<Block> BlockPlanner::operator()() {
  if (cur_.index + 1 < cur_.count) {
    cur_.index++;
    cur_.offset += block_size_;
    cur_.length = std::min(block_size_, total_ - cur_.offset);
    cur_.cost = cost_(cur_.length);
    Block b = cur_;
    if (b.index + 1 == b.count) cur_.src.reset();  // the last block holds the file from here on
    return b;
  }
  if (file_ >= sources_.size()) return std::nullopt;
  cur_ = Block{};
  cur_.entry = file_++;
  auto src = std::make_shared<SourceFile>();
  // A failure goes out as a block with a null src and count still 1, so the next call moves on to
  // the next file.
  if (auto st = src->open(sources_[cur_.entry]); !st) {
    cur_.open_error = st.error();
    return cur_;
  }
  auto size = src->size();
  if (!size) {
    cur_.open_error = size.error();
    return cur_;
  }
  cur_.src = src;
  if (!src->seekable()) {
    cur_.to_end = true;
    cur_.cost = cost_(block_size_);
    Block b = cur_;
    cur_.src.reset();
    return b;
  }
  total_ = *size;
  // Rounds up: 2500 bytes in blocks of 1000 give 3 blocks, of 1000, 1000 and 500. An empty file
  // still gets one block, of length 0, so its entry is not lost.
  cur_.count = uint32_t(std::max<uint64_t>(1, (total_ + block_size_ - 1) / block_size_));
  cur_.length = std::min(block_size_, total_);
  cur_.cost = cost_(cur_.length);
  Block b = cur_;
  if (b.count == 1) cur_.src.reset();
  return b;
}

Status read_block(const Block& b, std::vector<uint8_t>& buf, std::atomic<uint64_t>* done, const rt::CancelToken& stop,
                  CodedBlock& out, const std::function<Status(const uint8_t*, size_t)>& take) {
  uint64_t pos = 0;
  for (;;) {
    // A pipe may return short pieces, so there only a read of 0 marks the end. `buf` must not be
    // empty, or nothing is read and the result is still success.
    size_t want = b.to_end ? buf.size() : size_t(std::min<uint64_t>(buf.size(), b.length - pos));
    if (want == 0) return {};
    if (stop.is_cancelled()) return fail(kCancelledText);
    auto n = b.to_end ? b.src->read(buf.data(), want) : b.src->read_at(buf.data(), want, b.offset + pos);
    if (!n) return fail(n.error());
    if (done) done->fetch_add(*n, std::memory_order_relaxed);
    if (*n == 0) return {};
    out.crc = uint32_t(crc32_z(out.crc, buf.data(), *n));
    out.read += *n;
    pos += *n;
    if (auto st = take(buf.data(), *n); !st) return st;
    if (!b.to_end && *n < want) return {};  // the file ended early
  }
}

CodedBlock copy_block(const Block& b, std::atomic<uint64_t>& done, const rt::CancelToken& stop) {
  CodedBlock out;
  if (!b.to_end) out.data.reserve(b.length);
  std::vector<uint8_t> buf(64 * 1024);
  out.st = read_block(b, buf, &done, stop, out, [&](const uint8_t* p, size_t n) -> Status {
    out.data.append(p, n);
    return {};
  });
  return out;
}

unsigned default_pack_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

namespace {

struct Slot {
  Block block;
  CodedBlock out;
  uint64_t held = 0;  // budget this slot holds now
  bool done = false;
};

}  // namespace

Status run_blocks(const std::function<std::optional<Block>()>& next,
                  const std::function<CodedBlock(const Block&, const rt::CancelToken&)>& code,
                  const std::function<Status(const Block&, CodedBlock&)>& consume, const PipelineLimits& limits,
                  const rt::CancelToken& cancel) {
  const rt::CancelToken stop = cancel.child();
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Slot>> queue;  // started, waiting for a thread
  bool closing = false;
  uint64_t used = 0;
  size_t idle = 0;
  std::vector<std::jthread> threads;

  auto worker = [&] {
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      cv.wait(lk, [&] { return closing || !queue.empty(); });
      --idle;
      // Reached only once closing is set, since otherwise the wait ends with work queued. Slots
      // left over are still taken, but fail at once because stop has fired by then.
      if (queue.empty()) return;
      auto slot = queue.front();
      queue.pop_front();
      lk.unlock();
      CodedBlock out = stop.is_cancelled() ? CodedBlock::failed(fail(kCancelledText)) : code(slot->block, stop);
      lk.lock();
      slot->out = std::move(out);
      slot->done = true;
      // The coder and its buffers are gone: only the output waits for its turn (room reserved
      // and never written holds no memory).
      uint64_t keep = std::min<uint64_t>(slot->held, slot->out.data.size() + slot->out.tail.size());
      used -= slot->held - keep;
      slot->held = keep;
      cv.notify_all();
    }
  };
  // Whatever way this function is left, the threads stop before the slots they use go away.
  struct Closer {
    const rt::CancelToken& stop;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& closing;
    std::vector<std::jthread>& threads;
    ~Closer() {
      stop.cancel();
      {
        // Set under the lock, so a worker between its test and its wait can't miss it. The lock is
        // released before the join, as workers need it to finish.
        std::lock_guard lk(mu);
        closing = true;
      }
      cv.notify_all();
      threads.clear();
    }
  } closer{stop, mu, cv, closing, threads};

  const size_t max_threads = std::max(1u, limits.threads);
  const size_t window = std::max<size_t>(limits.window, 1);
  std::deque<std::shared_ptr<Slot>> order;  // started, in order, not yet consumed
  std::optional<Block> pending;
  bool more = true;
  for (;;) {
    if (more && !pending && !cancel.is_cancelled()) {
      pending = next();
      if (!pending) more = false;
    }
    {
      std::unique_lock lk(mu);
      if (pending && !cancel.is_cancelled()) {
        uint64_t cost = pending->cost;
        // An empty `order` admits a block of any cost. Otherwise, with a budget of 256 and 200
        // used, a cost of 80 waits until at least 24 is given back.
        bool fits = order.empty() || (order.size() < window && used + cost <= limits.budget);
        if (fits) {
          auto slot = std::make_shared<Slot>();
          slot->block = std::move(*pending);
          pending.reset();
          slot->held = cost;
          used += cost;
          order.push_back(slot);
          queue.push_back(slot);
          if (idle < queue.size() && threads.size() < max_threads) threads.emplace_back(worker);
          cv.notify_all();
          continue;
        }
      }
      if (order.empty()) break;
      // Wait for the oldest block, or for room to start the next one.
      const uint64_t used_before = used;
      cv.wait(lk, [&] { return order.front()->done || used < used_before; });
      if (!order.front()->done) continue;
    }
    auto slot = order.front();
    // Runs without the lock, as the worker is finished with a done slot. Failed and cancelled
    // results come here too and their `st` is not looked at, so `consume` must return it for the
    // run to stop.
    Status st = consume(slot->block, slot->out);
    {
      std::lock_guard lk(mu);
      used -= slot->held;
      order.pop_front();
    }
    if (!st) return st;
  }
  if (cancel.is_cancelled()) return fail(kCancelledText);
  return {};
}

}  // namespace vel
