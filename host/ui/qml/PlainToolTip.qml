import QtQuick
import QtQuick.Controls
import Tavrel.Design
// A tooltip whose text is shown as plain text (it may carry a name a device chose), as wide as
// the text needs but never wider than its window.
ToolTip {
    id: tip
    delay: 500
    width: Math.min(implicitWidth, (parent && parent.Window.width > 0 ? parent.Window.width : 320) - 2 * margins)
    contentItem: PlainText {
        text: tip.text
        wrapMode: Text.Wrap
        font.pixelSize: 12
    }
    background: Rectangle {
        radius: 6
        color: Design.controlBackground
        border.color: Design.separator
    }
}
