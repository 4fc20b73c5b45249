// Build-time tool: turns the page's files into C++ arrays so the program carries its page with
// it. Page files are stored as brotli streams (decoded when the web view asks for one); other
// inputs (the bridge script, the window icon) are stored as they are.
//
//   velantra-embed OUT.cpp page:/index.html=ui/index.html ... raw:bridge_js=bridge.js ...
//
// A page key given more than once is one file: its sources joined in the order given, each
// starting on a line of its own. That is how "/app.js" is built from the shell and its views.
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

bool read_all(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& in, std::string& out) {
  size_t cap = BrotliEncoderMaxCompressedSize(in.size());
  if (cap == 0) cap = in.size() + 1024;
  out.resize(cap);
  size_t n = cap;
  const int ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, in.size(),
                                       reinterpret_cast<const uint8_t*>(in.data()), &n,
                                       reinterpret_cast<uint8_t*>(out.data()));
  if (!ok) return false;
  out.resize(n);
  return true;
}

void write_bytes(std::ostream& os, const std::string& name, const std::string& bytes) {
  os << "alignas(8) static const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) os << "\n ";
    os << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  // A zero after the data lets raw text be used as a C string; it is not counted in the size.
  os << "\n  0};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: velantra-embed OUT.cpp (page:KEY=FILE | raw:NAME=FILE)...\n";
    return 2;
  }
  std::ostringstream body, table;
  std::vector<std::pair<std::string, std::string>> pages;  // key, joined sources, first seen first
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto colon = arg.find(':');
    const auto eq = arg.find('=');
    if (colon == std::string::npos || eq == std::string::npos || eq < colon) {
      std::cerr << "bad argument: " << arg << '\n';
      return 2;
    }
    const std::string kind = arg.substr(0, colon), name = arg.substr(colon + 1, eq - colon - 1),
                      file = arg.substr(eq + 1);
    std::string data;
    if (!read_all(file, data)) {
      std::cerr << "cannot read " << file << '\n';
      return 1;
    }
    if (kind == "page") {
      auto it = pages.begin();
      while (it != pages.end() && it->first != name) ++it;
      if (it == pages.end()) {
        pages.emplace_back(name, std::move(data));
      } else {
        if (!it->second.empty() && it->second.back() != '\n') it->second += '\n';
        it->second += data;
      }
    } else if (kind == "raw") {
      write_bytes(body, name + "_bytes", data);
      body << "extern const std::string_view " << name << "(reinterpret_cast<const char*>(" << name
           << "_bytes), " << data.size() << ");\n";
    } else {
      std::cerr << "unknown kind: " << kind << '\n';
      return 2;
    }
  }
  for (size_t n = 0; n < pages.size(); ++n) {
    const auto& [key, data] = pages[n];
    std::string packed;
    if (!compress(data, packed)) {
      std::cerr << "cannot compress " << key << '\n';
      return 1;
    }
    const std::string var = "page_" + std::to_string(n);
    write_bytes(body, var, packed);
    table << "  {\"" << key << "\", " << var << ", " << packed.size() << ", " << data.size() << "},\n";
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Generated at build time from the page's files; do not edit.\n"
      << "#include \"page_files.h\"\n\nnamespace vel::shell {\n\n"
      << body.str() << "\nconst PageFile kPageFiles[] = {\n"
      << table.str() << "};\nconst size_t kPageFileCount = " << pages.size() << ";\n\n}  // namespace vel::shell\n";
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[1] << '\n';
    return 1;
  }
  return 0;
}
