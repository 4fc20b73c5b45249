// login_start, login_poll, me and logout.
#include "installers.h"
#include "keychain.h"
#include "me.h"
#include "signin.h"

namespace vel::cmd {

namespace {

// Sign-in failures are shown as they are: the page is already on the sign-in screen.
Reply login_start(const Ctx& c) {
  auto started = mb::login_start(*c.app->svc);
  if (!started) return failed(plain_error_text(started.error()));
  return Value{mb::write_login_start(*started)};
}

Reply login_poll(const Ctx& c) {
  std::string dc = c.args.str("dc");
  auto r = mb::login_poll(*c.app->svc, dc, &c.app->sync_tasks_mu);
  if (!r) return failed(plain_error_text(r.error()));
  if (!*r) return ok_null();
  return Value{mb::write_me(**r)};
}

Reply me(const Ctx& c) {
  auto m = mb::fetch_me(*c.app->svc);
  if (m) return Value{mb::write_me(*m)};
  // What counts is whether a session is left after the failure, not the error's kind: without
  // one the page must go back to sign-in, and a stored token that no longer works goes too.
  if (!session_token(*c.app->svc)) {
    platform::forget_keychain_token(service_server(*c.app->svc));
    return failed("AUTH:" + m.error().message());
  }
  return failed(plain_error_text(m.error()));
}

Reply logout(const Ctx& c) {
  mb::logout(*c.app->svc, *c.app->registry, &c.app->sync_tasks_mu);
  return ok_null();
}

}  // namespace

void install_account_commands(CommandTable& t) {
  t.set("login_start", login_start);
  t.set("login_poll", login_poll);
  t.set("me", me);
  t.set("logout", logout);
}

}  // namespace vel::cmd
