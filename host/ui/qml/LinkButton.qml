import QtQuick
// A compact text button: a link, or outlined for a card's action. Sized to its title.
Rectangle {
    id: button
    property string text
    property bool outlined: false
    property string help
    signal clicked()
    implicitWidth: label.implicitWidth + (outlined ? 20 : 6)
    implicitHeight: label.implicitHeight + (outlined ? 8 : 4)
    radius: 6
    color: area.containsMouse && enabled ? Qt.rgba(0, 0, 0, 0.06) : "transparent"
    border.width: outlined ? 1 : 0
    border.color: "#c7c7cc"
    opacity: enabled ? 1 : 0.4
    Accessible.role: Accessible.Button
    Accessible.name: text
    PlainText {
        id: label
        anchors.centerIn: parent
        text: button.text
        color: button.outlined ? "#1d1d1f" : "#534ab7"
        font.pixelSize: 12
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        enabled: button.enabled
        onClicked: button.clicked()
    }
}
