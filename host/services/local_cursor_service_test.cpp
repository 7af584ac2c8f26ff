#include "host/services/local_cursor_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>

#include <map>
#include <vector>

#include "base/manual_scheduler.h"
#include "platform/cursor/sim/sim_cursor_source.h"
#include "platform/imaging/png_image.h"

namespace tavrel {
namespace {

HostClientID client(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = n;
  return HostClientID{Uuid{bytes}};
}

struct Sent {
  TavrelMessage message;
  HostClientID to;
};

class LocalCursorServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CursorInputLedger ledger;
    ledger.wasInjectedRecently = [this](HostClientID id, Point point, double within, double tolerance) {
      EXPECT_EQ(within, LocalCursorService::kEchoWindow);
      EXPECT_EQ(tolerance, LocalCursorService::kEchoTolerance);
      return echoes.contains(id) && echoes[id] == point;
    };
    ledger.adoptCursorLocation = [this](Point point, HostClientID id) {
      adopted.emplace_back(id, point);
      return sequences[id];
    };
    ledger.lastSequence = [this](HostClientID id) { return sequences[id]; };
    service = LocalCursorService::make({scheduler, source, ledger});
    service->send = [this](const TavrelMessage& message, HostClientID to) { sent.push_back({message, to}); };
    service->displayBounds = [this](HostClientID id) -> std::optional<Rect> {
      if (auto found = bounds.find(id); found != bounds.end()) return found->second;
      return std::nullopt;
    };
    service->deskOwner = [this](HostClientID id) -> std::optional<HostClientID> {
      if (auto found = owners.find(id); found != owners.end()) return found->second;
      return std::nullopt;
    };
    bounds[phone] = Rect{{0, 0}, {1920, 1080}};
  }

  // Runs `body` on the main actor (the scheduler) and answers what it answers.
  template <class F>
  auto onMain(F&& body) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
      scheduler.post([&] { body(); });
      scheduler.runUntilIdle();
    } else {
      std::optional<Result> out;
      scheduler.post([&] { out.emplace(body()); });
      scheduler.runUntilIdle();
      return *out;
    }
  }

  template <class M>
  std::vector<M> sentOf(HostClientID to) const {
    std::vector<M> out;
    for (const auto& s : sent) {
      if (s.to != to) continue;
      if (const auto* m = s.message.getIf<M>()) out.push_back(*m);
    }
    return out;
  }

  // The client asks to draw the pointer and its capture leaves it out.
  void drawsLocally(HostClientID id) {
    onMain([&] { return service->setWanted(true, id, std::nullopt); });
    ASSERT_TRUE(onMain([&] { return service->refreshCurrentShape(); }));
    onMain([&] { return service->setDrawLocally(true, id); });
  }

  ManualScheduler scheduler;
  std::shared_ptr<SimCursorSource> source = std::make_shared<SimCursorSource>();
  std::shared_ptr<LocalCursorService> service;
  std::vector<Sent> sent;
  std::map<HostClientID, Rect> bounds;
  std::map<HostClientID, HostClientID> owners;
  std::map<HostClientID, Point> echoes;
  std::map<HostClientID, std::uint32_t> sequences;
  std::vector<std::pair<HostClientID, Point>> adopted;
  HostClientID phone = client(1);
  HostClientID tablet = client(2);
};

