#include "host/ui/design_kit.h"

#include <QBuffer>
#include <QColor>
#include <QApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QTest>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/executor.h"
#include "core/design/tavrel_support.h"
#include "host/ui/qt_main_actor.h"
#include "host/ui/testing/qt_test_steps.h"
#include "platform/mail/sim/sim_mail_composer.h"
#include "platform/reveal/sim/sim_file_revealer.h"
#include "platform/storage/atomic_file.h"
#include "platform/urlopen/sim/sim_url_opener.h"
#include "tests/support/missing_part.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::settleQt;

namespace fs = std::filesystem;

constexpr const char* kDesignGallery = "qrc:/tavrel/imports/Tavrel/Design/DesignGallery.qml";
const TavrelSupport::Facts kKitFacts{"2.4 (118)", "Debian GNU/Linux 12 (bookworm)", "Studio Box"};
constexpr const char* kKitAddress = "help@tavrel.example";

// Runs the Qt loop (and with it the main actor) until `done` holds; false at the deadline.
bool pumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return done();
}

void savePng(const QImage& image, const std::string& name) {
  ASSERT_FALSE(image.isNull()) << name;
  ASSERT_TRUE(image.save(QString::fromStdString((fs::current_path() / name).string()), "PNG")) << name;
}

// Searches the object tree and the item tree: a Repeater's items are children of its parent
// item only.
QObject* findNamed(QObject* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QObject* object : root->children()) {
    if (QObject* found = findNamed(object, name)) return found;
  }
  if (auto* item = qobject_cast<QQuickItem*>(root)) {
    for (QQuickItem* childItem : item->childItems()) {
      if (childItem->parent() == root) continue;  // searched above
      if (QObject* found = findNamed(childItem, name)) return found;
    }
  }
  return nullptr;
}

QObject* child(QObject* root, const char* name) {
  QObject* found = nullptr;
  for (QObject* object : root->children()) {
    if ((found = findNamed(object, QString::fromUtf8(name)))) break;
  }
  if (!found) {
    if (auto* item = qobject_cast<QQuickItem*>(root)) {
      for (QQuickItem* childItem : item->childItems()) {
        if ((found = findNamed(childItem, QString::fromUtf8(name)))) break;
      }
    }
  }
  EXPECT_NE(found, nullptr) << name;
  return found;
}

QString text(QObject* object, const char* property) { return object->property(property).toString(); }

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// One X server, one application (a QApplication, as QTest's pointer events expect when widgets
// are linked), one engine with the design module for the suite (Qt allows
// one application per process). The support views run on the main actor and a "background"
// that is the same Qt loop, so every answer arrives through the loop in order.
class DesignKitX11 : public ::testing::Test {
 protected:
  struct Suite {
    testing::TempDir folder;
    std::optional<testing::ScopedTavrelHome> home;
    std::optional<testing::XvfbServer> xvfb;
    std::vector<std::string> arguments;
    std::vector<char*> argv;
    int argc = 0;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<QtMainActor> main;
    std::unique_ptr<QQmlEngine> engine;
    std::shared_ptr<SimMailComposer> composer = std::make_shared<SimMailComposer>();
    std::shared_ptr<SimUrlOpener> opener = std::make_shared<SimUrlOpener>();
    std::shared_ptr<SimFileRevealer> revealer = std::make_shared<SimFileRevealer>();
    // The run export: the file it writes, or a failure.
    int exports = 0;
    int clears = 0;
    bool exportFails = false;
    int failFromExport = 1 << 30;  // exports from this number on fail
    std::size_t exportBytes = 1234;
    int views = 0;
  };

 public:
  static inline Suite* suite = nullptr;
  // The scene graph on OpenGL (Mesa's software rasteriser) instead of the software renderer.
  static inline bool useShaders = false;

