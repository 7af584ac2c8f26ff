import QtQuick
import Tavrel.Design

// A small tinted capsule of text. `text`: the status word; `tint`: the text's colour, and the
// capsule's at 15 % opacity.
Rectangle {
    id: pill
    property string text
    property color tint: Design.green
    implicitWidth: word.implicitWidth + 16
    implicitHeight: word.implicitHeight + 4
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.15)
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Text {
        id: word
        anchors.centerIn: parent
        text: pill.text
        textFormat: Text.PlainText
        color: pill.tint
        font.pixelSize: 11
        font.weight: Font.Medium
    }
}
