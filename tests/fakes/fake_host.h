#pragma once
// One in-process HTTP server on 127.0.0.1 with a free port, on which the stand-in services
// register their routes. Several stand-ins may share one host, so a test (or the standalone
// program) can serve the account service and Google from one address.
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace vel::fakes {

// Destroy HTTP clients before the host where possible: their kept-alive connections otherwise
// hold stop() for up to a second.
class FakeHost {
 public:
  static constexpr size_t kThreads = 64;
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Register routes before start(); the server may also be reached while running.
  httplib::Server& server() { return server_; }

  // Binds 127.0.0.1 on a free port (or `port` when given) and serves on a thread of its own.
  // Returns once the server accepts connections.
  void start(int port = 0);
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// An endless-looking body, as a broken or hostile server may send: 1 MiB pieces of blanks up
// to `total` bytes.
inline void send_huge_body(httplib::Response& rs, size_t total = size_t{100} << 20) {
  rs.set_chunked_content_provider("application/json", [total](size_t offset, httplib::DataSink& sink) {
    static const std::string piece(1 << 20, ' ');
    if (offset >= total) {
      sink.done();
      return true;
    }
    return sink.write(piece.data(), piece.size());
  });
}

}  // namespace vel::fakes
