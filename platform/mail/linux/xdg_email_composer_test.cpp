#include "platform/mail/linux/xdg_email_composer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/mail/sim/sim_mail_composer.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// A stand-in xdg-email alone in a private PATH folder: it writes each argument it was given,
// each ended by a zero byte, to a file beside it and exits with the status it is told to.
class FakeXdgEmail {
 public:
  explicit FakeXdgEmail(int exitStatus = 0) {
    const auto bin = dir_.path() / "bin";
    std::filesystem::create_directory(bin);
    record_ = dir_.path() / "argv";
    std::ofstream out(bin / "xdg-email");
    out << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << record_.string() << "'\nexit " << exitStatus << "\n";
    out.close();
    std::filesystem::permissions(bin / "xdg-email", std::filesystem::perms::owner_all);
    path_ = bin.string();
  }
  XdgEmailComposer composer() const { return XdgEmailComposer({.searchPath = path_, .waitSeconds = 10.0}); }
  std::vector<std::string> recorded() const {
    std::ifstream in(record_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> out;
    std::string argument;
    for (const char c : text.str()) {
      if (c == '\0') {
        out.push_back(std::exchange(argument, {}));
      } else {
        argument += c;
      }
    }
    return out;
  }
  bool ran() const { return std::filesystem::exists(record_); }

 private:
  testing::TempDir dir_;
  std::filesystem::path record_;
  std::string path_;
};

TEST(XdgEmailComposer, HandsTheDraftOverAsAnArgumentListWithoutAShell) {
  FakeXdgEmail fake;
  // Texts a shell would act on, and a body of several lines: each arrives as it was.
  const MailDraft draft{{"support@tavrel.example"},
                        "Tavrel support — Tavrel (Linux) 0.1 (7); $(touch pwned) `id`",
                        "What happened?\n\n\n—— please keep the lines below ——\nLab & Desk's \"Box\"",
                        {"/tmp/a b/Tavrel-Host-logs.zip", "/tmp/-run.log"}};
  ASSERT_TRUE(fake.composer().compose(draft).has_value());
  EXPECT_EQ(fake.recorded(),
            (std::vector<std::string>{"--utf8", "--subject", draft.subject, "--body", draft.body, "--attach",
                                      "/tmp/a b/Tavrel-Host-logs.zip", "--attach", "/tmp/-run.log",
                                      "support@tavrel.example"}));
}

TEST(XdgEmailComposer, ARecipientThatReadsAsAnOptionIsLeftOut) {
  EXPECT_EQ(XdgEmailComposer::arguments({{"--attach=/etc/passwd", "a@b.example"}, "s", "b", {}}),
            (std::vector<std::string>{"--utf8", "--subject", "s", "--body", "b", "a@b.example"}));
}

TEST(XdgEmailComposer, AFailingOrMissingHelperIsReported) {
  FakeXdgEmail refusing(3);
  const auto refused = refusing.composer().compose({{"a@b.example"}, "s", "b", {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), MailComposeError::refused);
  EXPECT_TRUE(refusing.ran());

  testing::TempDir empty;
  XdgEmailComposer missing({.searchPath = empty.path().string()});
  const auto unavailable = missing.compose({{"a@b.example"}, "s", "b", {}});
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error(), MailComposeError::unavailable);
}

TEST(SimMailComposer, RecordsDraftsUntilToldToFail) {
  SimMailComposer sim;
  const MailDraft draft{{"a@b.example"}, "s", "b", {"/tmp/x.log"}};
  EXPECT_TRUE(sim.compose(draft).has_value());
  sim.setFailure(MailComposeError::unavailable);
  EXPECT_EQ(sim.compose(draft).error(), MailComposeError::unavailable);
  EXPECT_EQ(sim.composed(), std::vector<MailDraft>{draft});
}

}  // namespace
}  // namespace tavrel
