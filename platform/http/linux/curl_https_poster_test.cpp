#include "platform/http/linux/curl_https_poster.h"

#include <gtest/gtest.h>

#include "tests/support/https_test_server.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// One relay of the test's own for the suite; each test sets its answer.
class CurlHttpsPosterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir;
    server_ = testing::HttpsTestServer::start(folder_->path()).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  HttpsPostRequest trustedRequest(std::string body = R"({"a":1})") const {
    return {server_->baseURL() + "push", "application/json", std::move(body), 5.0, 5.0,
            server_->certificateFile().string()};
  }

  static inline testing::TempDir* folder_ = nullptr;
  static inline testing::HttpsTestServer* server_ = nullptr;
};

TEST_F(CurlHttpsPosterTest, PostsTheBodyWithItsContentTypeAndReadsTheAnswer) {
  server_->setAnswer({200, "queued"});
  const auto before = server_->requests().size();
  const HttpsPostResult result = CurlHttpsPoster::perform(trustedRequest());
  EXPECT_EQ(result, (HttpsPostResult{200, "queued", std::nullopt}));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().method, "POST");
  EXPECT_EQ(requests.back().path, "/push");
  EXPECT_EQ(requests.back().headers.at("content-type"), "application/json");
  EXPECT_EQ(requests.back().body, R"({"a":1})");
  EXPECT_FALSE(requests.back().headers.contains("cookie"));
}

TEST_F(CurlHttpsPosterTest, ACertificateNotTrustedIsAnErrorAndNothingIsSent) {
  const auto before = server_->requests().size();
  HttpsPostRequest request = trustedRequest();
  request.trustedCertificates.clear();
  const HttpsPostResult result = CurlHttpsPoster::perform(request);
  EXPECT_EQ(result.status, -1);
  ASSERT_TRUE(result.error);
  EXPECT_NE(result.error->find("certificate"), std::string::npos) << *result.error;
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(CurlHttpsPosterTest, RefusalsGarbageAndLongAnswersAreReportedBounded) {
  server_->setAnswer({503, std::string(10000, 'z')});
  HttpsPostResult result = CurlHttpsPoster::perform(trustedRequest());
  EXPECT_EQ(result.status, 503);
  EXPECT_EQ(result.body.size(), HttpsPoster::kMaxAnswerBytes);

  server_->setAnswer({200, "", std::string("\x01\x02 not http at all\r\n\r\n")});
  result = CurlHttpsPoster::perform(trustedRequest());
  EXPECT_EQ(result.status, -1);
  EXPECT_TRUE(result.error);
}

TEST_F(CurlHttpsPosterTest, ARelayThatHangsEndsAtTheTimeout) {
  server_->setAnswer({200, "late", std::nullopt, true});
  HttpsPostRequest request = trustedRequest();
  request.timeoutSeconds = 0.5;
  const HttpsPostResult result = CurlHttpsPoster::perform(request);
  server_->release();
  EXPECT_EQ(result.status, -1);
  ASSERT_TRUE(result.error);
}

TEST_F(CurlHttpsPosterTest, AFetchSendsNoBodyAndTellsAnAnswerCutShort) {
  server_->setAnswer({200, std::string(HttpsPoster::kMaxAnswerBytes + 1, 'a')});
  HttpsPostRequest request = trustedRequest("not sent");
  request.method = HttpsPostRequest::Method::get;
  const HttpsPostResult result = CurlHttpsPoster::perform(request);
  EXPECT_EQ(result.status, 200);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.body.size(), HttpsPoster::kMaxAnswerBytes);
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().body, "");

  server_->setAnswer({200, "short"});
  EXPECT_FALSE(CurlHttpsPoster::perform(request).truncated);
}

TEST_F(CurlHttpsPosterTest, EachFailureHasItsKind) {
  HttpsPostRequest untrusted = trustedRequest();
  untrusted.trustedCertificates.clear();
  EXPECT_EQ(CurlHttpsPoster::perform(untrusted).failure, HttpsPostResult::Failure::certificate);

  server_->setAnswer({200, "late", std::nullopt, true});
  HttpsPostRequest slow = trustedRequest();
  slow.timeoutSeconds = 0.5;
  const HttpsPostResult late = CurlHttpsPoster::perform(slow);
  server_->release();
  EXPECT_EQ(late.failure, HttpsPostResult::Failure::timedOut);

  server_->setAnswer({200, "queued"});
  EXPECT_EQ(CurlHttpsPoster::perform(trustedRequest()).failure, HttpsPostResult::Failure::none);
}

TEST(CurlHttpsPosterRefusedTest, NobodyListeningIsAnErrorNotAnAnswer) {
  const HttpsPostResult result =
      CurlHttpsPoster::perform({"https://127.0.0.1:1/push", "application/json", "{}", 5.0, 5.0, ""});
  EXPECT_EQ(result.status, -1);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.failure, HttpsPostResult::Failure::refused);
}

}  // namespace
}  // namespace tavrel
