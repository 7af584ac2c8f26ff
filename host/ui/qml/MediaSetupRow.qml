import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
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
            color: row.granted ? "#248a3d" : "#c93400"
            font.pixelSize: 11
        }
        Switch {
            objectName: row.key + "Switch"
            visible: row.key !== "macSound"
            enabled: !row.busy
            checked: row.on
            scale: 0.8
            Accessible.name: row.title
            onToggled: {
                setup.act(row.key === "camera" ? (checked ? "cameraOn" : "cameraOff")
                                               : (checked ? "micOn" : "micOff"))
                // A refused switch goes back: it always shows the stored choice.
                checked = Qt.binding(() => row.on)
            }
        }
    }
    PlainText {
        Layout.fillWidth: true
        text: row.caption
        color: row.orange ? "#c93400" : "#6e6e73"
        font.pixelSize: 11
        wrapMode: Text.WordWrap
    }
    PlainText {
        Layout.fillWidth: true
        text: row.info
        color: "#6e6e73"
        font.pixelSize: 10
        wrapMode: Text.WordWrap
    }
    PlainText {
        visible: row.failure.length > 0
        Layout.fillWidth: true
        text: row.failure
        color: "#d70015"
        font.pixelSize: 11
        wrapMode: Text.WordWrap
    }
}
