import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Tavrel.Design
import Tavrel.Settings

// The Settings window: six pages under a tab bar. The window takes the size of the page shown,
// every page 620 wide. Each page is its own file, loaded by name when its tab is chosen.
Window {
    id: window
    title: "Tavrel Settings"
    // The shared navigation's page, both ways.
    readonly property string tab: navigation.tab
    readonly property var pages: [
        { tab: "general", title: "General", symbol: "gearshape", file: "SettingsGeneralTab.qml", height: 700 },
        { tab: "devices", title: "Devices", symbol: "ipad.and.iphone", file: "SettingsDevicesTab.qml", height: 460 },
        { tab: "soundAndCamera", title: "Sound and Camera", symbol: "speaker.wave.2",
          file: "SettingsSoundAndCameraTab.qml", height: 520 },
        { tab: "notifications", title: "Notifications", symbol: "bell.badge",
          file: "SettingsNotificationsTab.qml", height: 540 },
        { tab: "privacy", title: "Privacy", symbol: "hand.raised", file: "SettingsPrivacyTab.qml", height: 560 },
        { tab: "diagnostics", title: "Diagnostics", symbol: "waveform.path.ecg", file: "SettingsDiagnosticsTab.qml",
          height: 560 }
    ]
    readonly property var page: pages.find(p => p.tab === tab) || pages[0]
    function select(name) { navigation.tab = name }
    // The media rows read the services afresh each time they are shown.
    onVisibleChanged: if (visible && page.tab === "soundAndCamera") setup.act("mediaShown")

    width: 620
    height: bar.height + page.height
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: Design.windowBackground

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
                    Accessible.role: Accessible.PageTab
                    Accessible.name: modelData.title
                    Accessible.selected: selected
                    Accessible.onPressAction: window.select(modelData.tab)
                    Rectangle {
                        anchors.fill: parent
                        radius: 7
                        color: parent.selected ? Design.withOpacity(Design.primary, 0.08) : "transparent"
                    }
                    Column {
                        anchors.centerIn: parent
                        spacing: 3
                        Symbol {
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: modelData.symbol
                            size: 20
                            color: selected ? SettingsPalette.accent : Design.secondary
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: modelData.title
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            color: selected ? SettingsPalette.accent : Design.secondary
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
