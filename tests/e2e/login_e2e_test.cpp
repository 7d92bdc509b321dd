// The account commands through the built program against the fake account
// service, with a fake xdg-open on PATH: the real wiring of login (an
// attempt that expires at once, so no poll pause), whoami and logout.
#include <gtest/gtest.h>

#include "e2e/e2e_util.h"
#include "fakes/fake_coordinator_auth.h"
#include "fakes/fake_server.h"

namespace quorvex::e2e {
namespace {

constexpr char kFakeOpener[] = R"(#!/bin/sh
printf '%s|%s\n' "$#" "$1" >> "$(dirname "$0")/calls"
)";

class AccountE2E : public ::testing::Test {
 protected:
  void SetUp() override { bin_.Write("xdg-open", kFakeOpener, std::filesystem::perms::owner_all); }

  void WriteSettings(const std::string& extra) {
    home_.Write(".quorvex/config.toml", "coordinator_url = \"" + server_.URL() + "\"\n" + extra);
  }
  std::string Settings() const { return ReadFileOr(home_.path() + "/.quorvex/config.toml"); }
  std::vector<std::string> Env() const { return BaseEnv(home_.path(), bin_.path()); }

  fakes::FakeServer server_;
  fakes::FakeAuth auth_{server_};
  TempDir home_;
  BinDir bin_{"dirname"};  // the fake opener and what it runs
};

TEST_F(AccountE2E, LoginThatExpiresPrintsTheCodeOpensTheAddressAndFails) {
  WriteSettings("token = \"tok-static\"\n");
  auth_.SetDeviceCode({.user_code = "QRST-5678", .expires_in = 0});
  Child c({"login"}, Env());
  // The opener's streams are not the program's, so the wait would not hold
  // the group for it: its record comes first, while the group still lives.
  ASSERT_TRUE(Eventually([&] { return ReadFileOr(bin_.path() + "/calls", "") != ""; }));
  ASSERT_EQ(c.Wait(), 1);
  const std::string uri = server_.URL() + "/device";
  EXPECT_EQ(c.Out(), "To authenticate, visit: " + uri + "\nEnter code: QRST-5678\n\nWaiting for authorization...\n");
  EXPECT_TRUE(c.Err().starts_with("Error: authentication timed out — please try again\n")) << c.Err();
  EXPECT_TRUE(auth_.Calls(fakes::AuthEndpoint::kPoll).empty());
  ASSERT_EQ(auth_.Calls(fakes::AuthEndpoint::kStart).size(), 1u);
  EXPECT_EQ(auth_.Calls(fakes::AuthEndpoint::kStart)[0].body, R"({"legacy_token":"tok-static"})");
  EXPECT_EQ(ReadFileOr(bin_.path() + "/calls"), "1|" + uri + "\n");
}

TEST_F(AccountE2E, WhoamiThenLogoutOfALoginToken) {
  WriteSettings("token = \"tok-login\"\ngithub_login = \"octo\"\nuser_id = \"user-1\"\n");
  auth_.AddToken("tok-login");

  Child who({"whoami"}, Env());
  ASSERT_EQ(who.Wait(), 0) << who.Err();
  EXPECT_EQ(who.Out(), "GitHub: @octo\nUser ID: user-1\nTokens: 1 active\n");

  Child out({"logout"}, Env());
  ASSERT_EQ(out.Wait(), 0) << out.Err();
  EXPECT_EQ(out.Out(), "Logged out. Token cleared from ~/.quorvex/config.toml\n");
  EXPECT_FALSE(auth_.TokenKnown("tok-login"));
  EXPECT_EQ(Settings().find("token"), std::string::npos) << Settings();

  Child again({"logout"}, Env());
  ASSERT_EQ(again.Wait(), 0) << again.Err();
  // No token line now: the built-in token is loaded, not revoked, and cleared.
  EXPECT_EQ(again.Out(), "Logged out. Token cleared from ~/.quorvex/config.toml\n");
  EXPECT_EQ(auth_.Calls(fakes::AuthEndpoint::kRevoke).size(), 1u);
}

}  // namespace
}  // namespace quorvex::e2e
