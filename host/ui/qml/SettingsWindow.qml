import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Tavrel.Design
import Tavrel.Settings
import Tavrel.Host

// The Settings window: six pages under a tab bar. One fixed size fits every page (a taller page
// scrolls), so the window never resizes as the tab changes: a window manager that applies a
// new size late would otherwise draw the page in one place and take clicks in another. Each
// page is its own file, loaded by name when its tab is chosen.
Window {
    id: window
    title: "Tavrel Settings"
    // The shared navigation's page, both ways.
    readonly property string tab: Navigation.tab
    readonly property var pages: [
        { tab: "general", title: "General", symbol: "gearshape", file: "SettingsGeneralTab.qml", height: 600 },
        { tab: "devices", title: "Devices", symbol: "ipad.and.iphone", file: "SettingsDevicesTab.qml", height: 600 },
        { tab: "soundAndCamera", title: "Sound and Camera", symbol: "speaker.wave.2",
          file: "SettingsSoundAndCameraTab.qml", height: 600 },
        { tab: "notifications", title: "Notifications", symbol: "bell.badge",
          file: "SettingsNotificationsTab.qml", height: 600 },
        { tab: "privacy", title: "Privacy", symbol: "hand.raised", file: "SettingsPrivacyTab.qml", height: 600 },
        { tab: "diagnostics", title: "Diagnostics", symbol: "waveform.path.ecg", file: "SettingsDiagnosticsTab.qml",
          height: 600 }
    ]
    readonly property var page: pages.find(p => p.tab === tab) || pages[0]
    function select(name) { Navigation.tab = name }
    // The media rows read the services afresh each time they are shown.
    onVisibleChanged: if (visible && page.tab === "soundAndCamera") Setup.mediaShown()

    width: 620
    height: 60 + 600
    minimumWidth: 620
    maximumWidth: 620
    minimumHeight: 660
    maximumHeight: 660
    color: Design.windowBackground
    // Opens in the middle of the screen, whole on a 1080-px screen.
    Component.onCompleted: {
        x = Screen.virtualX + Math.max(0, (Screen.desktopAvailableWidth - width) / 2)
        y = Screen.virtualY + Math.max(0, (Screen.desktopAvailableHeight - height) / 2)
    }

    Rectangle {
        id: bar
        width: parent.width
        height: 60
        color: Design.controlBackground
        Row {
            anchors.centerIn: parent
            spacing: 2
            Repeater {
                model: window.pages
                delegate: Item {
                    required property var modelData
                    readonly property bool selected: window.page.tab === modelData.tab
                    objectName: modelData.tab + "Tab"
                    width: 100
                    height: 52
                    activeFocusOnTab: true
                    Accessible.role: Accessible.PageTab
                    Accessible.name: modelData.title
                    Accessible.selected: selected
                    Accessible.onPressAction: window.select(modelData.tab)
                    Keys.onSpacePressed: window.select(modelData.tab)
                    Keys.onReturnPressed: window.select(modelData.tab)
                    Keys.onLeftPressed: nextItemInFocusChain(false).forceActiveFocus()
                    Keys.onRightPressed: nextItemInFocusChain(true).forceActiveFocus()
                    Rectangle {
                        anchors.fill: parent
                        radius: 7
                        color: parent.selected ? Design.withOpacity(Design.primary, 0.08) : "transparent"
                        border.width: parent.activeFocus ? 2 : 0
                        border.color: Design.withOpacity(Design.accent, 0.6)
                    }
                    Column {
                        anchors.centerIn: parent
                        spacing: 3
                        Symbol {
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: modelData.symbol
                            size: 20
                            color: selected ? SettingsPalette.tileIcon : Design.secondary
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: modelData.title
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            color: selected ? SettingsPalette.tileIcon : Design.secondary
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: window.select(modelData.tab)
                    }
                }
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Design.separator
        }
    }
    Loader {
        id: pageLoader
        objectName: "page"
        y: bar.height
        width: window.width
        height: window.page.height
        source: window.page.file
    }
}
