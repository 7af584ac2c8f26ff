import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Host
import Tavrel.Settings

// The Diagnostics tab: contacting the makers, the status's last detail, the live video figures
// while a device is sent video, how Remote connections reach this computer, and the developer
// aids. Everything comes from `LivePages.diagnostics`, its lists from `LivePages.tiles` and
// `LivePages.remoteRows`, updated as the session's figures change.
Item {
    id: tab
    implicitWidth: 620
    implicitHeight: 560
    readonly property var page: LivePages.diagnostics

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        clip: true
        ColumnLayout {
            id: column
            x: 24; y: 20
            width: parent.width - 48
            spacing: 8

            Header { text: qsTr("Contact Developer") }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                ContactSupportButton {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.alignment: Qt.AlignTop
                    appLabel: tab.page.appLabel || ""
                    deviceLabel: tab.page.deviceLabel || ""
                    title: qsTr("Report a Problem…")
                    kind: "issue"
                    footnote: qsTr("Attaches recent logs — nothing about your screen.")
                    ownAttachments: "retainedLogs"
                }
                ContactSupportButton {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.alignment: Qt.AlignTop
                    appLabel: tab.page.appLabel || ""
                    deviceLabel: tab.page.deviceLabel || ""
                    title: qsTr("Suggest a Feature…")
                    kind: "suggestion"
                    footnote: qsTr("Just your message, no logs.")
                }
            }

            Header { text: qsTr("Last Detail"); visible: (tab.page.lastDetail || "").length > 0 }
            Group {
                visible: (tab.page.lastDetail || "").length > 0
                TextEdit {
                    objectName: "lastDetail"
                    Layout.fillWidth: true
                    Layout.margins: 10
                    text: tab.page.lastDetail || ""
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    color: Design.secondary
                }
            }

            Header { text: qsTr("Performance") }
            PlainText {
                visible: tab.page.streaming !== true
                text: tab.page.nothingSent || ""
                color: Design.secondary
            }
            // Positioners, not layouts, hold the rows that come and go: a layout may still lay
            // out a deleted row until its next polish (the tab's size can change in between).
            Grid {
                id: tiles
                objectName: "metricTiles"
                visible: tab.page.streaming === true
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                columns: 3
                columnSpacing: 8
                rowSpacing: 8
                Repeater {
                    model: LivePages.tiles
                    delegate: Rectangle {
                        required property var row
                        width: (tiles.width - 2 * tiles.columnSpacing) / tiles.columns
                        implicitHeight: tileColumn.implicitHeight + 16
                        radius: 8
                        color: Design.withOpacity(Design.primary, 0.05)
                        Accessible.name: row.title + ", " + row.value
                        ColumnLayout {
                            id: tileColumn
                            x: 8; y: 8
                            width: parent.width - 16
                            spacing: 2
                            PlainText { text: row.title; font.pixelSize: Design.type.caption; color: Design.secondary; elide: Text.ElideRight; Layout.fillWidth: true }
                            PlainText { text: row.value; font.pixelSize: Design.type.title3; font.weight: Font.Medium }
                        }
                    }
                }
            }

            RowLayout {
                visible: tab.page.showsRemotePath === true
                Layout.fillWidth: true
                Header { text: qsTr("Remote Path") }
                Item { Layout.fillWidth: true }
                InfoButton {
                    objectName: "info-remotePath"
                    title: qsTr("Remote Path")
                    text: qsTr("Whether Remote connections go straight between your device and this computer, or through Tavrel’s server. Counted since Tavrel started, and started again when the network changes. A direct connection on the same network, or over IPv6, proves little — to test it properly, connect from cellular.")
                }
            }
            Group {
                visible: tab.page.showsRemotePath === true
                Column {
                    id: remoteRows
                    Layout.fillWidth: true
                    topPadding: 8
                    bottomPadding: 8
                    spacing: 16
                    Repeater {
                        model: LivePages.remoteRows
                        delegate: RowLayout {
                            required property var row
                            x: 8
                            width: remoteRows.width - 16
                            PlainText { text: row.label; font.family: "monospace" }
                            Item { Layout.fillWidth: true }
                            PlainText { text: row.value; color: Design.secondary }
                        }
                    }
                }
            }

            Header { text: qsTr("Developer") }
            Group {
                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 10
                    spacing: 8
                    SettingIcon { symbol: "rectangle.on.rectangle"; tint: Design.blue }
                    PlainText { text: qsTr("Outline What Each Device Sees"); Layout.fillWidth: true }
                    InfoButton {
                        objectName: "info-overlay"
                        title: qsTr("Outline What Each Device Sees")
                        text: qsTr("Draws coloured frames on this computer’s screen around the part each device is looking at — blue for what is sent to it, yellow for what it shows. Only this computer shows the frames; your devices don’t see them. Useful when something looks wrong.")
                    }
                    ToggleSwitch {
                        objectName: "overlaySwitch"
                        checked: tab.page.overlay === true
                        Accessible.name: qsTr("Outline What Each Device Sees")
                        onToggled: LivePages.setOverlay(checked)
                    }
                }
                RowLayout {
                    visible: (tab.page.ticket || "").length > 0
                    Layout.fillWidth: true
                    Layout.margins: 10
                    PlainText { text: qsTr("Remote Address") }
                    TextEdit {
                        Layout.fillWidth: true
                        text: tab.page.ticket || ""
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.WrapAnywhere
                        font.family: "monospace"
                        font.pixelSize: Design.type.caption2
                        color: Design.secondary
                        clip: true
                        Layout.maximumHeight: font.pixelSize * 4
                    }
                }
                DiagnosticsLogControls {
                    Layout.fillWidth: true
                    Layout.margins: 10
                    appLabel: tab.page.appLabel || ""
                    deviceLabel: tab.page.deviceLabel || ""
                    style: "compact"
                }
            }
        }
    }

    component Header: PlainText {
        font.pixelSize: Design.type.footnote
        font.weight: Font.DemiBold
        color: Design.secondary
        Layout.topMargin: 6
    }

    component Group: Rectangle {
        default property alias rows: inner.data
        Layout.fillWidth: true
        implicitHeight: inner.implicitHeight
        radius: 10
        color: Design.controlBackground
        border.color: Design.withOpacity(Design.separator, 0.6)
        ColumnLayout { id: inner; width: parent.width; spacing: 0 }
    }
}
