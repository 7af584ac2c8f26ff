import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrel.Design

// The Privacy tab: what the host may use on this computer, each row with its state and the
// button that fixes it, and this computer's identity with its reset. Rows come from
// `livePages.privacy` and `livePages.privacyRows`, read afresh each time the tab shows.
Item {
    id: tab
    implicitWidth: 620
    implicitHeight: 560
    readonly property var page: livePages.privacy
    property bool confirmReset: false

    onVisibleChanged: if (visible) livePages.act("privacyShown")
    Component.onCompleted: if (visible) livePages.act("privacyShown")

    function tintColor(name) {
        return name === "accent" ? Design.accent : name === "blue" ? Design.blue : name === "teal" ? Design.teal
             : name === "red" ? Design.red : name === "orange" ? Design.orange : Design.secondary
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
                    model: livePages.privacyRows
                    delegate: PermissionRow { required row }
                }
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
                    InfoButton { title: qsTr("Reset Identity"); explanation: tab.page.resetInfo || "" }
                    Button {
                        objectName: "resetIdentityButton"
                        text: qsTr("Reset Identity…")
                        palette.buttonText: Design.red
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
                    Button { objectName: "cancelResetButton"; text: qsTr("Cancel"); onClicked: tab.confirmReset = false }
                    Button {
                        objectName: "confirmResetButton"
                        text: qsTr("Reset")
                        palette.buttonText: Design.red
                        onClicked: { tab.confirmReset = false; livePages.act("resetIdentity") }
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

    // An (i) that shows its explanation below the row while on.
    component InfoButton: LinkButton {
        id: info
        property string title
        property string explanation: ""
        property bool isShown: false
        text: "ⓘ"
        Accessible.name: qsTr("About ") + title
        ToolTip.visible: isShown
        ToolTip.text: explanation.length > 0 ? explanation : text
        onClicked: isShown = !isShown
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
            Rectangle {
                width: 22; height: 22; radius: 6
                color: tab.tintColor(permission.row.tint)
                Accessible.ignored: true
            }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                PlainText { text: permission.row.title }
                PlainText {
                    visible: permission.row.caption.length > 0
                    text: permission.row.caption
                    font.pixelSize: Design.type.footnote
                    color: permission.row.state === "refused" ? Design.orange : Design.secondary
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
            LinkButton {
                objectName: "info-" + permission.row.key
                property bool isShown: false
                text: "ⓘ"
                Accessible.name: qsTr("About ") + permission.row.title
                ToolTip.visible: isShown
                ToolTip.text: permission.row.info
                ToolTip.delay: 0
                onClicked: isShown = !isShown
            }
            StatusPill {
                visible: permission.granted || permission.row.state === "unknown"
                text: permission.granted ? qsTr("Granted") : qsTr("Not known yet")
                tint: permission.granted ? Design.green : Design.secondary
            }
            Button {
                objectName: "grant-" + permission.row.key
                visible: permission.row.state === "missing" && permission.row.canGrant
                enabled: !permission.row.busy
                text: qsTr("Grant")
                onClicked: livePages.act("grant", permission.row.key)
            }
            Button {
                objectName: "settings-" + permission.row.key
                visible: (permission.row.state === "refused" || (permission.row.state === "missing" && !permission.row.canGrant))
                         && permission.row.canOpenSettings
                enabled: !permission.row.busy
                text: qsTr("Open Settings")
                onClicked: livePages.act("openSettings", permission.row.key)
            }
        }
        Rectangle { anchors.bottom: parent.bottom; x: 40; width: parent.width - 40; height: 1; color: Design.withOpacity(Design.separator, 0.5) }
    }

    component StatusPill: Rectangle {
        property alias text: pillText.text
        property color tint: Design.green
        implicitWidth: pillText.implicitWidth + 16
        implicitHeight: pillText.implicitHeight + 4
        radius: height / 2
        color: Design.withOpacity(tint, 0.15)
        PlainText { id: pillText; anchors.centerIn: parent; color: parent.tint; font.pixelSize: Design.type.caption; font.weight: Font.Medium }
    }
}