 protected:
  static void SetUpTestSuite() {
    suite = new Suite;
    if (useShaders) {
      // Mesa's driver is unloaded at exit with caches it keeps for the process's life, which the
      // leak check would then report without a name to suppress: it stays loaded.
      (void)dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
      unsetenv("QT_QUICK_BACKEND");
      setenv("QSG_RHI_BACKEND", "opengl", 1);
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    } else {
      setenv("QT_QUICK_BACKEND", "software", 1);
    }
    setenv("QSG_RENDER_LOOP", "basic", 1);
    setenv("QT_QUICK_CONTROLS_STYLE", "Basic", 1);
    setenv("XDG_RUNTIME_DIR", suite->folder.path().c_str(), 1);
    suite->home.emplace();
    suite->xvfb = testing::XvfbServer::start();
    if (!suite->xvfb) return;
    suite->arguments = {"tavrel-design-test", "-platform", "xcb", "-display", suite->xvfb->displayName()};
    for (auto& argument : suite->arguments) suite->argv.push_back(argument.data());
    suite->argv.push_back(nullptr);
    suite->argc = static_cast<int>(suite->arguments.size());
    suite->app = std::make_unique<QApplication>(suite->argc, suite->argv.data());
    suite->main = std::make_unique<QtMainActor>();
    suite->engine = std::make_unique<QQmlEngine>();
    DesignKit::install(*suite->engine);
    DesignKit::Services services;
    services.mainActor = suite->main.get();
    services.background = suite->main.get();
    services.mail.address = kKitAddress;
    services.mail.facts = kKitFacts;
    services.mail.composer = suite->composer;
    services.mail.urlOpener = suite->opener;
    services.logs.sessionMarker = [] { return 800'000'000.0; };
    services.logs.exportRun = [](std::string_view app, std::string_view device) { return exportRun(app, device); };
    services.logs.prepare = [](const std::vector<TavrelSupport::File>& files) {
      std::vector<fs::path> out;
      for (const auto& file : files) out.push_back(file.url);
      return out;
    };
    services.logs.now = [] { return 800'000'100.0; };
    services.exportLog = [](std::string_view app, std::string_view device) { return exportRun(app, device); };
    services.clearLog = [] { ++suite->clears; };
    services.revealer = suite->revealer;
    DesignKit::provide(*suite->engine, std::move(services));
  }

  static std::expected<fs::path, DiagnosticsLogExporter::ExportError> exportRun(std::string_view app,
                                                                                std::string_view device) {
    ++suite->exports;
    if (suite->exportFails || suite->exports >= suite->failFromExport) {
      return std::unexpected(DiagnosticsLogExporter::ExportError{DiagnosticsLogExporter::ExportError::Kind::writeExport, 28, ""});
    }
    const auto file = suite->folder.path() / ("Tavrel-" + std::string(app) + "-" + std::string(device) + "-" +
                                              std::to_string(suite->exports) + ".log");
    std::ofstream(file) << std::string(suite->exportBytes, 'x');
    return file;
  }

  static void TearDownTestSuite() {
    if (suite->engine) suite->engine.reset();
    suite->main.reset();
    suite->app.reset();
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (!suite->xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    ASSERT_TRUE(suite->app);
    suite->exportFails = false;
    suite->failFromExport = 1 << 30;
    suite->composer->setFailure(std::nullopt);
    design()->setProperty("dark", false);
    design()->setProperty("reduceMotion", false);
    design()->setProperty("reduceTransparency", false);
    design()->setProperty("textScale", 1.0);
  }

  // A view of QML source (with the design module imported) or of a file, shown and painted.
  std::unique_ptr<QQuickView> show(const QUrl& source, QSize size) {
    auto view = std::make_unique<QQuickView>(suite->engine.get(), nullptr);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setSource(source);
    EXPECT_EQ(view->status(), QQuickView::Ready) << ::testing::PrintToString(view->errors().isEmpty() ? QString().toStdString() : view->errors().first().toString().toStdString());
    view->resize(size);
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    settleQt();
    return view;
  }
  std::unique_ptr<QQuickView> showQml(const QByteArray& body, QSize size) {
    // A new file each time: the engine keeps what it compiled by URL.
    const auto file = suite->folder.path() / ("view" + std::to_string(++suite->views) + ".qml");
    std::ofstream(file) << "import QtQuick\nimport QtQuick.Layouts\nimport Tavrel.Design\nimport Tavrel.DesignModels\n"
                        << body.toStdString();
    return show(QUrl::fromLocalFile(QString::fromStdString(file.string())), size);
  }

  // The tokens singleton, through a throwaway gallery object of the engine.
  QObject* design() {
    if (!design_) {
      QQmlComponent component(suite->engine.get());
      component.setData("import QtQuick\nimport Tavrel.Design\nQtObject { readonly property var d: Design }", QUrl());
      holder_.reset(component.create());
      EXPECT_TRUE(holder_) << component.errorString().toStdString();
      design_ = holder_ ? holder_->property("d").value<QObject*>() : nullptr;
    }
    return design_;
  }
  QObject* token(const char* group) { return design()->property(group).value<QObject*>(); }
  double stagger(int index) {
    QVariant result;
    QMetaObject::invokeMethod(design(), "stagger", Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, index));
    return result.toDouble();
  }

