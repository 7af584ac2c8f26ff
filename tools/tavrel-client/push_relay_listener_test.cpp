#include "tools/tavrel-client/push_relay_listener.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(PushRelayRequestTest, ParsesWholeRequestsWaitsForPartsAndRefusesBrokenOnes) {
  const std::string whole = "POST /push HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  auto parsed = PushRelayRequest::parse(whole);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ(**parsed, (PushRelayRequest{"POST", "/push", "application/json", "{}"}));
  // Not all there yet.
  parsed = PushRelayRequest::parse(whole.substr(0, whole.size() - 1));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(*parsed);
  parsed = PushRelayRequest::parse("POST /push HTTP/1.1\r\nContent-Le");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(*parsed);
  for (const std::string& broken : {std::string("garbage\r\n\r\n"), std::string("POST /push HTTP/1.1\r\n\r\n"),
                                   std::string("POST /push HTTP/1.1\r\nContent-Length: x1\r\n\r\n"),
                                   std::string("POST /push HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n"),
                                   std::string(PushRelayRequest::kMaxBytes + 1, 'a')}) {
    EXPECT_FALSE(PushRelayRequest::parse(broken)) << broken.substr(0, 60);
  }
}

TEST(OpenPushTest, OpensWithTheRightKeyOnlyAndChecksTheShape) {
  auto key = NotificationSeal::newKey();
  ASSERT_TRUE(key);
  const NotificationSeal::Payload payload{"Mail", "org.example.Mail", "Lunch?", "", "At noon", 800000000.0};
  auto sealed = NotificationSeal::seal(payload, *key);
  ASSERT_TRUE(sealed);
  const std::string json = R"({"token":"t1","production":false,"c":")" + sealed->ciphertext + R"(","n":")" +
                           sealed->nonce + R"(","collapse":""})";
  const Bytes keyBytes(key->bytes().begin(), key->bytes().end());
  auto opened = openPush(json, keyBytes);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->payload, payload);
  EXPECT_EQ(opened->token, "t1");
  EXPECT_FALSE(opened->production);

  auto other = NotificationSeal::newKey();
  ASSERT_TRUE(other);
  EXPECT_FALSE(openPush(json, Bytes(other->bytes().begin(), other->bytes().end())));
  EXPECT_FALSE(openPush(R"({"token":"t1","production":"false","c":"x","n":"y","collapse":""})", keyBytes));
  EXPECT_FALSE(openPush("not json", keyBytes));
}

TEST(EscapedForTerminalTest, ControlCharactersShowAsEscapes) {
  EXPECT_EQ(escapedForTerminal("a\nb\tc\x1b[2J\\"), "a\\nb\\tc\\x1b[2J\\\\");
  EXPECT_EQ(escapedForTerminal("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace tavrel
