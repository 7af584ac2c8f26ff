#include "core/models/client_capabilities.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/models/host_features.h"

namespace tavrel {
namespace {

// Client and host features share member names with different bits; neither set may ever be
// used for the other.
template <class S, class M>
concept CanContain = requires(S set, M member) { set.contains(member); };
template <class S, class M>
concept CanUnite = requires(S set, M member) { set | member; };
template <class S, class M>
concept CanCompare = requires(S set, M member) { set == member; };
static_assert(CanContain<ClientFeatures, ClientFeatures> && CanContain<HostFeatures, HostFeatures>);
static_assert(!CanContain<ClientFeatures, HostFeatures> && !CanContain<HostFeatures, ClientFeatures>);
static_assert(!CanUnite<ClientFeatures, HostFeatures> && !CanCompare<ClientFeatures, HostFeatures>);
static_assert(!std::is_convertible_v<HostFeatures, ClientFeatures> && !std::is_convertible_v<ClientFeatures, HostFeatures>);
static_assert(!std::is_convertible_v<std::uint64_t, ClientFeatures>);

TEST(ClientFeatures, KeepsUnnamedBitsAndDoesSetOperations) {
  const ClientFeatures received(0x18);
  EXPECT_TRUE(received.contains(ClientFeatures::displays));
  EXPECT_FALSE(received.contains(ClientFeatures::desks));
  EXPECT_EQ(received.rawValue, 0x18u);
  EXPECT_EQ((received - ClientFeatures::displays).rawValue, 0x10u);
  EXPECT_EQ((received | ClientFeatures::desks).rawValue, 0x1Cu);
  EXPECT_TRUE(ClientFeatures().isEmpty());
  EXPECT_TRUE(ClientFeatures::lanFileLane.isSubset(ClientFeatures::lanFileLane | ClientFeatures::desks));
  // Same names, different bits.
  EXPECT_NE(ClientFeatures::desks.rawValue, HostFeatures::desks.rawValue);
}

TEST(FitScreenAsk, BuildableOnlyWithinSidesAndArea) {
  struct Case {
    double width, height;
    bool buildable;
  };
  const Case cases[] = {
      {8192, 4352, true},  // exactly the largest area
      {8192, 4353, false},
      {319.9, 1000, false},
      {320, 320, true},
      {8192.1, 320, false},
      {std::numeric_limits<double>::quiet_NaN(), 1000, false},
      {1179, std::numeric_limits<double>::infinity(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    EXPECT_EQ(ClientCapabilities::FitScreenAsk::isBuildable(c.width, c.height), c.buildable);
    EXPECT_EQ(ClientCapabilities::FitScreenAsk::measured(c.width, c.height).has_value(), c.buildable);
  }
  // Sides are truncated, never rounded up.
  EXPECT_EQ(ClientCapabilities::FitScreenAsk::measured(1179.99, 2556.5),
            (ClientCapabilities::FitScreenAsk{1179, 2556}));
}

TEST(BackdropFormats, BestForSendingAndLogToken) {
  struct Case {
    std::uint8_t raw;
    BackdropFormats best;
    const char* token;
  };
  const Case cases[] = {
      {0, BackdropFormats::jpeg, "jpeg"},
      {1, BackdropFormats::jpeg, "jpeg"},
      {2, BackdropFormats::heic, "heic"},
      {3, BackdropFormats::heic, "jpeg"},
      {0x82, BackdropFormats::heic, "jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.raw));
    const BackdropFormats formats(c.raw);
    EXPECT_EQ(formats.bestForSending(), c.best);
    EXPECT_EQ(formats.logToken(), c.token);
  }
  EXPECT_EQ(BackdropFormats::clientSupported.bestForSending().logToken(), "heic");
}

TEST(ClientDeviceKind, RawValuesAndNames) {
  EXPECT_EQ(fromRawValue<ClientDeviceKind>(0), std::nullopt);
  EXPECT_EQ(fromRawValue<ClientDeviceKind>(5), std::nullopt);
  EXPECT_EQ(fromRawValue<ClientDeviceKind>(4), ClientDeviceKind::visionPro);
  for (std::size_t i = 0; i < allClientDeviceKinds.size(); ++i) {
    EXPECT_EQ(rawValue(allClientDeviceKinds[i]), i + 1);
  }

  struct Case {
    std::optional<ClientDeviceKind> kind;
    const char* name;
    std::optional<ClientDeviceKind> inferred;
    const char* symbol;
  };
  const Case cases[] = {
      {std::nullopt, "Living room", std::nullopt, "ipad.and.iphone"},
      {std::nullopt, "iPad Pro (Vision)", ClientDeviceKind::visionPro, "visionpro"},
      {std::nullopt, "Anna\u2019s IPHONE", ClientDeviceKind::iPhone, "iphone"},
      {std::nullopt, "Office Mac mini", ClientDeviceKind::mac, "macmini"},
      {std::nullopt, "MacStudio", ClientDeviceKind::mac, "macstudio"},
      {std::nullopt, "old MacBook Air", ClientDeviceKind::mac, "macbook"},
      {ClientDeviceKind::mac, "Studio iMac", ClientDeviceKind::mac, "desktopcomputer"},
      {ClientDeviceKind::mac, "Lab Mac Pro", ClientDeviceKind::mac, "desktopcomputer"},
      {ClientDeviceKind::mac, "Work laptop", std::nullopt, "macbook"},
      {ClientDeviceKind::iPad, "Anna\u2019s iPhone", ClientDeviceKind::iPhone, "ipad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inferredClientDeviceKind(c.name), c.inferred);
    EXPECT_EQ(clientDeviceSymbolName(c.kind, c.name), c.symbol);
  }
}

}  // namespace
}  // namespace tavrel
