import QtQuick
import QtQuick.Controls
import Tavrel.Design
// A device's name, the same wherever it is shown: whole where it fits; elided where it does
// not, with the whole name in a tooltip while the pointer rests on it. The name is the
// device's own choice, so the tooltip shows it as plain text too.
PlainText {
    id: name
    elide: Text.ElideRight
    readonly property bool tipShown: tip.visible
    readonly property string tipText: tip.text
    HoverHandler { id: hover }
    PlainToolTip {
        id: tip
        objectName: "deviceNameTip"
        text: name.text
        visible: name.truncated && hover.hovered
    }
}