 private:
  std::unique_ptr<QObject> holder_;
  QObject* design_ = nullptr;
};

// --- Tokens, surfaces, chips, pills, medallions ------------------------------------------------

using DesignKitViewsX11 = DesignKitX11;

TEST_F(DesignKitViewsX11, GalleryOfEveryComponentInLightAndDark) {
  auto view = show(QUrl(kDesignGallery), {960, 820});
  QObject* root = view->rootObject();
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(pumpUntil([&] {
    return text(child(root, "rowsSize"), "text") != "Calculating\u2026" &&
           child(root, "reveal-2")->property("settled").toBool();
  }));
  const QImage light = view->grabWindow();
  savePng(light, "design_gallery_light.png");
  EXPECT_EQ(light.pixelColor(4, light.height() - 4), QColor("#f5f5f7"));
  design()->setProperty("dark", true);
  settleQt();
  const QImage dark = view->grabWindow();
  savePng(dark, "design_gallery_dark.png");
  EXPECT_EQ(dark.pixelColor(4, dark.height() - 4), QColor("#1f1f22"));
  // Without shaders the glass is the plain tinted fill.
  EXPECT_FALSE(child(root, "galleryGlass")->property("blurs").toBool());
}

TEST_F(DesignKitViewsX11, TokensFollowTheAccessibilitySettings) {
  EXPECT_EQ(token("radius")->property("pill").toInt(), 999);
  EXPECT_EQ(token("space")->property("touchTarget").toInt(), 44);
  QVariant title;
  QMetaObject::invokeMethod(token("transport"), "title", Q_RETURN_ARG(QVariant, title), Q_ARG(QVariant, true));
  EXPECT_EQ(title.toString(), QString::fromUtf8("Wi\u2011Fi"));
  EXPECT_NE(title.toString(), QString("Wi-Fi"));
  struct Case {
    int index;
    double normal;
  };
  for (const Case c : {Case{0, 0}, Case{1, 0.045}, Case{6, 0.27}, Case{7, 0.27}, Case{10, 0.27}}) {
    EXPECT_NEAR(stagger(c.index), c.normal, 1e-12) << c.index;
  }
  EXPECT_DOUBLE_EQ(design()->property("diagnosticsScrimOpacity").toDouble(), 0.68);
  EXPECT_EQ(design()->property("stateDuration").toInt(), 220);
  design()->setProperty("reduceMotion", true);
  design()->setProperty("reduceTransparency", true);
  EXPECT_EQ(stagger(3), 0);
  EXPECT_EQ(design()->property("stateDuration").toInt(), 0);
  EXPECT_EQ(design()->property("revealDuration").toInt(), 0);
  EXPECT_DOUBLE_EQ(design()->property("diagnosticsScrimOpacity").toDouble(), 0.96);
}

TEST_F(DesignKitViewsX11, ChipsShowTheirTonesAndAreAnnouncedWithTheirText) {
  auto view = showQml(R"(Column {
      Repeater {
          model: ["live", "waiting", "attention", "idle"]
          StatusChip { objectName: modelData; tone: modelData; text: "Chip " + modelData }
      }
      StatusChip { objectName: "compact"; tone: "attention"; text: "Needs a look"; compact: true }
  })",
                      {300, 200});
  QObject* root = view->rootObject();
  struct Case {
    const char* tone;
    const char* glyph;
    const char* light;
  };
  const Case cases[] = {{"live", "dot.radiowaves.left.and.right", "#2a9d4b"},
                        {"waiting", "clock", "#e07b00"},
                        {"attention", "exclamationmark.triangle.fill", "#d93025"},
                        {"idle", "moon.zzz", "#6e6e73"}};
  for (const auto& c : cases) {
    QObject* chip = child(root, c.tone);
    EXPECT_EQ(text(chip, "glyph"), c.glyph) << c.tone;
    EXPECT_EQ(chip->property("glyphColor").value<QColor>(), QColor(c.light)) << c.tone;
    EXPECT_EQ(text(chip, "spokenText"), QString("Chip ") + c.tone);
    EXPECT_GT(qobject_cast<QQuickItem*>(chip)->width(), 40) << c.tone;
  }
  auto* compact = qobject_cast<QQuickItem*>(child(root, "compact"));
  EXPECT_EQ(text(compact, "spokenText"), "Needs a look");
  EXPECT_LT(compact->width(), 20);  // the symbol alone
}

