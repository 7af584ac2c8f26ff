import QtQuick
import Tavrel.Design

// A white symbol on a small tinted square; it only decorates the text beside it.
// `symbol`: the symbol's name; `tint`: the square's colour.
Rectangle {
    id: icon
    property string symbol
    property color tint: SettingsPalette.accent
    implicitWidth: 22
    implicitHeight: 22
    width: 22
    height: 22
    radius: 6
    color: tint
    Accessible.ignored: true
    Symbol {
        anchors.centerIn: parent
        name: icon.symbol
        color: Design.white
        size: 12
        weight: 1.25
    }
}
