#include "fake_host.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <limits>
#include <stdexcept>

#include "socket_fds.h"

namespace vel::fakes {

namespace {

// The system's cpp-httplib is a compiled library that listens with a backlog of 5, whatever its
// header's macro says in our build. A burst of connections from a parallel client then overflows
// it, and the dropped SYNs come back only after the kernel's 1 s retry. listen() again on the
// bound socket widens the queue (Linux updates the backlog of a listening socket in place).
void widen_backlog(int port) {
  find_socket_fd([port](int fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return false;
    sockaddr_in me{};
    socklen_t ml = sizeof me;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml) != 0 || me.sin_family != AF_INET) return false;
    if (ntohs(me.sin_port) != port) return false;
    ::listen(fd, 1024);
    return true;
  });
}

}  // namespace

// A connection the client keeps alive holds stop() until the server's keep-alive wait ends; a
// short wait keeps tests quick when a client outlives the host.
//
// Parallel benchmarks must measure the client, not the server: enough threads that every kept-alive
// connection of a 16- or 32-way client has one, and no cap on the requests of one connection (the
// library's default of 5 makes clients reconnect all the time). The listen backlog is widened in
// start(): with the library's 5 a burst of connections waits on 1 s SYN retries.
FakeHost::FakeHost() {
  server_.set_keep_alive_timeout(1);
  server_.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  server_.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
}

FakeHost::~FakeHost() { stop(); }

void FakeHost::start(int port) {
  if (thread_.joinable()) return;
  port_ = port > 0 ? (server_.bind_to_port("127.0.0.1", port) ? port : -1) : server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in server: cannot bind 127.0.0.1");
  widen_backlog(port_);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // The socket already listens; waiting for the accept loop keeps an early stop() from racing it.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeHost::stop() {
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string FakeHost::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace vel::fakes