TEST_F(DesignKitViewsX11, TransportPillsShowAvailability) {
  auto view = show(QUrl(kDesignGallery), {960, 820});
  QObject* root = view->rootObject();
  const QColor teal("#2aa7b8");
  const QColor darkTeal = QColor::fromRgbF(teal.redF() * 0.6f, teal.greenF() * 0.6f, teal.blueF() * 0.6f);
  const QColor indigo("#534ab7");
  const QColor secondary("#6e6e73");
  struct Case {
    const char* name;
    QColor ink;
    double inkOpacity;
    QColor tint;
    double fillOpacity;
    bool animating;
    const char* spoken;
  };
  const Case cases[] = {
      {"pill-local-available", darkTeal, 1, teal, 0.14, false, "Wi\u2011Fi, available"},
      {"pill-local-unavailable", secondary, 1, secondary, 0.08, false, "Wi\u2011Fi, not available"},
      {"pill-local-looking", darkTeal, 0.75, teal, 0.1, true, "Wi\u2011Fi, looking"},
      {"pill-local-unknown", darkTeal, 0.75, teal, 0.1, false, "Wi\u2011Fi"},
      {"pill-remote-available", indigo, 1, indigo, 0.14, false, "Remote, available"},
      {"pill-remote-looking", indigo, 0.75, indigo, 0.1, true, "Remote, looking"},
  };
  const auto near = [](QColor a, QColor b) {
    return std::abs(a.redF() - b.redF()) < 0.01 && std::abs(a.greenF() - b.greenF()) < 0.01 &&
           std::abs(a.blueF() - b.blueF()) < 0.01 && std::abs(a.alphaF() - b.alphaF()) < 0.01;
  };
  for (const auto& c : cases) {
    QObject* pill = child(root, c.name);
    QColor ink = c.ink;
    ink.setAlphaF(static_cast<float>(c.inkOpacity));
    QColor fill = c.tint;
    fill.setAlphaF(static_cast<float>(c.fillOpacity));
    EXPECT_TRUE(near(pill->property("ink").value<QColor>(), ink)) << c.name;
    EXPECT_TRUE(near(pill->property("fill").value<QColor>(), fill)) << c.name;
    EXPECT_EQ(child(pill, "transportSymbol")->property("animating").toBool(), c.animating) << c.name;
    EXPECT_EQ(text(pill, "spokenText"), QString::fromUtf8(c.spoken)) << c.name;
  }
  // In dark appearance the local ink is the plain teal.
  design()->setProperty("dark", true);
  EXPECT_TRUE(near(child(root, "pill-local-available")->property("ink").value<QColor>(), QColor("#4cc7d6")));
}

TEST_F(DesignKitViewsX11, MedallionsFollowTheTextSize) {
  auto view = showQml(R"(Row { StepMedallion { objectName: "twelve"; number: 12 } })", {100, 60});
  auto* twelve = qobject_cast<QQuickItem*>(child(view->rootObject(), "twelve"));
  EXPECT_EQ(twelve->width(), 24);
  EXPECT_EQ(twelve->height(), 24);
  design()->setProperty("textScale", 1.5);
  EXPECT_GT(twelve->width(), 24);
  savePng(view->grabWindow(), "design_medallion_large_text.png");
}

