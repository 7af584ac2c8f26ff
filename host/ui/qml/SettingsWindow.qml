import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
Window {
    id: window
    title: "Tavrel Settings"
    property string tab: "general"
    readonly property bool soundAndCamera: tab === "soundAndCamera"
    // The media rows read the services afresh each time they are shown.
    onVisibleChanged: if (visible && soundAndCamera) setup.act("mediaShown")
    onTabChanged: if (visible && soundAndCamera) setup.act("mediaShown")
    width: 480
    height: column.implicitHeight + 40
    color: "#f5f5f7"
    ColumnLayout {
        id: column
        x: 20; y: 20; width: 440
        spacing: 10
        TabBar {
            Layout.fillWidth: true
            currentIndex: soundAndCamera ? 1 : 0
            TabButton { text: "General"; onClicked: window.tab = "general" }
            TabButton { objectName: "soundAndCameraTab"; text: "Sound and Camera"; onClicked: window.tab = "soundAndCamera" }
        }
        PlainText { text: "General"; font.pixelSize: 18; font.bold: true; visible: !soundAndCamera }
        PanelSwitch { visible: !soundAndCamera; title: "Keep Active"; isOn: shell.panel.keepActive; onToggled: (on) => shell.act("keepActive", on) }
        PanelSwitch { visible: !soundAndCamera; title: "Open at Login"; isOn: shell.panel.openAtLogin; onToggled: (on) => shell.act("openAtLogin", on) }
        PlainText { text: "Sound and Camera"; font.pixelSize: 18; font.bold: true; visible: soundAndCamera }
        Repeater {
            model: soundAndCamera ? setup.media : []
            delegate: MediaSetupRow { required property var modelData; row: modelData }
        }
        PlainText {
            visible: !soundAndCamera
            text: shell.status.logsInAutomatically ? "This computer logs you in automatically."
                                                  : "This computer asks for your password at login."
            color: "#6e6e73"; font.pixelSize: 11
        }
        PlainText { visible: !soundAndCamera; text: shell.status.title + (shell.status.detail.length > 0 ? " \u2014 " + shell.status.detail : "");
                    color: "#6e6e73"; wrapMode: Text.WordWrap; Layout.fillWidth: true }
    }
}
