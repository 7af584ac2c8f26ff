// The settings rows, small views and buttons (the Tavrel.Settings module) on a real X server:
// where their text stands, what each permission state offers, the info popover's order of
// closing and acting, and that a switch row keeps no copy of its setting.
#include <QApplication>
#include <QColor>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

#include <fstream>

#include "host/ui/design_kit.h"
#include "host/ui/qt_main_actor.h"
#include "host/ui/testing/qt_test_steps.h"
#include "tests/support/missing_part.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::settleQt;
using testing::findItem;

namespace fs = std::filesystem;

// Every building block once, with a log of what their signals asked for.
constexpr const char* kGallery = R"(
import QtQuick
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Settings
Rectangle {
    id: root
    width: 620; height: 900
    color: Design.windowBackground
    property var log: []
    function note(line) { log = log.concat([line]) }
    SettingsPage {
        anchors.fill: parent
        SettingsSection {
            header: "Labels"
            SettingLabel { objectName: "plain"; Layout.fillWidth: true; title: "Plain" }
            SettingLabel { objectName: "indented"; Layout.fillWidth: true; title: "Indented"; isIndented: true }
            SettingLabel {
                objectName: "withIcon"; Layout.fillWidth: true; title: "With an icon"
                iconSymbol: "bolt.fill"; iconTint: Design.orange
                caption: "A caption much longer than the row, so that it has to wrap onto several lines under the title while the title and the icon stay on the first line."
            }
        }
        SettingsSection {
            header: "Switches"
            SettingToggle {
                objectName: "keep"; title: "Keep Active"; iconSymbol: "bolt.fill"; iconTint: Design.orange
                caption: "On · this computer stays awake."; info: "Why it matters."
                onToggled: (on) => root.note("keep " + on)
            }
            SettingToggle { objectName: "bare"; title: "Without info"; isIndented: true; isOn: true }
        }
        SettingsSection {
            header: "Permissions"
            PermissionSettingRow {
                objectName: "perm"; title: "Reading Notifications"; info: "Why it is needed."
                caption: "Forwarding needs it."; grantedCaption: "All set."
                onGrant: root.note("grant")
                onOpenSettings: root.note("settings shown=" + permInfo.isShown)
                property Item permInfo: null
            }
        }
        SettingsSection {
            header: "Buttons"
            Row {
                spacing: 12
                SettingsLinkButton { objectName: "link"; text: "Plain link"; onClicked: root.note("link") }
                SettingsLinkButton { text: "Tinted link"; tint: SettingsPalette.accent }
                OutlinedButton { objectName: "outlined"; text: "Outlined"; onClicked: root.note("outlined") }
                StatusPill { text: "Granted" }
            }
            FilledButton { objectName: "filled"; text: "Filled"; onClicked: root.note("filled") }
            FilledButton { text: "Filled, disabled"; enabled: false }
            TileButton { objectName: "tile"; title: "Tile"; iconSymbol: "gearshape"; onClicked: root.note("tile") }
        }
    }
}
)";

class SettingsBuildingBlocksX11 : public ::testing::Test {
 protected:
  struct Suite {
    testing::TempDir folder;
    std::optional<testing::ScopedTavrelHome> home;
    std::optional<testing::XvfbServer> xvfb;
    std::vector<std::string> arguments;
    std::vector<char*> argv;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickView> view;
  };
  static inline Suite* suite = nullptr;

  static void SetUpTestSuite() {
    suite = new Suite;
    setenv("QT_QUICK_BACKEND", "software", 1);
    setenv("QSG_RENDER_LOOP", "basic", 1);
    setenv("QT_QUICK_CONTROLS_STYLE", "Basic", 1);
    setenv("XDG_RUNTIME_DIR", suite->folder.path().c_str(), 1);
    suite->home.emplace();
    suite->xvfb = testing::XvfbServer::start();
    if (!suite->xvfb) return;
    suite->arguments = {"tavrel-settings-test", "-platform", "xcb", "-display", suite->xvfb->displayName()};
    for (auto& argument : suite->arguments) suite->argv.push_back(argument.data());
    suite->argv.push_back(nullptr);
    static int argc = 5;
    suite->app = std::make_unique<QApplication>(argc, suite->argv.data());
    suite->engine = std::make_unique<QQmlEngine>();
    DesignKit::install(*suite->engine);
  }