TEST_F(DesignKitViewsX11, RevealsStaggerUnlessInactiveOrReducedMotion) {
  // Made without a window and checked before any event runs: nothing waits real time.
  const auto make = [&](const QByteArray& body) {
    QQmlComponent component(suite->engine.get());
    component.setData("import QtQuick\nimport Tavrel.Design\n" + body, QUrl());
    std::unique_ptr<QObject> object(component.create());
    EXPECT_TRUE(object) << component.errorString().toStdString();
    return object;
  };
  const auto moving = make("Reveal { index: 10; Rectangle { width: 20; height: 20 } }");
  const auto still = make("Reveal { index: 10; active: false; Rectangle { width: 20; height: 20 } }");
  EXPECT_FALSE(moving->property("shown").toBool());
  EXPECT_TRUE(still->property("shown").toBool());
  EXPECT_TRUE(pumpUntil([&] { return moving->property("shown").toBool(); }));
  design()->setProperty("reduceMotion", true);
  EXPECT_TRUE(make("Reveal { index: 3; Rectangle { width: 20; height: 20 } }")->property("shown").toBool());
}

// The glass on a scene graph that runs shaders: what lies behind is blurred.
class GlassBlurX11 : public DesignKitX11 {
 protected:
  static void SetUpTestSuite() {
    useShaders = true;
    DesignKitX11::SetUpTestSuite();
  }
};

TEST_F(GlassBlurX11, GlassBlursWhatLiesBehindWhereShadersRun) {
  auto view = show(QUrl(kDesignGallery), {960, 820});
  if (view->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
    GTEST_SKIP() << "no OpenGL on this X server";
  }
  QObject* glass = child(view->rootObject(), "galleryGlass");
  ASSERT_TRUE(pumpUntil([&] {
    return glass->property("blurs").toBool() && child(view->rootObject(), "reveal-2")->property("settled").toBool();
  }));
  settleQt();
  savePng(view->grabWindow(), "design_gallery_glass_blurred.png");
  design()->setProperty("reduceTransparency", true);
  EXPECT_FALSE(glass->property("blurs").toBool());
}

// --- Display arrangement canvas ---------------------------------------------------------------

using DisplayArrangementCanvasX11 = DesignKitX11;

// The computer's own 1920x1080 display, main, with an added 1280x800 one on its right, on a
// 600x300 canvas: scale min(552 / 3200, 252 / 1080) = 0.1725.
constexpr const char* kCanvasQml = R"qml(Rectangle {
    width: 600; height: 300
    color: Design.windowBackground
    DisplayArrangementCanvas {
        objectName: "canvas"
        anchors.fill: parent
        model: ArrangementModel {
            objectName: "arrangement"
            displays: [
                { displayID: 1, name: "Built-in", x: 0, y: 0, width: 1920, height: 1080, kindRaw: 0, number: 0, flags: 1 },
                { displayID: 2, name: "Tavrel Display 1", x: 1920, y: 0, width: 1280, height: 800, kindRaw: 1, number: 1, flags: 0 }
            ]
        }
    }
})qml";

QPointF centre(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); }

// A pointer drag from `from` by `by`, in steps, as a hand moves.
void drag(QQuickView& view, QPointF from, QPointF by, bool release = true) {
  QTest::mousePress(&view, Qt::LeftButton, {}, from.toPoint());
  for (int step = 1; step <= 10; ++step) {
    QTest::mouseMove(&view, (from + by * step / 10.0).toPoint());
  }
  if (release) QTest::mouseRelease(&view, Qt::LeftButton, {}, (from + by).toPoint());
  settleQt();
}

QVariantMap origin(QObject* arrangement, int id) {
  return arrangement->property("origins").toMap().value(QString::number(id)).toMap();
}

