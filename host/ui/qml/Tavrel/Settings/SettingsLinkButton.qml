import QtQuick
import Tavrel.Design

// A link-like text button. `text`; `tint` (transparent: none): without one the text is
// secondary at rest and primary under the pointer; `isHovered` follows the pointer. Half
// opacity while disabled, 0.6 while pressed. The whole rectangle takes clicks.
Item {
    id: button
    property string text
    property color tint: "transparent"
    property bool isHovered: false
    readonly property bool hasTint: tint.a > 0
    signal clicked()

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    opacity: !enabled ? 0.5 : area.pressed ? 0.6 : 1.0
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: clicked()

    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        textFormat: Text.PlainText
        font.pixelSize: 13
        color: button.hasTint ? button.tint : button.isHovered && button.enabled ? Design.primary : Design.secondary
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onEntered: button.isHovered = true
        onExited: button.isHovered = false
        onClicked: button.clicked()
    }
}
