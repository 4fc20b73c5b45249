#pragma once
// The page and the shell's own scripts, carried inside the program (see embed_gen.cpp).
#include <cstddef>
#include <string_view>

namespace vel::shell {

struct PageFile {
  const char* key;            // "/index.html"
  const unsigned char* data;  // one complete brotli stream
  size_t size;
  size_t plain_size;
};

extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;

extern const std::string_view bridge_js;  // injected before the page's own scripts
extern const std::string_view icon_png;   // the window's icon, 32 x 32

}  // namespace vel::shell
