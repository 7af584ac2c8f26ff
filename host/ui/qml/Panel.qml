import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Tavrel.Design
import Tavrel.Host
// The tray item's panel. A frameless window the window manager leaves alone (so it is no task
// in the taskbar and sits where it is put), closed by Escape, by losing the focus, and by each
// action that opens something else.
Window {
    id: panelWindow
    title: "Tavrel"
    width: 340
    height: column.implicitHeight + 32
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.X11BypassWindowManagerHint
    color: Design.windowBackground
    onActiveChanged: if (!active && visible && App.panel.closesOnDeactivate) App.closePanel()
    readonly property var p: App.panel

    Shortcut { sequence: "Escape"; onActivated: App.closePanel() }
    // A hairline frame: the panel has no window decoration of its own.
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: Design.separator
        z: 1
    }
    // The lists are models (App.panel*) that keep each row's delegate while they change, in
    // positioners rather than layouts: a positioner lets go of a removed row at once, where a
    // layout may still lay it out until its next polish.
    ColumnLayout {
        id: column
        x: 16; y: 16
        width: panelWindow.width - 32
        spacing: 12
        // Status block
        ColumnLayout {
            spacing: 8
            Layout.fillWidth: true
            RowLayout {
                spacing: 10
                Layout.fillWidth: true
                Image {
                    source: "qrc:/tavrel/quolm.tavrel.Host.svg"
                    sourceSize: Qt.size(32, 32)
                    Layout.preferredWidth: 32
                    Layout.preferredHeight: 32
                    Accessible.ignored: true
                }
                ColumnLayout {
                    spacing: 1
                    Layout.fillWidth: true
                    PlainText { text: "Tavrel"; font.bold: true }
                    RowLayout {
                        spacing: 5
                        Layout.fillWidth: true
                        Rectangle {
                            width: 7; height: 7; radius: 3.5
                            color: p.dot === "accent" ? Design.accent : p.dot === "orange" ? Design.orange
                                 : p.dot === "green" ? Design.green : Design.secondary
                        }
                        PlainText {
                            objectName: "statusTitle"
                            text: p.statusTitle
                            color: Design.secondary
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                    }
                }
                LinkButton { objectName: "settingsLink"; text: "Settings"; help: "Open Settings"; onClicked: App.openSettings() }
            }
            TextRows {
                model: App.panelProblems
                prefix: "\u26a0 "
                color: Design.orange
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
                PlainText { text: "Connected"; color: Design.secondary; font.pixelSize: 12 }
                Item { Layout.fillWidth: true }
                LinkButton { objectName: "disconnectAll"; visible: p.showsDisconnectAll; text: "Disconnect All"; onClicked: App.disconnectAll() }
            }
            Column {
                id: cardColumn
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    id: deviceCards
                    model: App.panelDevices
                    DeviceCard { required property var row; device: row; width: cardColumn.width }
                }
            }
        }
        PushButton {
            objectName: "primaryButton"
            text: p.primaryTitle
            Layout.fillWidth: true
            highlighted: true
            onClicked: App.addDevice()
        }
        Rectangle { height: 1; color: Design.separator; Layout.fillWidth: true }
        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            PanelSwitch { objectName: "keepActive"; title: "Keep Active"; isOn: p.keepActive; onToggled: (on) => App.setKeepActive(on) }
            PanelSwitch { objectName: "openAtLogin"; title: "Open at Login"; isOn: p.openAtLogin; onToggled: (on) => App.setOpenAtLogin(on) }
            TextRows { objectName: "notes"; model: App.panelNotes }
            TextRows { model: App.panelUpdateNotes }
            PlainText {
                visible: p.loginNote.length > 0
                text: p.loginNote
                font.pixelSize: 11; color: Design.secondary; wrapMode: Text.WordWrap; Layout.fillWidth: true
            }
        }
        Rectangle { height: 1; color: Design.separator; Layout.fillWidth: true }
        // Feedback: one report at a time, retitled while it is being prepared; when no mail
        // program took it, where its logs are and a way to them.
        LinkButton {
            objectName: "reportProblem"
            text: p.reportTitle
            help: "Report a Problem"
            enabled: p.reportEnabled
            onClicked: App.reportProblem()
        }
        ColumnLayout {
            visible: p.reportNotice.length > 0
            Layout.fillWidth: true
            spacing: 4
            TextEdit {
                objectName: "reportNotice"
                text: p.reportNotice
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: Design.orange
                font.pixelSize: 11
                Layout.fillWidth: true
            }
            LinkButton { objectName: "showReport"; text: "Show in Folder"; onClicked: App.showReportInFolder() }
        }
        RowLayout {
            spacing: 6
            Layout.fillWidth: true
            LinkButton { objectName: "helpLink"; text: "Help"; onClicked: App.openHelp() }
            PlainText { text: "\u00b7"; color: Design.secondary }
            LinkButton { objectName: "aboutLink"; text: "About"; onClicked: App.openAbout() }
            PlainText { text: "\u00b7"; color: Design.secondary }
            LinkButton { objectName: "updatesLink"; text: "Updates"; help: "Check for Updates"; enabled: p.updatesEnabled; onClicked: App.checkForUpdates() }
            Item { Layout.fillWidth: true }
            LinkButton { objectName: "quitLink"; text: "Quit"; onClicked: App.quit() }
        }
    }

    // Lines of small text, one per row of `model`, as wide as the panel's column.
    component TextRows: Column {
        id: rows
        property alias model: repeater.model
        property string prefix
        property color color: Design.secondary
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
