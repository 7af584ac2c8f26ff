import QtQuick
import QtQuick.Controls

// The windows' push button, one shape everywhere: a capsule sized to its title. `highlighted`
// fills it with the accent (the primary action); `destructive` writes the title in red. Tab
// reaches it; Space or Return presses it; a ring shows the keyboard focus.
Button {
    id: button
    property bool destructive: false
    font.pixelSize: Design.type.body
    padding: 6
    leftPadding: 14
    rightPadding: 14
    Accessible.name: text
    contentItem: Text {
        text: button.text
        font: button.font
        textFormat: Text.PlainText
        color: button.highlighted ? Design.white : button.destructive ? Design.red : Design.primary
        opacity: button.enabled ? 1 : 0.45
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 28
        radius: height / 2
        color: button.highlighted ? Qt.darker(Design.accent, button.down ? 1.2 : button.hovered ? 1.08 : 1.0)
                                  : button.down ? Design.withOpacity(Design.primary, 0.12)
                                  : Design.dark ? Qt.rgba(1, 1, 1, button.hovered ? 0.14 : 0.1)
                                                : (button.hovered ? "#f0f0f3" : Design.controlBackground)
        border.width: button.highlighted ? 0 : 1
        border.color: Design.withOpacity(Design.separator, Design.dark ? 1 : 0.9)
        opacity: button.enabled ? 1 : 0.6
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: height / 2
            color: "transparent"
            border.width: 2
            border.color: Design.withOpacity(Design.accent, 0.6)
            visible: button.visualFocus
        }
    }
}
