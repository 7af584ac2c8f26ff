import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
Window {
    title: "Tavrel Settings"
    property string tab: "general"
    width: 480
    height: column.implicitHeight + 40
    color: "#f5f5f7"
    ColumnLayout {
        id: column
        x: 20; y: 20; width: 440
        spacing: 10
        PlainText { text: "General"; font.pixelSize: 18; font.bold: true }
        PanelSwitch { title: "Keep Active"; isOn: shell.panel.keepActive; onToggled: (on) => shell.act("keepActive", on) }
        PanelSwitch { title: "Open at Login"; isOn: shell.panel.openAtLogin; onToggled: (on) => shell.act("openAtLogin", on) }
        PlainText {
            text: shell.status.logsInAutomatically ? "This computer logs you in automatically."
                                                  : "This computer asks for your password at login."
            color: "#6e6e73"; font.pixelSize: 11
        }
        PlainText { text: shell.status.title + (shell.status.detail.length > 0 ? " \u2014 " + shell.status.detail : "");
                    color: "#6e6e73"; wrapMode: Text.WordWrap; Layout.fillWidth: true }
    }
}
