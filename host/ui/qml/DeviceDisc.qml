import QtQuick
import Tavrel.Design

// A device's round badge: its outline drawn by kind ("iphone", "ipad", "visionpro", a Mac's
// "macbook"/"imac"/..., or "ipad.and.iphone" when unknown), in the secondary colour while it is
// not connected and in its transport's colour ("wifi", "remote") while it is.
Item {
    id: disc
    property string symbol: "ipad.and.iphone"
    property string tint: "secondary"
    property real fillOpacity: 0.12
    readonly property color ink: tint === "wifi" ? Design.transport.tint(true)
                               : tint === "remote" ? Design.transport.tint(false) : Design.secondary
    implicitWidth: 30
    implicitHeight: 30
    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: Design.withOpacity(disc.ink, disc.fillOpacity)
    }
    // Outlines of the device, 13 points high, stroked in the ink.
    Item {
        anchors.centerIn: parent
        width: 16; height: 13
        readonly property bool phone: disc.symbol === "iphone"
        readonly property bool tablet: disc.symbol === "ipad"
        readonly property bool both: disc.symbol === "ipad.and.iphone"
        readonly property bool goggles: disc.symbol === "visionpro"
        readonly property bool computer: !phone && !tablet && !both && !goggles
        Rectangle {   // the phone, alone or beside the tablet
            visible: parent.phone || parent.both
            x: parent.both ? 10 : 4.5; y: parent.both ? 4 : 0
            width: parent.both ? 5 : 7; height: parent.both ? 9 : 13
            radius: 1.5; color: "transparent"; border.color: disc.ink; border.width: 1.4
        }
        Rectangle {   // the tablet
            visible: parent.tablet || parent.both
            x: parent.both ? 0 : 2.5; y: 0
            width: parent.both ? 9 : 11; height: 13
            radius: 1.5; color: "transparent"; border.color: disc.ink; border.width: 1.4
        }
        Rectangle {   // a Mac's screen
            visible: parent.computer
            x: 1.5; y: 1; width: 13; height: 9
            radius: 1; color: "transparent"; border.color: disc.ink; border.width: 1.4
        }
        Rectangle {   // and its base
            visible: parent.computer
            x: 0; y: 11; width: 16; height: 1.6; radius: 0.8; color: disc.ink
        }
        Rectangle {   // goggles
            visible: parent.goggles
            x: 0; y: 3; width: 16; height: 8
            radius: 4; color: "transparent"; border.color: disc.ink; border.width: 1.4
        }
    }
}
