#pragma once
// The sockets this process holds, found through /proc/self/fd: the stand-ins reach a socket the
// HTTP library keeps to itself (its listening socket, a connection to cut) this way.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

namespace vel::fakes {

// Calls `f(fd)` for every socket descriptor above 2 until it returns true.
template <typename F>
void find_socket_fd(F&& f) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (f(fd)) break;
  }
  ::closedir(d);
}

}  // namespace vel::fakes
