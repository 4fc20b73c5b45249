#pragma once
// A Google client wired to the stand-in Drive/Photos server, with tokens and waits recorded
// instead of fetched and slept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <openssl/evp.h>

#include "client.h"
#include "fake_drive.h"
#include "fake_host.h"
#include "google_client.h"
#include "service_state.h"
#include "support/random_file.h"

namespace vel::google_test {

class GoogleFixture : public ::testing::Test {
 protected:
  // The server state outlives the host that calls into it.
  fakes::FakeDrive drive;
  fakes::FakeHost host;
  std::shared_ptr<ServiceState> svc;
  google::GoogleClient c;
  std::mutex mu;
  std::vector<bool> forced;
  std::vector<long> waits;
  int tokens_made = 0;
  std::filesystem::path dir;

  void SetUp() override {
    drive.mount(host.server());
    host.start();
    svc = std::make_shared<ServiceState>(std::make_shared<http::Client>(), host.base_url());
    c.k = "k1";
    c.drive_base = host.base_url();
    c.photos_base = host.base_url();
    c.state = svc;
    c.tokens = [this](const std::string& k, bool force) -> Result<std::string> {
      std::lock_guard lk(mu);
      forced.push_back(force);
      // Each call gives a new number, "tok-k1-1" then "tok-k1-2", so a request's header shows
      // which token it used.
      return "tok-" + k + "-" + std::to_string(++tokens_made);
    };
    c.waiter = [this](std::chrono::seconds s) {
      std::lock_guard lk(mu);
      waits.push_back(static_cast<long>(s.count()));
      // Returning at once lets retry paths run without real delays.
      return true;
    };
    char tmpl[] = "/tmp/vel-google-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }

  void TearDown() override {
    c = {};
    svc.reset();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    auto p = dir / name;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  // `size` bytes of a fixed pseudo-random sequence, written a MiB at a time.
  std::filesystem::path write_random(const std::string& name, uint64_t size) {
    auto p = dir / name;
    test::write_random_file(p, size, size);
    return p;
  }

  static std::string md5_of(const std::filesystem::path& p) { return fakes::file_md5(p); }

  std::vector<fakes::LoggedRequest> requests(const std::string& method, const std::string& prefix) const {
    std::vector<fakes::LoggedRequest> out;
    for (auto& r : drive.log())
      if ((method.empty() || r.method == method) && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
};

}  // namespace vel::google_test
