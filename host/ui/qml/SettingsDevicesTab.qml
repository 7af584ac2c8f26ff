import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Host

// The Devices tab: every device this computer trusts, the connected ones first, each opening
// its details sheet; "Add a Device…" below. Everything shown comes from `LivePages.devices`
// and `LivePages.details`, their lists from `LivePages.connectedDevices`, `otherDevices` and
// `usingNow`; every control calls a method of `LivePages`.
Item {
    id: tab
    implicitWidth: 620
    implicitHeight: 460
    readonly property var devices: LivePages.devices
    readonly property var details: LivePages.details
    property bool confirmRemove: false
    // Escape puts away the removal confirmation, else the details sheet.
    Shortcut {
        sequence: "Escape"
        enabled: tab.confirmRemove || tab.details.open === true
        onActivated: tab.confirmRemove ? tab.confirmRemove = false : LivePages.closeDetails()
    }
    onConfirmRemoveChanged: if (confirmRemove) cancelRemove.forceActiveFocus()

    function announce() { visible ? LivePages.devicesShown() : LivePages.devicesHidden() }
    onVisibleChanged: announce()
    Component.onCompleted: if (visible) announce()
    Component.onDestruction: LivePages.devicesHidden()

    // ----- empty face
    ColumnLayout {
        visible: tab.devices.empty === true
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 340)
        spacing: 12
        DeviceDisc { Layout.alignment: Qt.AlignHCenter; scale: 1.6; Layout.bottomMargin: 8 }
        PlainText { Layout.alignment: Qt.AlignHCenter; text: qsTr("No Devices Yet"); font.pixelSize: Design.type.title3; font.weight: Font.DemiBold }
        PlainText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: Design.secondary
            text: qsTr("Add your iPhone, iPad, Mac or Apple Vision Pro. Each one is added once.")
        }
        PushButton {
            objectName: "addDeviceEmptyButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            text: qsTr("Add a Device…")
            highlighted: true
            onClicked: LivePages.addDevice()
        }
    }

    // ----- list face
    ColumnLayout {
        visible: tab.devices.empty !== true
        anchors.fill: parent
        spacing: 0
        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: sections.implicitHeight + 40
            clip: true
            ColumnLayout {
                id: sections
                x: 24; y: 20
                width: parent.width - 48
                spacing: 18
                // Two fixed sections over models that keep each row's delegate while the
                // devices change: the layout may be reading them as it polishes.
                DeviceSection { title: qsTr("Connected Now"); rows: LivePages.connectedDevices }
                DeviceSection { title: qsTr("Not Connected"); rows: LivePages.otherDevices }
            }
        }
        PushButton {
            objectName: "addDeviceButton"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 16
            text: qsTr("Add a Device…")
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Each device is added once. It can connect until you remove it here.")
            highlighted: true
            onClicked: LivePages.addDevice()
        }
    }

    component DeviceSection: ColumnLayout {
        property alias title: heading.text
        property alias rows: rowRepeater.model
        visible: rowRepeater.count > 0
        Layout.fillWidth: true
        spacing: 6
        PlainText { id: heading; font.pixelSize: Design.type.footnote; font.weight: Font.DemiBold; color: Design.secondary }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: rowsColumn.implicitHeight
            radius: 10
            color: Design.controlBackground
            border.color: Design.withOpacity(Design.separator, 0.6)
            // A positioner, not a layout: it lets go of a removed row at once, where a layout
            // may still lay it out until its next polish.
            Column {
                id: rowsColumn
                width: parent.width
                Repeater {
                    id: rowRepeater
                    delegate: DeviceRow { required property var row; device: row; width: rowsColumn.width }
                }
            }
        }
    }

    component DeviceRow: Item {
        id: rowItem
        property var device
        implicitHeight: 52
        MouseArea {
            objectName: "row-" + rowItem.device.id
            anchors.fill: parent
            Accessible.role: Accessible.Button
            Accessible.name: rowItem.device.name
            Accessible.description: qsTr("Shows Details")
            onClicked: LivePages.showDetails(rowItem.device.id)
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 8
            spacing: 12
            DeviceDisc { symbol: rowItem.device.symbol; tint: rowItem.device.tint; fillOpacity: rowItem.device.fillOpacity }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                DeviceName { objectName: "name-" + rowItem.device.id; text: rowItem.device.name; Layout.fillWidth: true }
                PlainText {
                    visible: rowItem.device.subtitle.length > 0
                    text: rowItem.device.subtitle
                    font.pixelSize: Design.type.footnote
                    color: Design.secondary
                }
            }
            LinkButton {
                objectName: "disconnect-" + rowItem.device.id
                visible: rowItem.device.connected
                text: qsTr("Disconnect")
                outlined: true
                HoverHandler { id: hoverTip }
                PlainToolTip { text: rowItem.device.disconnectHelp; visible: hoverTip.hovered }
                onClicked: LivePages.disconnect(rowItem.device.id)
            }
            LinkButton {
                objectName: "chevron-" + rowItem.device.id
                text: "›"
                help: qsTr("Details of ") + rowItem.device.name
                Accessible.name: qsTr("Details…")
                onClicked: LivePages.showDetails(rowItem.device.id)
            }
        }
        Rectangle { anchors.bottom: parent.bottom; x: 54; width: parent.width - 54; height: 1; color: Design.withOpacity(Design.separator, 0.5) }
    }

    // ----- the details sheet, over the tab
    Rectangle {
        id: scrim
        objectName: "detailsSheet"
        anchors.fill: parent
        visible: tab.details.open === true
        color: Qt.rgba(0, 0, 0, 0.25)
        onVisibleChanged: if (!visible) tab.confirmRemove = false
        MouseArea { anchors.fill: parent }
        Keys.onReturnPressed: LivePages.closeDetails()
        Rectangle {
            objectName: "detailsCard"
            anchors.centerIn: parent
            width: 460
            height: sheet.implicitHeight + 32
            radius: 12
            color: Design.windowBackground
            ColumnLayout {
                id: sheet
                x: 20; y: 16
                width: parent.width - 40
                spacing: 12
                RowLayout {
                    spacing: 16
                    Layout.fillWidth: true
                    DeviceDisc { symbol: tab.details.symbol || ""; scale: 1.4; Layout.leftMargin: 6; Layout.rightMargin: 6 }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        DeviceName {
                            objectName: "detailsName"
                            text: tab.details.name || ""
                            font.pixelSize: Design.type.title3
                            font.weight: Font.DemiBold
                            Layout.fillWidth: true
                        }
                        PlainText { text: tab.details.added || ""; color: Design.secondary }
                    }
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: Design.separator }
                RowLayout {
                    PlainText { text: qsTr("Connected") }
                    Item { Layout.fillWidth: true }
                    TransportPill { visible: tab.details.connected === true; isLocal: tab.details.isLocal === true; availability: "available" }
                    PlainText { objectName: "detailsState"; text: tab.details.connected ? tab.details.stateWord : qsTr("No"); color: Design.secondary }
                }
                RowLayout {
                    visible: !tab.details.connected && (tab.details.lastConnected || "").length > 0
                    PlainText { text: qsTr("Last Connected") }
                    Item { Layout.fillWidth: true }
                    PlainText { text: tab.details.lastConnected || ""; color: Design.secondary }
                }
                ColumnLayout {
                    visible: tab.details.connected === true
                    Layout.fillWidth: true
                    spacing: 6
                    PlainText { text: qsTr("Using Now"); font.pixelSize: Design.type.footnote; font.weight: Font.DemiBold; color: Design.secondary }
                    // A positioner, not a layout: it lets go of a row at once as its use ends.
                    Column {
                        id: usingNowRows
                        visible: usingNowRepeater.count > 0
                        Layout.fillWidth: true
                        spacing: 6
                        Repeater {
                            id: usingNowRepeater
                            model: LivePages.usingNow
                            delegate: RowLayout {
                                required property var row
                                width: usingNowRows.width
                                PlainText { text: row.label }
                                Item { Layout.fillWidth: true }
                                PlainText { text: row.value; color: Design.secondary }
                            }
                        }
                    }
                    PlainText {
                        visible: (tab.details.nothingElse || "").length > 0
                        text: tab.details.nothingElse || ""
                        color: Design.secondary
                    }
                }
                RowLayout {
                    Layout.topMargin: 8
                    Layout.fillWidth: true
                    PushButton {
                        objectName: "removeDeviceButton"
                        text: qsTr("Remove This Device…")
                        destructive: true
                        onClicked: tab.confirmRemove = true
                    }
                    Item { Layout.fillWidth: true }
                    PushButton {
                        id: sheetDisconnect
                        objectName: "sheetDisconnectButton"
                        visible: tab.details.connected === true
                        text: qsTr("Disconnect")
                        PlainToolTip { text: tab.details.disconnectHelp || ""; visible: sheetDisconnect.hovered }
                        onClicked: LivePages.disconnect(tab.details.id)
                    }
                    PushButton {
                        objectName: "detailsDoneButton"
                        text: qsTr("Done")
                        highlighted: true
                        onClicked: LivePages.closeDetails()
                    }
                }
            }
        }
        // The removal confirmation.
        Rectangle {
            anchors.fill: parent
            visible: tab.confirmRemove
            color: Qt.rgba(0, 0, 0, 0.2)
            MouseArea { anchors.fill: parent }
            Rectangle {
                anchors.centerIn: parent
                width: 320
                height: confirm.implicitHeight + 32
                radius: 12
                color: Design.controlBackground
                border.color: Design.separator
                ColumnLayout {
                    id: confirm
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 10
                    PlainText { text: tab.details.removeTitle || ""; font.weight: Font.DemiBold; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                    PlainText { text: tab.details.removeMessage || ""; wrapMode: Text.WordWrap; Layout.fillWidth: true; color: Design.secondary }
                    RowLayout {
                        Item { Layout.fillWidth: true }
                        PushButton { id: cancelRemove; objectName: "cancelRemoveButton"; text: qsTr("Cancel"); onClicked: tab.confirmRemove = false }
                        PushButton {
                            objectName: "confirmRemoveButton"
                            text: qsTr("Remove")
                            destructive: true
                            onClicked: { tab.confirmRemove = false; LivePages.remove(tab.details.id) }
                        }
                    }
                }
            }
        }
    }
}
