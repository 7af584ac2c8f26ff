import QtQuick
import Tavrel.Design

// A small outlined button, always at its title's size. `text`. A hairline border at rest; a
// light fill only while pressed.
Item {
    id: button
    property string text
    signal clicked()

    implicitWidth: label.implicitWidth + 18
    implicitHeight: label.implicitHeight + 6
    width: implicitWidth
    height: implicitHeight
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: clicked()

    Rectangle {
        anchors.fill: parent
        radius: 6
        color: area.pressed ? Design.withOpacity(Design.primary, 0.1) : "transparent"
        border.width: 0.5
        border.color: Design.withOpacity(Design.primary, 0.25)
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        textFormat: Text.PlainText
        color: Design.primary
        font.pixelSize: 12
        opacity: button.enabled ? 1 : 0.5
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: button.clicked()
    }
}