TEST_F(LocalCursorServiceTest, AShapesIdentifierComesFromItsLookAndItsImageIsAPNGOfIt) {
  const auto arrow = LocalCursorService::shapeOf(SimCursorSource::arrow());
  ASSERT_TRUE(arrow);
  EXPECT_NE(arrow->id, 0U);
  EXPECT_EQ(arrow->hotSpot, (Point{0, 0}));
  EXPECT_EQ(arrow->size, (Size{16, 16}));
  EXPECT_EQ(arrow->pixelScale, 1);
  const auto picture = png_file::decode(arrow->png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgba, SimCursorSource::arrow().rgba);

  // The same look under another serial is the same shape; another hot spot is another one.
  CursorImage again = SimCursorSource::arrow();
  again.serial = 99;
  EXPECT_EQ(LocalCursorService::shapeOf(again)->id, arrow->id);
  CursorImage moved = SimCursorSource::arrow();
  moved.hotX = 1;
  EXPECT_NE(LocalCursorService::shapeOf(moved)->id, arrow->id);

  // Points: an image of scale 2 is half its pixels.
  CursorImage sharp = SimCursorSource::square(64, 0xff0000ff);
  sharp.pixelScale = 2;
  const auto shape = LocalCursorService::shapeOf(sharp);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->size, (Size{32, 32}));
  EXPECT_EQ(shape->hotSpot, (Point{16, 16}));
  EXPECT_EQ(shape->pixelScale, 2);

  EXPECT_FALSE(LocalCursorService::shapeOf(SimCursorSource::square(257, 0xff0000ff))) << "over 256 points";
  EXPECT_FALSE(LocalCursorService::shapeOf(CursorImage{}));
}

TEST_F(LocalCursorServiceTest, AClientThatDrawsThePointerIsToldTheStateTheShapeAndThePlace) {
  bounds[phone] = Rect{{1920, 0}, {1280, 800}};
  source->moveTo(CursorPoint{2020, 50});
  sequences[phone] = 7;

  onMain([&] { return service->setWanted(true, phone, std::nullopt); });
  EXPECT_EQ(onMain([&] { return service->peersWantingLocalCursor(); }), std::set<HostClientID>{phone});
  EXPECT_TRUE(onMain([&] { return service->knows(phone); }));
  EXPECT_FALSE(onMain([&] { return service->knows(tablet); }));
  EXPECT_FALSE(onMain([&] { return service->isWatching(); })) << "wanting alone watches nothing";

  onMain([&] { return service->sendPosition(phone); });
  ASSERT_EQ(sentOf<msg::CursorPosition>(phone).size(), 1U);
  EXPECT_EQ(sentOf<msg::CursorPosition>(phone).back(), (msg::CursorPosition{100, 50, 7}));

  ASSERT_TRUE(onMain([&] { return service->refreshCurrentShape(); }));
  sent.clear();
  onMain([&] { return service->setDrawLocally(true, phone); });
  EXPECT_TRUE(onMain([&] { return service->isWatching(); }));
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[0].message, TavrelMessage(msg::LocalCursorState{true, true}));
  const auto* shape = sent[1].message.getIf<msg::CursorShape>();
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->shape, *LocalCursorService::shapeOf(SimCursorSource::arrow()));
  EXPECT_EQ(sent[2].message, TavrelMessage(msg::CursorPosition{100, 50, 7}));

  // Told once: the same state again sends nothing.
  onMain([&] { return service->sendState(phone); });
  EXPECT_EQ(sent.size(), 3U);
}

