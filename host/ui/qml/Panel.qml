import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
Window {
    id: panelWindow
    title: "Tavrel"
    width: 320
    height: column.implicitHeight + 32
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "#f5f5f7"
    onActiveChanged: if (!active && visible && shell.panel.closesOnDeactivate) shell.act("closePanel")
    readonly property var p: shell.panel
    // The lists are models (shell.panel*) that keep each row's delegate while they change, in
    // positioners rather than layouts: a positioner lets go of a removed row at once, where a
    // layout may still lay it out until its next polish.
    ColumnLayout {
        id: column
        x: 16; y: 16
        width: 288
        spacing: 12
        // Status block
        ColumnLayout {
            spacing: 8
            Layout.fillWidth: true
            RowLayout {
                spacing: 10
                Layout.fillWidth: true
                Rectangle {
                    width: 32; height: 32; radius: 8; color: "#534ab7"
                    PlainText { anchors.centerIn: parent; text: "T"; color: "white"; font.bold: true }
                }
                ColumnLayout {
                    spacing: 1
                    PlainText { text: "Tavrel"; font.bold: true }
                    RowLayout {
                        spacing: 5
                        Rectangle {
                            width: 7; height: 7; radius: 3.5
                            color: p.dot === "accent" ? "#534ab7" : p.dot === "orange" ? "orange"
                                 : p.dot === "green" ? "#34c759" : "#8e8e93"
                        }
                        PlainText { text: p.statusTitle; color: "#6e6e73"; font.pixelSize: 12 }
                    }
                }
                Item { Layout.fillWidth: true }
                LinkButton { text: "Settings"; onClicked: shell.act("settings") }
            }
            TextRows {
                model: shell.panelProblems
                prefix: "\u26a0 "
                color: "#c45500"
                spacing: 8
            }
        }
        // Connected devices
        ColumnLayout {
            visible: deviceCards.count > 0
            spacing: 6
            Layout.fillWidth: true
            RowLayout {
                Layout.fillWidth: true
                PlainText { text: "Connected"; color: "#6e6e73"; font.pixelSize: 12 }
                Item { Layout.fillWidth: true }
                LinkButton { visible: p.showsDisconnectAll; text: "Disconnect All"; onClicked: shell.act("disconnectAll") }
            }
            Column {
                id: cardColumn
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    id: deviceCards
                    model: shell.panelDevices
                    DeviceCard { required property var row; device: row; width: cardColumn.width }
                }
            }
        }
        Button {
            text: p.primaryTitle
            Layout.fillWidth: true
            highlighted: true
            onClicked: shell.act("primary")
        }
        Rectangle { height: 1; color: "#d2d2d7"; Layout.fillWidth: true }
        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            PanelSwitch { title: "Keep Active"; isOn: p.keepActive; onToggled: (on) => shell.act("keepActive", on) }
            PanelSwitch { title: "Open at Login"; isOn: p.openAtLogin; onToggled: (on) => shell.act("openAtLogin", on) }
            TextRows { model: shell.panelNotes }
            TextRows { model: shell.panelUpdateNotes }
            PlainText {
                visible: p.loginNote.length > 0
                text: p.loginNote
                font.pixelSize: 11; color: "#6e6e73"; wrapMode: Text.WordWrap; Layout.fillWidth: true
            }
        }
        Rectangle { height: 1; color: "#d2d2d7"; Layout.fillWidth: true }
        // Feedback: one report at a time, retitled while it is being prepared.
        LinkButton {
            objectName: "reportProblem"
            text: p.reportTitle
            help: "Report a Problem"
            enabled: p.reportEnabled
            onClicked: shell.act("reportProblem")
        }
        RowLayout {
            spacing: 6
            Layout.fillWidth: true
            LinkButton { text: "Help"; onClicked: shell.act("help") }
            PlainText { text: "\u00b7"; color: "#aeaeb2" }
            LinkButton { text: "About"; onClicked: shell.act("about") }
            PlainText { text: "\u00b7"; color: "#aeaeb2" }
            LinkButton { text: "Updates"; help: "Check for Updates"; enabled: p.updatesEnabled; onClicked: shell.act("updates") }
            Item { Layout.fillWidth: true }
            LinkButton { text: "Quit"; onClicked: shell.act("quit") }
        }
    }

    // Lines of small text, one per row of `model`, as wide as the panel's column.
    component TextRows: Column {
        id: rows
        property alias model: repeater.model
        property string prefix
        property color color: "#6e6e73"
        visible: repeater.count > 0
        Layout.fillWidth: true
        spacing: 6
        Repeater {
            id: repeater
            PlainText {
                required property string row
                width: rows.width
                text: rows.prefix + row
                color: rows.color
                font.pixelSize: 11
                wrapMode: Text.WordWrap
            }
        }
    }
}
