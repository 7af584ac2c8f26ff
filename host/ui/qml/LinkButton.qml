import QtQuick
import Tavrel.Design
// A compact text button: a link, or outlined for a card's action. Sized to its title. Tab
// reaches it; Space or Return presses it; a ring shows the keyboard focus.
Rectangle {
    id: button
    property string text
    property bool outlined: false
    property string help
    signal clicked()
    implicitWidth: label.implicitWidth + (outlined ? 20 : 8)
    implicitHeight: label.implicitHeight + (outlined ? 8 : 4)
    radius: height / 2
    color: area.containsMouse && enabled ? Design.withOpacity(Design.primary, 0.08) : "transparent"
    border.width: outlined ? 1 : 0
    border.color: Design.separator
    opacity: enabled ? 1 : 0.4
    activeFocusOnTab: enabled
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: help
    Accessible.onPressAction: if (enabled) button.clicked()
    Keys.onSpacePressed: if (enabled) button.clicked()
    Keys.onReturnPressed: if (enabled) button.clicked()
    Keys.onEnterPressed: if (enabled) button.clicked()
    PlainText {
        id: label
        anchors.centerIn: parent
        text: button.text
        color: button.outlined ? Design.primary : Design.accent
        font.pixelSize: 12
    }
    Rectangle {
        anchors.fill: parent
        anchors.margins: -2
        radius: height / 2
        color: "transparent"
        border.width: 2
        border.color: Design.withOpacity(Design.accent, 0.6)
        visible: button.activeFocus
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        enabled: button.enabled
        onClicked: button.clicked()
    }
}