TEST_F(LocalCursorServiceTest, APlaceMadeByTheClientsOwnInputIsAcknowledgedAndAnyOtherAdopted) {
  drawsLocally(phone);
  sent.clear();
  adopted.clear();

  // This computer's mouse moved the pointer: the client's relative cursor starts there.
  source->moveTo(CursorPoint{300, 400});
  sequences[phone] = 3;
  scheduler.advance(2 * LocalCursorService::kWatchInterval);
  ASSERT_EQ(sentOf<msg::CursorPosition>(phone).size(), 1U);
  EXPECT_EQ(sentOf<msg::CursorPosition>(phone).back(), (msg::CursorPosition{300, 400, 3}));
  ASSERT_EQ(adopted.size(), 1U);
  EXPECT_EQ(adopted.back().second, (Point{300, 400}));

  // Nothing moved: nothing is sent.
  scheduler.advance(LocalCursorService::kWatchInterval * 3);
  EXPECT_EQ(sentOf<msg::CursorPosition>(phone).size(), 1U);

  // The client's own move: acknowledged with its last applied message, not adopted.
  echoes[phone] = Point{310, 410};
  sequences[phone] = 9;
  source->moveTo(CursorPoint{310, 410});
  scheduler.advance(2 * LocalCursorService::kWatchInterval);
  ASSERT_EQ(sentOf<msg::CursorPosition>(phone).size(), 2U);
  EXPECT_EQ(sentOf<msg::CursorPosition>(phone).back(), (msg::CursorPosition{310, 410, 9}));
  EXPECT_EQ(adopted.size(), 1U);

  // A message applied that left the pointer where it was is acknowledged all the same.
  sequences[phone] = 10;
  scheduler.advance(2 * LocalCursorService::kWatchInterval);
  ASSERT_EQ(sentOf<msg::CursorPosition>(phone).size(), 3U);
  EXPECT_EQ(sentOf<msg::CursorPosition>(phone).back().ackSequence, 10U);

  // Without a display for the client, no place is told.
  bounds.erase(phone);
  source->moveTo(CursorPoint{1, 1});
  scheduler.advance(2 * LocalCursorService::kWatchInterval);
  EXPECT_EQ(sentOf<msg::CursorPosition>(phone).size(), 3U);
}

TEST_F(LocalCursorServiceTest, ANewShapeGoesToTheDrawingClientsAndAShapeTheyHoldGoesAsAReference) {
  drawsLocally(phone);
  onMain([&] { return service->setWanted(true, tablet, std::nullopt); });
  bounds[tablet] = Rect{{0, 0}, {100, 100}};
  const auto arrow = *LocalCursorService::shapeOf(SimCursorSource::arrow());
  const auto square = *LocalCursorService::shapeOf(SimCursorSource::square(24, 0x00ff00ff));
  sent.clear();

  source->show(SimCursorSource::square(24, 0x00ff00ff));
  scheduler.runUntilIdle();
  ASSERT_EQ(sentOf<msg::CursorShape>(phone).size(), 1U);
  EXPECT_EQ(sentOf<msg::CursorShape>(phone).back().shape, square);
  EXPECT_TRUE(sentOf<msg::CursorShape>(tablet).empty()) << "the tablet's capture still draws the pointer";

  // The arrow again: the phone holds its image, so only a reference goes.
  source->show(SimCursorSource::arrow());
  scheduler.runUntilIdle();
  ASSERT_EQ(sentOf<msg::CursorShape>(phone).size(), 2U);
  EXPECT_EQ(sentOf<msg::CursorShape>(phone).back().shape, arrow.reference());
  EXPECT_TRUE(sentOf<msg::CursorShape>(phone).back().shape.png.empty());

  // A client that lost an image asks for it by its identifier; one that was never held is not sent.
  onMain([&] { return service->sendShape(square.id, phone); });
  EXPECT_EQ(sentOf<msg::CursorShape>(phone).back().shape, square);
  const auto count = sent.size();
  onMain([&] { return service->sendShape(12345, phone); });
  EXPECT_EQ(sent.size(), count);
}

// An animated cursor shows many images in turn: only the last 32 are held, and a client is
// sent an image again, not a reference, once its shape has dropped out.
TEST_F(LocalCursorServiceTest, OnlyTheLastShapesAreHeldAndAShapeThatDroppedOutComesWithItsImage) {
  drawsLocally(phone);
  const auto arrow = *LocalCursorService::shapeOf(SimCursorSource::arrow());
  for (std::uint32_t i = 1; i <= LocalCursorService::kHeldShapes; ++i) {
    source->show(SimCursorSource::square(8, 0xff000000U | i));
    scheduler.runUntilIdle();
  }
  const auto count = sent.size();
  onMain([&] { return service->sendShape(arrow.id, phone); });
  EXPECT_EQ(sent.size(), count) << "the arrow is no longer held";
  source->show(SimCursorSource::arrow());
  scheduler.runUntilIdle();
  EXPECT_EQ(sentOf<msg::CursorShape>(phone).back().shape, arrow) << "with its image, not a reference";
}

