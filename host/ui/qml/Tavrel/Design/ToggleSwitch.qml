import QtQuick
import QtQuick.Controls

// The windows' switch: the accent track when on, a grey one when off, a white knob, in light and
// dark alike. Tab reaches it; Space toggles it; a ring shows the keyboard focus.
Switch {
    id: control
    padding: 0
    spacing: 0
    implicitWidth: implicitIndicatorWidth + leftPadding + rightPadding
    implicitHeight: Math.max(implicitIndicatorHeight + topPadding + bottomPadding, 24)
    indicator: Rectangle {
        implicitWidth: 36
        implicitHeight: 20
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: height / 2
        color: control.checked ? Design.accent : Design.dark ? "#5a5a60" : "#c9c9ce"
        opacity: control.enabled ? 1 : 0.5
        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            y: 2
            width: 16
            height: 16
            radius: 8
            color: Design.white
        }
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: height / 2
            color: "transparent"
            border.width: 2
            border.color: Design.withOpacity(Design.accent, 0.6)
            visible: control.visualFocus
        }
    }
    contentItem: Item {}
}