TEST_F(DisplayArrangementCanvasX11, DraggingAnAddedDisplayMovesItAndSnapsFlushToAnEdge) {
  auto view = showQml(kCanvasQml, {600, 300});
  QObject* root = view->rootObject();
  QObject* arrangement = child(root, "arrangement");
  EXPECT_DOUBLE_EQ(arrangement->property("scale").toDouble(), 0.1725);
  auto* tile = qobject_cast<QQuickItem*>(child(root, "tile-2"));
  const QPointF start = centre(tile);

  // While the drag runs only the tile moves; the arrangement is untouched.
  drag(*view, start, {0, 100}, false);
  EXPECT_NEAR(centre(tile).y(), start.y() + 100, 1.0);
  EXPECT_TRUE(arrangement->property("origins").toMap().isEmpty());
  savePng(view->grabWindow(), "design_canvas_dragging.png");
  QTest::mouseRelease(view.get(), Qt::LeftButton, {}, (start + QPointF(0, 100)).toPoint());
  settleQt();
  // 100 canvas points are 579.7 points: it stays on the right edge, at a whole y.
  EXPECT_EQ(origin(arrangement, 2), (QVariantMap{{"x", 1920.0}, {"y", 580.0}}));
  QVariantList changed;
  QMetaObject::invokeMethod(arrangement, "changedPlacements", Q_RETURN_ARG(QVariantList, changed));
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0].toMap(), (QVariantMap{{"displayID", 2.0}, {"x", 1920.0}, {"y", 580.0}}));

  // Dropped below and to the left, away from every edge (at -398.8, 522.0), it takes the
  // nearest free edge position: flush under the computer's display, at whole points.
  tile = qobject_cast<QQuickItem*>(child(root, "tile-2"));
  drag(*view, centre(tile), {-400, -10});
  EXPECT_EQ(origin(arrangement, 2), (QVariantMap{{"x", -399.0}, {"y", 1080.0}}));
  savePng(view->grabWindow(), "design_canvas_after_drop.png");

  // The computer's own display does not move.
  auto* own = qobject_cast<QQuickItem*>(child(root, "tile-1"));
  const QPointF ownCentre = centre(own);
  drag(*view, ownCentre, {80, 60});
  EXPECT_EQ(centre(own), ownCentre);
  EXPECT_FALSE(arrangement->property("origins").toMap().contains("1"));
}

TEST_F(DisplayArrangementCanvasX11, TheMenuBarDropChoosesTheMainDisplay) {
  auto view = showQml(kCanvasQml, {600, 300});
  QObject* root = view->rootObject();
  QObject* arrangement = child(root, "arrangement");
  auto* bar = qobject_cast<QQuickItem*>(child(root, "menuBar"));
  auto* added = qobject_cast<QQuickItem*>(child(root, "tile-2"));
  EXPECT_EQ(text(child(root, "tile-1"), "spokenText"), "Built-in, the main display");
  // Dropped outside every display: nothing changes and the bar goes home.
  const QPointF home = centre(bar);
  drag(*view, home, {0, 230});
  EXPECT_EQ(arrangement->property("chosenMainID").toDouble(), -1);
  EXPECT_EQ(centre(bar), home);
  drag(*view, home, centre(added) - home);
  EXPECT_EQ(arrangement->property("chosenMainID").toDouble(), 2);
  EXPECT_EQ(arrangement->property("mainID").toDouble(), 2);
  EXPECT_EQ(text(added, "spokenText"), "Tavrel Display 1, the main display");
  EXPECT_NEAR(centre(bar).x(), centre(added).x(), 1.0);
}

TEST_F(DisplayArrangementCanvasX11, KeysMoveAndDropTheFocusedDisplay) {
  auto view = showQml(kCanvasQml, {600, 300});
  QObject* root = view->rootObject();
  QObject* arrangement = child(root, "arrangement");
  auto* tile = qobject_cast<QQuickItem*>(child(root, "tile-2"));
  view->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  tile->forceActiveFocus();
  ASSERT_TRUE(tile->hasActiveFocus());
  for (int i = 0; i < 3; ++i) QTest::keyClick(view.get(), Qt::Key_Down);
  settleQt();
  EXPECT_TRUE(arrangement->property("origins").toMap().isEmpty());
  QTest::keyClick(view.get(), Qt::Key_Escape);
  QTest::keyClick(view.get(), Qt::Key_Down);
  QTest::keyClick(view.get(), Qt::Key_Down);
  QTest::keyClick(view.get(), Qt::Key_Return);
  settleQt();
  // 20 canvas points down are 115.9 points.
  EXPECT_EQ(origin(arrangement, 2), (QVariantMap{{"x", 1920.0}, {"y", 116.0}}));
  QTest::keyClick(view.get(), Qt::Key_M);
  settleQt();
  EXPECT_EQ(arrangement->property("chosenMainID").toDouble(), 2);
}

// --- Support mail, contact button, log controls -------------------------------------------------

using SupportViewsX11 = DesignKitX11;