TEST_F(LocalCursorServiceTest, AHiddenPointerIsToldAsNotVisibleAndItsShapeWhenItShowsAgain) {
  drawsLocally(phone);
  sent.clear();
  source->show(SimCursorSource::square(16, 0x00000000));
  scheduler.runUntilIdle();
  ASSERT_EQ(sentOf<msg::LocalCursorState>(phone).size(), 1U);
  EXPECT_EQ(sentOf<msg::LocalCursorState>(phone).back(), (msg::LocalCursorState{true, false}));
  EXPECT_TRUE(sentOf<msg::CursorShape>(phone).empty());

  source->show(SimCursorSource::square(16, 0xff0000ff));
  scheduler.runUntilIdle();
  EXPECT_EQ(sentOf<msg::LocalCursorState>(phone).back(), (msg::LocalCursorState{true, true}));
  EXPECT_EQ(sentOf<msg::CursorShape>(phone).size(), 1U);
}

TEST_F(LocalCursorServiceTest, TheWatchRunsWhileSomeClientDrawsThePointerItself) {
  drawsLocally(phone);
  drawsLocally(tablet);
  EXPECT_TRUE(onMain([&] { return service->isWatching(); }));
  EXPECT_TRUE(source->watching());

  onMain([&] { return service->setDrawLocally(false, phone); });
  EXPECT_EQ(sentOf<msg::LocalCursorState>(phone).back(), (msg::LocalCursorState{false, true}));
  EXPECT_TRUE(onMain([&] { return service->isWatching(); }));

  // No longer wanting it stops the client's own drawing too.
  onMain([&] { return service->setWanted(false, tablet, std::nullopt); });
  EXPECT_EQ(sentOf<msg::LocalCursorState>(tablet).back(), (msg::LocalCursorState{false, true}));
  EXPECT_FALSE(onMain([&] { return service->isWatching(); }));
  EXPECT_FALSE(source->watching());
  EXPECT_TRUE(onMain([&] { return service->peersWantingLocalCursor(); }) == std::set<HostClientID>{phone});

  const int reads = source->positionReads();
  scheduler.advance(1);
  EXPECT_EQ(source->positionReads(), reads) << "no place is read while nobody draws the pointer";

  drawsLocally(tablet);
  onMain([&] { return service->peerDropped(tablet); });
  EXPECT_FALSE(onMain([&] { return service->knows(tablet); }));
  EXPECT_FALSE(onMain([&] { return service->isWatching(); }));
}

TEST_F(LocalCursorServiceTest, ADesksPlaceAndStateGoToItsPipelineAndItsShapesToItsOwner) {
  const HostClientID desk = client(9);
  owners[desk] = phone;
  bounds[desk] = Rect{{1920, 0}, {1280, 800}};
  source->moveTo(CursorPoint{2000, 10});
  onMain([&] { return service->setWanted(true, desk, 2); });
  ASSERT_TRUE(onMain([&] { return service->refreshCurrentShape(); }));
  onMain([&] { return service->setDrawLocally(true, desk); });
  EXPECT_EQ(sentOf<msg::LocalCursorState>(desk).size(), 1U);
  EXPECT_EQ(sentOf<msg::CursorPosition>(desk).back(), (msg::CursorPosition{80, 10, 0}));
  EXPECT_EQ(sentOf<msg::CursorShape>(phone).size(), 1U);
  EXPECT_TRUE(sentOf<msg::CursorShape>(desk).empty());
}

TEST_F(LocalCursorServiceTest, ADesktopThatGivesNoImageHoldsNoShape) {
  source->show(std::nullopt);
  onMain([&] { return service->setWanted(true, phone, std::nullopt); });
  EXPECT_FALSE(onMain([&] { return service->refreshCurrentShape(); }));
  EXPECT_FALSE(onMain([&] { return service->currentShape(); }));
}

}  // namespace
}  // namespace tavrel
