import QtQuick
import QtQuick.Layouts
ColumnLayout {
    spacing: 16
    readonly property string version: shell.about.version
    RowLayout {
        spacing: 16
        Accessible.name: "Tavrel, version " + version
        Rectangle {
            width: 60; height: 60; radius: 18
            color: Qt.rgba(83 / 255, 74 / 255, 183 / 255, 0.12)
            PlainText { anchors.centerIn: parent; text: "\ud83d\udcbb"; font.pixelSize: 27 }
        }
        ColumnLayout {
            spacing: 4
            PlainText { text: "Tavrel"; font.pixelSize: 22; font.bold: true }
            PlainText { text: "Version " + version; color: "#6e6e73"; font.pixelSize: 12 }
        }
    }
    PlainText {
        text: "Reach this computer from your iPhone, iPad, Mac or Apple Vision Pro \u2014 on your Wi\u2011Fi, or from anywhere."
        wrapMode: Text.WordWrap; Layout.fillWidth: true
    }
    ColumnLayout {
        spacing: 12
        Layout.fillWidth: true
        Repeater {
            model: ["No account, no sign\u2011in. Complete privacy.",
                    "Encrypted end to end. Not even we can see your screen.",
                    "Add a device once. It connects from then on."]
            PlainText { text: "\u2022  " + modelData; wrapMode: Text.WordWrap; Layout.fillWidth: true }
        }
    }
    PlainText { text: shell.about.build; color: "#8e8e93"; font.pixelSize: 10; wrapMode: Text.WordWrap; Layout.fillWidth: true }
}