constexpr const char* kSupportQml = R"qml(ColumnLayout {
    width: 420
    ContactSupportButton {
        objectName: "issue"
        appLabel: "Tavrel (Linux)"; deviceLabel: "Studio"
        title: "Report a Problem\u2026"; kind: "issue"
        showsFootnote: true
    }
    ContactSupportButton {
        objectName: "suggestion"
        appLabel: "Tavrel (Linux)"; deviceLabel: "Studio"
        title: "Suggest a Feature\u2026"; kind: "suggestion"
        footnote: "Just your message, no logs."; showsFootnote: false
    }
    ContactSupportButton {
        objectName: "quiet"
        kind: "suggestion"; showsFootnote: false
    }
})qml";

TEST_F(SupportViewsX11, AnIssuePressComposesTheMailWithTheRunLog) {
  auto view = showQml(kSupportQml, {420, 400});
  QObject* issue = child(view->rootObject(), "issue");
  QObject* model = issue->property("model").value<QObject*>();
  const auto before = suite->composer->composed().size();
  QMetaObject::invokeMethod(model, "press");
  EXPECT_TRUE(model->property("isPreparing").toBool());
  EXPECT_EQ(text(child(issue, "contactButton"), "text"), "Preparing\u2026");
  ASSERT_TRUE(pumpUntil([&] { return suite->composer->composed().size() == before + 1; }));
  const MailDraft draft = suite->composer->composed().back();
  EXPECT_EQ(draft.recipients, std::vector<std::string>{kKitAddress});
  EXPECT_EQ(draft.subject, TavrelSupport::subject("Tavrel (Linux)", TavrelSupport::Kind::issue, kKitFacts));
  EXPECT_EQ(draft.body, TavrelSupport::body("Tavrel (Linux)", "Studio", TavrelSupport::Kind::issue, std::nullopt, kKitFacts));
  EXPECT_TRUE(draft.body.ends_with(
      "Studio Box \u00b7 Studio\n\nAttached: recent Tavrel logs \u2014 device and connection details, nothing about your screen."));
  ASSERT_EQ(draft.attachments.size(), 1u);
  EXPECT_EQ(draft.attachments[0].filename().string().substr(0, 28), "Tavrel-Tavrel (Linux)-Studio");
  settleQt();
  EXPECT_FALSE(model->property("isPreparing").toBool());
  EXPECT_FALSE(model->property("noticeNoMail").toBool());
  EXPECT_EQ(text(child(issue, "contactButton"), "text"), "Report a Problem\u2026");
  QObject* share = child(issue, "shareLink");
  EXPECT_TRUE(share->property("visible").toBool());
  EXPECT_EQ(text(share, "text"), "Share the Log Instead\u2026");
  EXPECT_EQ(text(child(issue, "footnoteText"), "text"), qs(TavrelSupport::footnote(TavrelSupport::Kind::issue)));
  QMetaObject::invokeMethod(model, "shareLogs");
  ASSERT_TRUE(pumpUntil([&] { return !suite->revealer->revealed().empty(); }));
  EXPECT_EQ(suite->revealer->revealed().back(), draft.attachments);
  savePng(view->grabWindow(), "design_support_after_issue.png");
}

TEST_F(SupportViewsX11, WithoutAMailProgramTheLinkOpensAndTheNoticeShows) {
  auto view = showQml(kSupportQml, {420, 400});
  QObject* suggestion = child(view->rootObject(), "suggestion");
  QObject* issue = child(view->rootObject(), "issue");
  suite->composer->setFailure(MailComposeError::unavailable);
  suite->exportFails = true;
  const auto opened = suite->opener->opened().size();
  QMetaObject::invokeMethod(suggestion->property("model").value<QObject*>(), "press");
  ASSERT_TRUE(pumpUntil([&] { return suite->opener->opened().size() == opened + 1; }));
  settleQt();
  EXPECT_EQ(suite->opener->opened().back(),
            *TavrelSupport::mailtoURL(kKitAddress, "Tavrel (Linux)", "Studio", TavrelSupport::Kind::suggestion, kKitFacts));
  QObject* notice = child(suggestion, "noMailNotice");
  EXPECT_TRUE(notice->property("visible").toBool());
  EXPECT_EQ(text(notice, "text"), QString("No mail account is set up on this computer, so there was nothing to open. Use Share "
                                          "the Log Instead, and send it to ") + kKitAddress + ".");
  EXPECT_FALSE(child(suggestion, "shareLink")->property("visible").toBool());
  // The given footnote shows although showsFootnote is false; without one nothing shows.
  EXPECT_EQ(text(child(suggestion, "footnoteText"), "text"), "Just your message, no logs.");
  EXPECT_FALSE(child(child(view->rootObject(), "quiet"), "footnoteText")->property("visible").toBool());

  // An issue whose run export fails still opens the link, and says why the log is missing.
  QMetaObject::invokeMethod(issue->property("model").value<QObject*>(), "press");
  ASSERT_TRUE(pumpUntil([&] { return suite->opener->opened().size() == opened + 2; }));
  settleQt();
  QObject* failure = child(issue, "failureText");
  EXPECT_TRUE(failure->property("visible").toBool());
  EXPECT_TRUE(text(failure, "text").startsWith(QString::fromUtf8("Couldn\u2019t read the log (")));
  EXPECT_TRUE(text(failure, "text").endsWith("). You can still send this without it."));
  EXPECT_FALSE(child(issue, "shareLink")->property("visible").toBool());
  savePng(view->grabWindow(), "design_support_no_mail.png");
}

