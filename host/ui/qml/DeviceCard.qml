import QtQuick
import QtQuick.Layouts
import Tavrel.Design
Rectangle {
    property var device
    radius: 10
    color: hover.hovered ? Qt.rgba(0, 0, 0, 0.07) : Qt.rgba(0, 0, 0, 0.035)
    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 16
    HoverHandler { id: hover }
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 10
        DeviceDisc { symbol: device.symbol; tint: device.tint; fillOpacity: device.fillOpacity }
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            PlainText { text: device.name; elide: Text.ElideRight; Layout.fillWidth: true; maximumLineCount: 1 }
            PlainText { text: device.status; font.pixelSize: 11; color: "#6e6e73"; elide: Text.ElideRight; Layout.fillWidth: true }
        }
        LinkButton {
            text: "Details"
            enabled: device.canOpenDetails
            onClicked: shell.act("details", device.id)
        }
        LinkButton {
            text: "Disconnect"
            outlined: true
            onClicked: shell.act("disconnect", device.id)
        }
    }
}
