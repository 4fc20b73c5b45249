/*
 * Checks the readers and writers of the user and login records, and the device name builder, on
 * literal input with no server or session. The readers accept an object with named members or an
 * array with the same values by position, while the writers give one object form in a fixed order,
 * which lets the tests compare both inputs as text. Reading is all or nothing: a single bad member
 * fails the record.
 */
#include <gtest/gtest.h>

#include <map>

#include "me.h"
#include "signin.h"

using namespace vel;
using nlohmann::json;

namespace {

TEST(MeRecord, ObjectAndArrayFormsReadAlike) {
  auto a = mb::read_me(json::parse(R"({"name":"N","email":"E"})"));
  auto b = mb::read_me(json::parse(R"(["N","E"])"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Only name and email were given. The other members take defaults and are still written: 0 for g
  // and mx, an empty list for acc, an empty string for web.
  EXPECT_EQ(mb::write_me(*a), R"({"name":"N","email":"E","g":0,"acc":[],"mx":0,"web":""})");

  // An account may stop early too: ["k1","E1"] sets k and em, and its other six members take
  // defaults.
  auto full = mb::read_me(json::parse(R"(["N","E",1,[["k1","E1"]],5,"W"])"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(mb::write_me(*full),
            R"({"name":"N","email":"E","g":1,"acc":[{"k":"k1","em":"E1","dr":0,"ph":0,"off":0,"err":"","lim":0,"lnk":0}],"mx":5,"web":"W"})");

  // Mixed account forms, unknown members skipped, every member written in order.
  auto mixed = mb::read_me(json::parse(R"({"web":"W","x":[1],"acc":[
      {"k":"k1","em":"a@x","dr":1,"ph":1,"off":0,"err":"hết hạn","lim":1,"lnk":1,"x":null},
      ["k2","b@x",0,1,1,"",0,0]],"mx":4294967295,"email":"E","name":"N","g":255})"));
  ASSERT_TRUE(mixed) << mixed.error().message();
  // 255 and 4294967295 are the largest values g and mx can hold, and both come back unchanged. In
  // the array account, positions four and five are ph and off, hence their 1s.
  EXPECT_EQ(mb::write_me(*mixed),
            R"({"name":"N","email":"E","g":255,"acc":[)"
            R"({"k":"k1","em":"a@x","dr":1,"ph":1,"off":0,"err":"hết hạn","lim":1,"lnk":1},)"
            R"({"k":"k2","em":"b@x","dr":0,"ph":1,"off":1,"err":"","lim":0,"lnk":0}],"mx":4294967295,"web":"W"})");
}

TEST(MeRecord, FaultsFailTheWholeRecord) {
  // Array forms have a fixed maximum, six elements for the user and eight for an account, so one
  // more fails, whereas unknown object members are skipped. 2.0 is refused although its value is
  // whole.
  const char* bad[] = {
      R"(["N","E",0,[],0,"",7])",                       // seven elements
      R"({"name":"N"})",                                // email missing
      R"({"name":"N","email":"E","web":null})",         // null is never accepted
      R"({"name":"N","email":"E","g":300})",            // out of range
      R"({"name":"N","email":"E","g":2.0})",            // a fraction
      R"({"name":"N","email":"E","g":-1})",             // negative
      R"({"name":"N","email":"E","mx":4294967296})",    // past 32 bits
      R"({"name":"N","email":"E","acc":{}})",           // acc not a list
      R"({"name":"N","email":"E","acc":[{"k":"k1"}]})", // an account without em
      R"({"name":"N","email":"E","acc":[["k1","E1",0,0,0,"",0,0,0]]})",
      R"({"name":"N","email":"E","acc":[{"k":"k1","em":"E","dr":256}]})",
      R"(["N"])", R"("N")", "null", "[]", "5",
  };
  // json::parse throws on malformed text, so a false result here comes from read_me and not from a
  // typo in the table.
  for (const char* text : bad) EXPECT_FALSE(mb::read_me(json::parse(text))) << text;
}

TEST(MeRecord, MissingMemberIsNamed) {
  auto r = mb::read_me(json::parse(R"({"name":"N"})"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("email"), std::string::npos);
}

TEST(LoginPairRecord, ReadsObjectOrThreeStrings) {
  auto o = mb::read_login_pair(json::parse(R"({"url":"P","uc":"U1","dc":"D1","x":1})"));
  // The positions are dc, uc, url. All three are required, so an array of two fails, as does one
  // of four.
  auto a = mb::read_login_pair(json::parse(R"(["D1","U1","P"])"));
  ASSERT_TRUE(o && a);
  EXPECT_EQ(mb::write_login_pair(*o), R"({"dc":"D1","uc":"U1","url":"P"})");
  EXPECT_EQ(mb::write_login_pair(*a), R"({"dc":"D1","uc":"U1","url":"P"})");

  auto missing = mb::read_login_pair(json::parse(R"({"dc":"D1","url":"P"})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("uc"), std::string::npos);
  for (const char* text : {R"(["D1","U1","P","X"])", R"(["D1","U1"])", R"(["D1","U1",3])",
                           R"({"dc":"D1","uc":null,"url":"P"})", "null", "\"D1\""}) {
    EXPECT_FALSE(mb::read_login_pair(json::parse(text))) << text;
  }
}

TEST(DeviceName, FromEnvironmentThenSystem) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string system;  // what the system reports
    std::string want;
  } cases[] = {
      {{{"COMPUTERNAME", "desk"}, {"HOSTNAME", "box"}}, "sys", "desk (Linux)"},
      // Set but empty: HOSTNAME is not consulted, the system's name is.
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}}, "sys", "sys (Linux)"},
      {{{"HOSTNAME", "box"}}, "sys", "box (Linux)"},
      // Values from the environment are taken as they are; the system's are trimmed.
      {{{"HOSTNAME", " box "}}, "sys", " box  (Linux)"},
      {{}, "  mini.local \n", "mini.local (Linux)"},
      {{}, " \t\n", "Velantra trên Linux"},
      {{}, "", "Velantra trên Linux"},
  };
  for (const auto& c : cases) {
    // Keeps unset apart from set but empty: nullopt lets the search move on to HOSTNAME, an empty
    // string does not. The local name also hides the C function, so the real environment is not
    // read.
    auto getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // A system name that is blank after trimming, such as " \t\n", gives the fixed fallback, which
    // carries no "(Linux)" suffix.
    EXPECT_EQ(mb::device_name(getenv, [&] { return c.system; }), c.want);
  }
}

}  // namespace
