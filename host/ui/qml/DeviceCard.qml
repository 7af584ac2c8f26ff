import QtQuick
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Host
// One connected device in the panel: its disc, its whole name and status line as the Devices
// tab shows them, and its Details and Disconnect below.
Rectangle {
    id: card
    property var device
    radius: 10
    color: Design.withOpacity(Design.primary, hover.hovered ? 0.08 : 0.045)
    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 16
    Accessible.role: Accessible.Grouping
    Accessible.name: device.name + ", " + device.status
    HoverHandler { id: hover }
    ColumnLayout {
        id: column
        x: 10; y: 8
        width: parent.width - 20
        spacing: 6
        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            DeviceDisc { symbol: device.symbol; tint: device.tint; fillOpacity: device.fillOpacity }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                DeviceName {
                    objectName: "deviceName"
                    text: device.name
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                PlainText {
                    objectName: "deviceStatus"
                    text: device.status
                    font.pixelSize: 11
                    color: Design.secondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 6
            LinkButton {
                objectName: "details-" + device.id
                text: "Details"
                help: "Show " + device.name + " in Settings"
                enabled: device.canOpenDetails
                onClicked: App.showDetails(device.id)
            }
            LinkButton {
                objectName: "disconnect-" + device.id
                text: "Disconnect"
                help: "Disconnect " + device.name
                outlined: true
                onClicked: App.disconnect(device.id)
            }
        }
    }
}
