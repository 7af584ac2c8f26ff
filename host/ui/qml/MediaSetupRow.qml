import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrel.Host
import Tavrel.Design
// One of the Computer Sound, Camera and Microphone set-up rows: a title, the status caption (orange
// when something is missing), the row's explanation, a switch (the sound row has a state
// instead, since a device turns Computer Sound on) and the last failure in red.
ColumnLayout {
    property var row
    Layout.fillWidth: true
    spacing: 3
    RowLayout {
        Layout.fillWidth: true
        PlainText { text: row.title; font.bold: true }
        Item { Layout.fillWidth: true }
        PlainText {
            visible: row.key === "macSound"
            text: row.granted ? "Allowed" : "Not available"
            color: row.granted ? Design.green : Design.orange
            font.pixelSize: 11
        }
        ToggleSwitch {
            objectName: row.key + "Switch"
            visible: row.key !== "macSound"
            enabled: !row.busy
            checked: row.on
            Accessible.name: row.title
            onToggled: {
                if (row.key === "camera") Setup.setCameraAllowed(checked)
                else Setup.setMicAllowed(checked)
                // A refused switch goes back: it always shows the stored choice.
                checked = Qt.binding(() => row.on)
            }
        }
    }
    PlainText {
        Layout.fillWidth: true
        text: row.caption
        color: row.orange ? Design.orange : Design.secondary
        font.pixelSize: 11
        wrapMode: Text.WordWrap
    }
    PlainText {
        Layout.fillWidth: true
        text: row.info
        color: Design.secondary
        font.pixelSize: 10
        wrapMode: Text.WordWrap
    }
    PlainText {
        visible: row.failure.length > 0
        Layout.fillWidth: true
        text: row.failure
        color: Design.red
        font.pixelSize: 11
        wrapMode: Text.WordWrap
    }
}
