import QtQuick
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Host
ColumnLayout {
    spacing: 16
    readonly property string version: App.about.version
    RowLayout {
        spacing: 16
        Accessible.name: "Tavrel, version " + version
        Image {
            objectName: "appIcon"
            source: "qrc:/tavrel/quolm.tavrel.Host.svg"
            sourceSize: Qt.size(64, 64)
            Layout.preferredWidth: 64
            Layout.preferredHeight: 64
            Accessible.ignored: true
        }
        ColumnLayout {
            spacing: 4
            PlainText { text: "Tavrel"; font.pixelSize: 22; font.bold: true }
            PlainText { text: "Version " + version; color: Design.secondary; font.pixelSize: 12 }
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
    PlainText { text: App.about.build; color: Design.secondary; font.pixelSize: 10; wrapMode: Text.WordWrap; Layout.fillWidth: true }
}
