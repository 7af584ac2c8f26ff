import QtQuick
import QtQuick.Layouts
import Tavrel.Design

// A large full-width tile: its symbol over its title, leading-aligned, on a faint rounded fill
// (stronger while pressed). `title`; `iconSymbol`, drawn in SettingsPalette.tileIcon. A click
// anywhere on the tile, also right of a short title, triggers it.
Item {
    id: tile
    property string title
    property string iconSymbol
    signal clicked()

    Layout.fillWidth: true
    implicitWidth: Math.max(titleText.implicitWidth, 22) + 24
    implicitHeight: column.implicitHeight + 24
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.onPressAction: clicked()

    Rectangle {
        anchors.fill: parent
        radius: 9
        color: Design.withOpacity(Design.primary, area.pressed ? 0.12 : 0.06)
    }
    Column {
        id: column
        x: 12
        y: 12
        width: tile.width - 24
        spacing: 8
        Item {
            width: 22
            height: 22
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                name: tile.iconSymbol
                color: SettingsPalette.tileIcon
                size: Design.type.title3
            }
        }
        Text {
            id: titleText
            width: parent.width
            text: tile.title
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Design.primary
            font.pixelSize: 13
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: tile.clicked()
    }
}
