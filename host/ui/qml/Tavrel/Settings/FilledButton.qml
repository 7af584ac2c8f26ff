import QtQuick
import QtQuick.Layouts
import Tavrel.Design

// A full-width filled button with a white title. `text`; `fill`: the colour, at 0.8 while
// pressed and 0.5 while disabled (the title stays white).
Item {
    id: button
    property string text
    property color fill: SettingsPalette.accent
    signal clicked()

    Layout.fillWidth: true
    implicitWidth: label.implicitWidth + 24
    implicitHeight: label.implicitHeight + 12
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: clicked()

    Rectangle {
        anchors.fill: parent
        radius: 7
        color: button.fill
        opacity: area.pressed ? 0.8 : button.enabled ? 1.0 : 0.5
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        textFormat: Text.PlainText
        color: Design.white
        font.pixelSize: 13
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: button.clicked()
    }
}
