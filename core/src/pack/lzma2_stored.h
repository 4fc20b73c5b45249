#pragma once
// Photos, videos and packed files are already compressed: LZMA2 only ends up storing them in its
// uncompressed chunks, after spending as much CPU on each byte as it would on text. A quick look at
// a block's bytes tells most of those apart, and such a block is written as uncompressed chunks
// straight away. The look depends on the block's bytes alone, so the archive is the same whatever
// the number of threads.
#include <cstddef>
#include <cstdint>

#include "block_pipeline.h"

namespace vel {

// True when LZMA2 is unlikely to save even 1/256 of the block: what a static model of its bytes
// saves (window by window) stays below what LZMA's adaptive coding costs on such bytes, and the
// block repeats no string of some length. Conservative: structure these miss still lets the block
// be coded.
bool lzma2_gain_unlikely(const uint8_t* p, size_t n);

// Appends `n` bytes as an LZMA2 stream of uncompressed chunks (at most 64 KiB each, the first
// resetting the dictionary) followed by the end marker. The stream stands on its own, like one
// made by the encoder for a block.
void append_lzma2_stored(RawBuf& out, const uint8_t* p, size_t n);

}  // namespace vel
