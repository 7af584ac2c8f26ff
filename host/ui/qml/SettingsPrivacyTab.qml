import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Host
import Tavrel.Settings

// The Privacy tab: what the host may use on this computer, each row with its state and the
// button that fixes it, and this computer's identity with its reset. Rows come from
// `LivePages.privacy` and `LivePages.privacyRows`, read afresh each time the tab shows.
Item {
    id: tab
    implicitWidth: 620
    implicitHeight: 560
    readonly property var page: LivePages.privacy
    property bool confirmReset: false
    // Escape puts the confirmation away, as Cancel does; Return does not reset.
    Shortcut { sequence: "Escape"; enabled: tab.confirmReset; onActivated: tab.confirmReset = false }
    // The confirmation takes the keyboard at its safe button.
    onConfirmResetChanged: if (confirmReset) cancelReset.forceActiveFocus()

    onVisibleChanged: if (visible) LivePages.privacyShown()
    Component.onCompleted: if (visible) LivePages.privacyShown()

    function tintColor(name) {
        return name === "accent" ? SettingsPalette.accent : name === "blue" ? Design.blue : name === "teal" ? Design.teal
             : name === "red" ? Design.red : name === "orange" ? Design.orange : "#8e8e93"
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        clip: true
        ColumnLayout {
            id: column
            x: 24; y: 20
            width: parent.width - 48
            spacing: 8
            PlainText { text: qsTr("What Tavrel Can Use"); font.pixelSize: Design.type.footnote; font.weight: Font.DemiBold; color: Design.secondary }
            Group {
                // A model that keeps each row's delegate while the rows change.
                Repeater {
                    model: LivePages.privacyRows
                    delegate: PermissionRow { required row }
                }
            }
            PlainText {
                objectName: "privacyFailure"
                visible: (tab.page.failure || "").length > 0
                text: tab.page.failure || ""
                color: Design.red
                font.pixelSize: Design.type.footnote
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            PlainText { Layout.topMargin: 10; text: qsTr("Identity"); font.pixelSize: Design.type.footnote; font.weight: Font.DemiBold; color: Design.secondary }
            Group {
                RowLayout {
                    visible: (tab.page.endpointShort || "").length > 0
                    Layout.fillWidth: true
                    Layout.margins: 10
                    PlainText { text: qsTr("This Computer’s ID") }
                    Item { Layout.fillWidth: true }
                    TextEdit {
                        objectName: "endpointShort"
                        text: tab.page.endpointShort || ""
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.PlainText
                        font.family: "monospace"
                        color: Design.secondary
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 10
                    ColumnLayout {
                        spacing: 1
                        PlainText { text: qsTr("Reset Identity") }
                        PlainText { text: tab.page.resetCaption || ""; font.pixelSize: Design.type.footnote; color: Design.secondary }
                    }
                    Item { Layout.fillWidth: true }
                    InfoButton { objectName: "info-resetIdentity"; title: qsTr("Reset Identity"); text: tab.page.resetInfo || "" }
                    PushButton {
                        objectName: "resetIdentityButton"
                        text: qsTr("Reset Identity…")
                        destructive: true
                        onClicked: tab.confirmReset = true
                    }
                }
            }
        }
    }

    // The reset confirmation.
    Rectangle {
        objectName: "resetConfirmation"
        anchors.fill: parent
        visible: tab.confirmReset
        color: Qt.rgba(0, 0, 0, 0.25)
        MouseArea { anchors.fill: parent }
        Rectangle {
            anchors.centerIn: parent
            width: 340
            height: confirm.implicitHeight + 32
            radius: 12
            color: Design.controlBackground
            border.color: Design.separator
            ColumnLayout {
                id: confirm
                x: 16; y: 16
                width: parent.width - 32
                spacing: 10
                PlainText { text: tab.page.confirmTitle || ""; font.weight: Font.DemiBold; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                PlainText { text: tab.page.confirmMessage || ""; wrapMode: Text.WordWrap; Layout.fillWidth: true; color: Design.secondary }
                RowLayout {
                    Item { Layout.fillWidth: true }
                    PushButton { id: cancelReset; objectName: "cancelResetButton"; text: qsTr("Cancel"); onClicked: tab.confirmReset = false }
                    PushButton {
                        objectName: "confirmResetButton"
                        text: qsTr("Reset")
                        destructive: true
                        onClicked: { tab.confirmReset = false; LivePages.resetIdentity() }
                        Accessible.description: tab.page.confirmMessage || ""
                    }
                }
            }
        }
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

    component PermissionRow: Item {
        id: permission
        property var row
        readonly property bool granted: row.state === "granted"
        Layout.fillWidth: true
        implicitHeight: line.implicitHeight + 20
        Accessible.name: row.title + ", " + row.stateWord
        RowLayout {
            id: line
            x: 10; y: 10
            width: parent.width - 20
            spacing: 8
            SettingIcon {
                Layout.alignment: Qt.AlignTop
                symbol: permission.row.symbol
                tint: tab.tintColor(permission.row.tint)
            }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                PlainText { text: permission.row.title; Layout.fillWidth: true; wrapMode: Text.WordWrap }
                PlainText {
                    visible: permission.row.caption.length > 0
                    text: permission.row.caption
                    font.pixelSize: Design.type.footnote
                    color: permission.row.state === "refused" ? Design.orange : Design.secondary
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
            InfoButton {
                objectName: "info-" + permission.row.key
                title: permission.row.title
                text: permission.row.info
            }
            StatePill {
                visible: permission.granted || permission.row.state === "unknown"
                text: permission.granted ? qsTr("Granted") : qsTr("Not known yet")
                tint: permission.granted ? Design.green : Design.secondary
            }
            PushButton {
                objectName: "grant-" + permission.row.key
                visible: permission.row.state === "missing" && permission.row.canGrant
                enabled: !permission.row.busy
                text: qsTr("Grant")
                onClicked: LivePages.grant(permission.row.key)
            }
            PushButton {
                objectName: "settings-" + permission.row.key
                visible: (permission.row.state === "refused" || (permission.row.state === "missing" && !permission.row.canGrant))
                         && permission.row.canOpenSettings
                enabled: !permission.row.busy
                text: qsTr("Open Settings")
                onClicked: LivePages.openSettings(permission.row.key)
            }
        }
        Rectangle { anchors.bottom: parent.bottom; x: 40; width: parent.width - 40; height: 1; color: Design.withOpacity(Design.separator, 0.5) }
    }

    component StatePill: Rectangle {
        property alias text: pillText.text
        property color tint: Design.green
        implicitWidth: pillText.implicitWidth + 16
        implicitHeight: pillText.implicitHeight + 4
        radius: height / 2
        color: Design.withOpacity(tint, 0.15)
        PlainText { id: pillText; anchors.centerIn: parent; color: parent.tint; font.pixelSize: Design.type.caption; font.weight: Font.Medium }
    }
}