constexpr const char* kLogControlsQml = R"qml(ColumnLayout {
    width: 420
    DiagnosticsLogControls { objectName: "compact"; style: "compact"; appLabel: "Tavrel (Linux)"; deviceLabel: "Studio"; Layout.fillWidth: true }
    DiagnosticsLogControls { objectName: "rows"; style: "rows"; appLabel: "Tavrel (Linux)"; deviceLabel: "Studio"; Layout.fillWidth: true }
})qml";

TEST_F(SupportViewsX11, LogControlsExportShowTheSizeAndClear) {
  suite->exportBytes = 1234;
  auto view = showQml(kLogControlsQml, {420, 300});
  QObject* rows = child(view->rootObject(), "rows");
  QObject* model = rows->property("model").value<QObject*>();
  ASSERT_TRUE(pumpUntil([&] { return text(rows, "sizeText") == "1.2 kB"; })) << text(rows, "sizeText").toStdString();
  EXPECT_TRUE(child(rows, "rowsShare")->property("visible").toBool());
  EXPECT_EQ(text(child(view->rootObject(), "compact"), "sizeText"), "1.2 kB");

  // Clear: the marker moves, the size reads Calculating… until the new export is in.
  const int clears = suite->clears;
  suite->exportBytes = 10;
  QMetaObject::invokeMethod(model, "clearLog");
  EXPECT_EQ(suite->clears, clears + 1);
  EXPECT_EQ(text(rows, "sizeText"), "Calculating\u2026");
  EXPECT_FALSE(child(rows, "rowsShare")->property("visible").toBool());
  ASSERT_TRUE(pumpUntil([&] { return text(rows, "sizeText") == "10 bytes"; })) << text(rows, "sizeText").toStdString();

  // Two runs overlap: the first exports a new file, the second fails; only the second's result
  // counts.
  const int generation = model->property("refreshGeneration").toInt();
  suite->exportBytes = 99'999;
  suite->failFromExport = suite->exports + 2;
  QMetaObject::invokeMethod(model, "refreshExport");
  QMetaObject::invokeMethod(model, "refreshExport");
  ASSERT_TRUE(pumpUntil([&] { return !model->property("exportError").toString().isEmpty(); }));
  settleQt();
  EXPECT_EQ(model->property("refreshGeneration").toInt(), generation + 2);
  // The file of the earlier run is still offered, with its size.
  EXPECT_EQ(text(rows, "sizeText"), "10 bytes");
  EXPECT_TRUE(child(rows, "exportError")->property("visible").toBool());
  savePng(view->grabWindow(), "design_log_controls.png");
}

TEST_F(SupportViewsX11, AFailedFirstExportReadsUnavailable) {
  suite->exportFails = true;
  auto view = showQml(kLogControlsQml, {420, 300});
  QObject* compact = child(view->rootObject(), "compact");
  ASSERT_TRUE(pumpUntil([&] { return text(compact, "sizeText") == "Unavailable"; }));
  EXPECT_FALSE(child(compact, "compactShare")->property("visible").toBool());
  EXPECT_TRUE(child(compact, "exportError")->property("visible").toBool());
}

}  // namespace
}  // namespace tavrel
