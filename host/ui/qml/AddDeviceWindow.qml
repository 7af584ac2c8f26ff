import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
Window {
    title: "Add a Device"
    width: 420
    height: column.implicitHeight + 40
    color: "#f5f5f7"
    readonly property var s: shell.status
    ColumnLayout {
        id: column
        x: 20; y: 20; width: 380
        spacing: 10
        PlainText { text: s.title; font.pixelSize: 18; font.bold: true; Layout.fillWidth: true; wrapMode: Text.WordWrap }
        PlainText { text: s.subtitle; color: "#6e6e73"; Layout.fillWidth: true; wrapMode: Text.WordWrap }
        PlainText {
            visible: s.pairing
            text: "Pairing is open: on the phone, choose Add a Computer and scan or enter this computer's code."
            Layout.fillWidth: true; wrapMode: Text.WordWrap
        }
        TextEdit {
            visible: s.pairing && s.pairingPayload.length > 0
            text: s.pairingPayload
            textFormat: TextEdit.PlainText
            readOnly: true; selectByMouse: true; wrapMode: TextEdit.WrapAnywhere
            font.family: "monospace"; font.pixelSize: 11
            Layout.fillWidth: true
        }
        Button {
            visible: s.isRunning && !s.pairing
            text: "Open Pairing"
            onClicked: shell.act("armPairing")
        }
        PanelSwitch { title: "Open at Login"; isOn: shell.panel.openAtLogin; onToggled: (on) => shell.act("openAtLogin", on) }
    }
}
