#include "core/models/host_app_entry.h"

#include <gtest/gtest.h>

#include "core/models/json_coding.h"

namespace tavrel {
namespace {

TEST(HostMacKind, RawValuesTitlesAndSymbols) {
  const char* titles[] = {"Laptop", "All-in-One", "Mini PC", "Desktop", "Server"};
  const char* symbols[] = {"macbook", "desktopcomputer", "macmini", "macstudio", "macpro.gen3"};
  for (std::size_t i = 0; i < allHostMacKinds.size(); ++i) {
    const HostMacKind kind = allHostMacKinds[i];
    EXPECT_EQ(rawValue(kind), i + 1);
    EXPECT_EQ(fromRawValue<HostMacKind>(rawValue(kind)), kind);
    EXPECT_EQ(title(kind), titles[i]);
    EXPECT_EQ(symbolName(kind), symbols[i]);
  }
  EXPECT_EQ(fromRawValue<HostMacKind>(0), std::nullopt);
  EXPECT_EQ(fromRawValue<HostMacKind>(6), std::nullopt);
}

TEST(HostMacKind, InferredFromNamesAndModelIdentifiers) {
  struct Case {
    const char* text;
    std::optional<HostMacKind> fromName;
    std::optional<HostMacKind> fromModel;
  };
  const Case cases[] = {
      {"MacBook Pro (14-inch, 2023)", HostMacKind::macBook, HostMacKind::macBook},
      {"iMac Pro", HostMacKind::iMac, HostMacKind::iMac},  // "imac" is tested before "mac pro"
      {"Mac mini (2018)", HostMacKind::macMini, std::nullopt},
      {"Macmini9,1", HostMacKind::macMini, HostMacKind::macMini},
      {"Mac Studio", HostMacKind::macStudio, std::nullopt},
      {"MacPro7,1", HostMacKind::macPro, HostMacKind::macPro},
      {"Mac14,13", std::nullopt, std::nullopt},
      {"ThinkPad X1 Carbon", std::nullopt, std::nullopt},
      {"Anna\u2019s MACBOOK Air", HostMacKind::macBook, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(inferredHostMacKindFromName(c.text), c.fromName);
    EXPECT_EQ(inferredHostMacKindFromModelIdentifier(c.text), c.fromModel);
  }
}

// This computer's kind from its firmware: each SMBIOS chassis type onto the kind whose shape it
// has, and nothing for the types that say nothing of the shape or for texts that are no type.
TEST(HostMacKind, InferredFromTheChassisType) {
  struct Case {
    std::string_view text;
    std::optional<HostMacKind> kind;
  };
  const Case cases[] = {
      {"9\n", HostMacKind::macBook},   {"10", HostMacKind::macBook},    {"31", HostMacKind::macBook},
      {"13", HostMacKind::iMac},        {"35", HostMacKind::macMini},    {"3", HostMacKind::macStudio},
      {" 7 ", HostMacKind::macStudio},  {"17", HostMacKind::macPro},     {"23\n", HostMacKind::macPro},
      {"1", std::nullopt},              {"2", std::nullopt},             {"12", std::nullopt},
      {"37", std::nullopt},             {"", std::nullopt},              {"9a", std::nullopt},
      {"-9", std::nullopt},             {"99999999999", std::nullopt},   {"Notebook", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(inferredHostMacKindFromChassisType(c.text), c.kind);
  }
}

TEST(HostMacKind, ResolutionOrder) {
  using V = std::optional<std::string_view>;
  struct Case {
    const char* name;
    V productName;
    V modelIdentifier;
    V chassisType;
    const char* displayName;
    bool hasLid;
    std::optional<HostMacKind> kind;
  };
  const Case cases[] = {
      {"product name first", "MacBook Pro (14-inch, 2023)", "Mac14,13", "3", "", false, HostMacKind::macBook},
      {"product name without a kind", "Apple device", "Macmini9,1", "3", "", true, HostMacKind::macMini},
      {"chassis type after the identifier", "ThinkPad X1 Carbon", "ThinkPad X1 Carbon", "10", "", false,
       HostMacKind::macBook},
      {"chassis type before a lid", std::nullopt, "OptiPlex 7090", "13", "", true, HostMacKind::iMac},
      {"chassis type before the display name", std::nullopt, "PowerEdge R650", "23", "Anna\u2019s Laptop", false,
       HostMacKind::macPro},
      {"identifier without a kind, with a lid", std::nullopt, "Mac14,13", std::nullopt, "Studio", true,
       HostMacKind::macBook},
      {"unknown chassis type, with a lid", std::nullopt, "Computer", "2", "", true, HostMacKind::macBook},
      {"identifier without a kind, no lid", std::nullopt, "Mac14,13", "1", "", false, std::nullopt},
      {"no identifier, with a lid", std::nullopt, std::nullopt, std::nullopt, "", true, HostMacKind::macBook},
      {"display name last", std::nullopt, "Mac14,13", "2", "Anna\u2019s Mac Studio", false, HostMacKind::macStudio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolvedHostMacKind(c.productName, c.modelIdentifier, c.chassisType, c.displayName, c.hasLid), c.kind);
  }
  // Worked out once and then kept.
  EXPECT_EQ(currentHostMacKind(), currentHostMacKind());
}

TEST(HostMacKind, SymbolNameFallsBackToTheDisplayName) {
  EXPECT_EQ(hostMacKindSymbolName(HostMacKind::macPro, "iMac"), "macpro.gen3");
  EXPECT_EQ(hostMacKindSymbolName(std::nullopt, "Anna\u2019s iMac"), "desktopcomputer");
  EXPECT_EQ(hostMacKindSymbolName(std::nullopt, "Workstation"), "desktopcomputer");
  EXPECT_EQ(hostMacKindSymbolName(std::nullopt, "Mac mini"), "macmini");
}

TEST(HostMacKindWrite, WireBytes) {
  EXPECT_EQ(HostMacKindWrite::automatic().wireByte(), 0);
  EXPECT_EQ(HostMacKindWrite::omit().wireByte(), 0);
  EXPECT_EQ(HostMacKindWrite::ofKind(HostMacKind::macPro).wireByte(), 5);
  EXPECT_EQ(HostMacKindWrite::fromWire(0), HostMacKindWrite::automatic());
  EXPECT_EQ(HostMacKindWrite::fromWire(5), HostMacKindWrite::ofKind(HostMacKind::macPro));
  EXPECT_EQ(HostMacKindWrite::fromWire(6), HostMacKindWrite::omit());
  EXPECT_EQ(HostMacKindWrite::fromWire(200), HostMacKindWrite::omit());
  EXPECT_NE(HostMacKindWrite::ofKind(HostMacKind::iMac), HostMacKindWrite::ofKind(HostMacKind::macMini));
}

TEST(HostMacKindSelection, CasesMapToOverridesAndWrites) {
  const char* titles[] = {"Automatic", "Laptop", "All-in-One", "Mini PC", "Desktop", "Server"};
  for (std::size_t i = 0; i < allHostMacKindSelections.size(); ++i) {
    const HostMacKindSelection selection = allHostMacKindSelections[i];
    SCOPED_TRACE(titles[i]);
    EXPECT_EQ(static_cast<std::int64_t>(selection), static_cast<std::int64_t>(i));
    EXPECT_EQ(title(selection), titles[i]);
    EXPECT_EQ(hostMacKindSelection(overrideKind(selection)), selection);
    if (i == 0) {
      EXPECT_EQ(overrideKind(selection), std::nullopt);
      EXPECT_EQ(write(selection), HostMacKindWrite::automatic());
    } else {
      EXPECT_EQ(overrideKind(selection), allHostMacKinds[i - 1]);
      EXPECT_EQ(write(selection), HostMacKindWrite::ofKind(allHostMacKinds[i - 1]));
    }
  }
  EXPECT_EQ(hostMacKindSelectionFromRawValue(-1), std::nullopt);
  EXPECT_EQ(hostMacKindSelectionFromRawValue(6), std::nullopt);
  EXPECT_EQ(hostMacKindSelectionFromRawValue(3), HostMacKindSelection::macMini);
}

TEST(HostAppEntry, JSONForm) {
  EXPECT_EQ(encodeJsonValue(HostAppEntry{"com.a", "A", std::nullopt}), R"({"bundleID":"com.a","name":"A"})");
  EXPECT_EQ(encodeJsonValue(HostAppEntry{"com.a", "A", 3}), R"({"bundleID":"com.a","name":"A","recencyRank":3})");

  struct Case {
    const char* text;
    std::optional<HostAppEntry> entry;
  };
  const Case cases[] = {
      {R"({"name":"A","bundleID":"com.a"})", HostAppEntry{"com.a", "A", std::nullopt}},
      {R"({"bundleID":"com.a","name":"A","recencyRank":255,"extra":1})", HostAppEntry{"com.a", "A", 255}},
      {R"({"bundleID":"com.a","name":"A","recencyRank":null})", HostAppEntry{"com.a", "A", std::nullopt}},
      {R"({"bundleID":"com.a"})", std::nullopt},
      {R"({"bundleID":"com.a","name":7})", std::nullopt},
      {R"({"bundleID":"com.a","name":"A","recencyRank":256})", std::nullopt},
      {R"({"bundleID":"com.a","name":"A","recencyRank":"1"})", std::nullopt},
      {R"(["com.a","A"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = decodeJsonValue<HostAppEntry>(c.text);
    EXPECT_EQ(decoded.has_value(), c.entry.has_value()) << (decoded ? "" : decoded.error().description);
    if (decoded && c.entry) {
      EXPECT_EQ(*decoded, *c.entry);
    }
  }
}

}  // namespace
}  // namespace tavrel
