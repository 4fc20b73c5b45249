#pragma once
// A service state pointed at the stand-in account service, with an in-memory keychain and a
// recording URL opener in place of the desktop's.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "client.h"
#include "fake_account.h"
#include "keychain.h"
#include "service_state.h"
#include "signin.h"

namespace vel::test {

class MbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.start();
    keychain = std::make_shared<platform::MemoryKeychain>();
    platform::set_keychain_for_tests(keychain);
    mb::set_url_opener([this](const std::string& u) {
      std::lock_guard lk(opened_mu);
      opened.push_back(u);
      return browser_found;
    });
    svc = std::make_shared<ServiceState>(std::make_shared<http::Client>(), host.base_url());
  }
  void TearDown() override {
    mb::set_url_opener(nullptr);
    platform::set_keychain_for_tests(nullptr);
    svc.reset();  // closes kept-alive connections before the host stops
  }
  std::vector<std::string> opened_urls() {
    std::lock_guard lk(opened_mu);
    return opened;
  }
  void sign_in() { set_session_token(*svc, account.add_session()); }

  fakes::FakeHost host;
  fakes::FakeAccount account{host};
  std::shared_ptr<platform::MemoryKeychain> keychain;
  std::shared_ptr<ServiceState> svc;
  std::mutex opened_mu;
  std::vector<std::string> opened;
  bool browser_found = true;  // what the stand-in launcher answers
};

}  // namespace vel::test