  static void TearDownTestSuite() {
    suite->view.reset();
    suite->engine.reset();
    suite->app.reset();
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (!suite->xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    const auto file = suite->folder.path() / ("gallery" + std::to_string(++views_) + ".qml");
    std::ofstream(file) << kGallery;
    suite->view = std::make_unique<QQuickView>(suite->engine.get(), nullptr);
    suite->view->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    ASSERT_EQ(suite->view->status(), QQuickView::Ready)
        << (suite->view->errors().isEmpty() ? "" : suite->view->errors().first().toString().toStdString());
    suite->view->resize(620, 900);
    suite->view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(suite->view.get()));
    settleQt();
  }

  void TearDown() override { suite->view.reset(); }

  QQuickItem* root() { return suite->view->rootObject(); }
  QQuickItem* item(const char* name) {
    QQuickItem* found = findItem(root(), QString::fromUtf8(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QStringList log() { return root()->property("log").toStringList(); }
  void click(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
    // A row whose state just changed lays out on the window's next polish; on a busy machine
    // that may not have run yet, and the click would land where the button was.
    ASSERT_TRUE(QQuickTest::qWaitForPolish(suite->view.get()));
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(suite->view.get(), Qt::LeftButton, {}, centre.toPoint());
    settleQt();
  }
  // Where a label's title text starts, relative to the label.
  double titleInset(const char* label) {
    QQuickItem* title = findItem(item(label), "title");
    return title->mapToItem(item(label), QPointF(0, 0)).x();
  }

 private:
  int views_ = 0;
};

TEST_F(SettingsBuildingBlocksX11, LabelsStartTheirTextWhereAnIconWouldLeaveIt) {
  EXPECT_EQ(titleInset("plain"), 0);
  EXPECT_EQ(titleInset("indented"), 30);
  EXPECT_EQ(titleInset("withIcon"), 30);
  // The long caption wraps under the title; the icon's centre sits 4 above the title's baseline.
  QQuickItem* caption = findItem(item("withIcon"), "caption");
  QQuickItem* title = findItem(item("withIcon"), "title");
  EXPECT_GE(caption->property("lineCount").toInt(), 2);
  EXPECT_EQ(title->property("lineCount").toInt(), 1);
  const double baseline = title->mapToItem(item("withIcon"), QPointF(0, title->baselineOffset())).y();
  QQuickItem* icon = item("withIcon")->childItems().first();
  EXPECT_NEAR(icon->y() + icon->height() / 2, baseline - 4, 0.5);
}

TEST_F(SettingsBuildingBlocksX11, ASwitchRowAsksItsCallerAndKeepsNoCopy) {
  QQuickItem* keepSwitch = item("keepSwitch");
  click(keepSwitch);
  EXPECT_EQ(log(), QStringList{"keep true"});
  // The caller did not change the setting: the switch shows it as it is.
  EXPECT_FALSE(keepSwitch->property("checked").toBool());
  item("keep")->setProperty("isOn", true);
  EXPECT_TRUE(keepSwitch->property("checked").toBool());
  // The (i) button stands only where the row has an explanation.
  EXPECT_TRUE(item("keepInfo")->isVisible());
  EXPECT_FALSE(item("bareInfo")->isVisible());
  // Disabling the row disables its switch.
  item("keep")->setEnabled(false);
  EXPECT_FALSE(keepSwitch->isEnabled());
}

TEST_F(SettingsBuildingBlocksX11, EachPermissionStateOffersItsOneThing) {
  struct Case {
    const char* state;
    bool offersGrant;
    bool offersSettings;
    bool showsPill;
    const char* button;  // "" for none
    const char* pill;    // "" for none
    const char* caption;
  };
  const Case cases[] = {
      {"granted", true, true, true, "", "Granted", "All set."},
      {"granted", true, true, false, "", "", "All set."},
      {"unknown", true, true, true, "", "Not known yet", "Forwarding needs it."},
      {"unknown", true, true, false, "", "", "Forwarding needs it."},
      {"missing", true, true, true, "Grant", "", "Forwarding needs it."},
      {"missing", false, true, true, "Open Settings", "", "Forwarding needs it."},
      {"refused", true, true, true, "Open Settings", "", "Forwarding needs it."},
      {"refused", true, false, true, "", "", "Forwarding needs it."},
  };
  QQuickItem* row = item("perm");
  for (const auto& c : cases) {
    row->setProperty("permissionState", c.state);
    row->setProperty("offersGrant", c.offersGrant);
    row->setProperty("offersSettings", c.offersSettings);
    row->setProperty("showsPill", c.showsPill);
    settleQt();
    const std::string label = std::string(c.state) + (c.offersGrant ? " grant" : "") + (c.offersSettings ? " settings" : "");
    QQuickItem* button = item("permButton");
    EXPECT_EQ(button->isVisible() ? button->property("text").toString().toStdString() : "", c.button) << label;
    QQuickItem* pill = item("permPill");
    EXPECT_EQ(pill->isVisible() ? pill->property("text").toString().toStdString() : "", c.pill) << label;
    QQuickItem* caption = findItem(row, "caption");
    EXPECT_EQ(caption->property("text").toString().toStdString(), c.caption) << label;
    // A refused permission's caption is orange, every other one secondary.
    const QColor tint = caption->property("color").value<QColor>();
    EXPECT_EQ(tint.red() > tint.blue() + 80, std::string(c.state) == "refused") << label;
  }
  // Busy: the button waits, the (i) button does not.
  row->setProperty("permissionState", "missing");
  row->setProperty("offersGrant", true);
  row->setProperty("isBusy", true);
  settleQt();
  EXPECT_FALSE(item("permButton")->isEnabled());
  EXPECT_TRUE(item("permInfo")->isEnabled());
  row->setProperty("isBusy", false);
  settleQt();
  click(item("permButton"));
  EXPECT_EQ(log(), QStringList{"grant"});
}

TEST_F(SettingsBuildingBlocksX11, ThePopoversButtonClosesItFirstAndThenActs) {
  QQuickItem* row = item("perm");
  row->setProperty("permInfo", QVariant::fromValue<QObject*>(item("permInfo")));
  row->setProperty("permissionState", "unknown");
  row->setProperty("offersSettings", true);
  settleQt();
  QQuickItem* info = item("permInfo");
  EXPECT_EQ(info->property("actionTitle").toString(), "Open Settings");
  click(info);
  ASSERT_TRUE(info->property("isShown").toBool());
  QObject* popover = info->findChild<QObject*>("infoPopover");
  ASSERT_NE(popover, nullptr);
  EXPECT_TRUE(popover->property("visible").toBool());
  EXPECT_EQ(popover->property("width").toDouble(), 300);
  QMetaObject::invokeMethod(info, "runAction");
  settleQt();
  EXPECT_EQ(log(), QStringList{"settings shown=false"});
  EXPECT_FALSE(popover->property("visible").toBool());
  // Without an unknown state the popover offers no button.
  row->setProperty("permissionState", "refused");
  EXPECT_EQ(info->property("actionTitle").toString(), "");
}

TEST_F(SettingsBuildingBlocksX11, ButtonsActOverTheirWholeRectangleAndAreSavedAsAPicture) {
  click(item("link"));
  click(item("outlined"));
  click(item("filled"));
  // A click right of the tile's short title still reaches the tile.
  QQuickItem* tile = item("tile");
  const QPointF right = tile->mapToScene(QPointF(tile->width() - 10, tile->height() / 2));
  QTest::mouseClick(suite->view.get(), Qt::LeftButton, {}, right.toPoint());
  settleQt();
  EXPECT_EQ(log(), (QStringList{"link", "outlined", "filled", "tile"}));
  const QImage image = suite->view->grabWindow();
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(QString::fromStdString((fs::current_path() / "settings_building_blocks.png").string()), "PNG"));
}

}  // namespace
}  // namespace tavrel
