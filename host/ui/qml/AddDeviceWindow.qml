import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Tavrel.Design
import Tavrel.Host

// Add a Device: one of five panes chosen by the session's state (setup, starting, code,
// ready, paired), with the nearby-pairing confirmation over any of them. Everything it shows
// comes from `Setup.addDevice`; every button calls one method of `Setup`.
Window {
    id: window
    readonly property var m: Setup.addDevice
    readonly property string pane: m.pane || "ready"
    // The paired pane offers Open at Login only when it was off as the pane appeared, and keeps
    // the checkbox once ticked so it can be unticked.
    property bool offersOpenAtLogin: false
    title: m.title || "Add a Device"
    width: 560
    minimumWidth: 560
    maximumWidth: 560
    height: Math.max(500, content.implicitHeight)
    color: Design.windowBackground
    flags: Qt.Window | (m.floating ? Qt.WindowStaysOnTopHint : 0)

    onVisibleChanged: visible ? Setup.shown() : Setup.hidden()
    onPaneChanged: if (pane === "paired") offersOpenAtLogin = !App.panel.openAtLogin

    Shortcut {
        sequence: "Escape"
        onActivated: {
            if (window.m.showsAlert) Setup.declineNearby()
            else if (window.pane === "code") Setup.stopPairing()
        }
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: !window.m.showsAlert
        onActivated: {
            if (window.pane === "ready") Setup.showCode()
            else if (window.pane === "paired") window.close()
        }
    }

    component Hero: ColumnLayout {
        property string glyph
        property color glyphColor: Design.secondary
        property string heading
        property string detail
        spacing: 12
        // Fills the pane's width (through the title), so that the pane centres its content.
        Layout.fillWidth: true
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 52; height: 52; radius: 26
            color: Design.withOpacity(glyphColor, 0.15)
            Text {
                visible: glyph !== "lock"
                anchors.centerIn: parent
                text: glyph === "check" ? "\u2713" : "\u25A3"
                color: glyphColor
                font.pixelSize: 28
            }
            // A padlock: the shackle over the body.
            Rectangle {
                visible: glyph === "lock"
                x: 18; y: 11; width: 16; height: 20; radius: 8
                color: "transparent"
                border.width: 3
                border.color: glyphColor
            }
            Rectangle {
                visible: glyph === "lock"
                x: 14; y: 21; width: 24; height: 19; radius: 4
                color: glyphColor
            }
        }
        Text {
            objectName: "heroTitle"
            Layout.fillWidth: true
            text: heading
            textFormat: Text.PlainText
            color: Design.primary
            font.pixelSize: Design.type.title2
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 420
            Layout.preferredWidth: 420
            text: detail
            textFormat: Text.PlainText
            color: Design.secondary
            font.pixelSize: Design.type.body
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
    }

    component PermissionRow: RowLayout {
        property var row
        spacing: 12
        Layout.fillWidth: true
        Rectangle {
            Layout.alignment: Qt.AlignTop
            width: 26; height: 26; radius: 13
            color: row.granted ? Design.green : row.state === "refused" ? Design.orange : "transparent"
            border.width: row.granted || row.state === "refused" ? 0 : 1.5
            border.color: Design.secondary
            Text {
                anchors.centerIn: parent
                text: row.granted ? "\u2713" : row.state === "refused" ? "!" : row.step > 0 ? row.step : ""
                color: row.granted || row.state === "refused" ? Design.white : Design.secondary
                font.pixelSize: Design.type.body
                font.weight: Font.DemiBold
            }
        }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Text {
                text: row.title
                textFormat: Text.PlainText
                color: Design.primary
                font.pixelSize: Design.type.body
                font.weight: Font.Medium
                Accessible.name: row.title + ", " + row.state
            }
            Text {
                Layout.fillWidth: true
                text: row.detail
                textFormat: Text.PlainText
                color: Design.secondary
                font.pixelSize: Design.type.caption
                wrapMode: Text.WordWrap
            }
        }
    }

    ColumnLayout {
        id: content
        width: parent.width
        height: Math.max(implicitHeight, window.height)
        spacing: 0

        // --- setup ---------------------------------------------------------------------
        ColumnLayout {
            objectName: "setupPane"
            visible: window.pane === "setup"
            Layout.fillWidth: true
            Layout.margins: 24
            spacing: 24
            Hero {
                glyph: "lock"
                heading: "Two Permissions First"
                detail: window.m.setupDetail || ""
            }
            Card {
                Layout.fillWidth: true
                padding: 12
                ColumnLayout {
                    width: parent.width
                    spacing: 16
                    // A model that keeps each row's delegate while the rows change: the window
                    // takes its height from this layout, which may be reading them.
                    Repeater {
                        model: Setup.addDeviceRows
                        delegate: ColumnLayout {
                            id: entry
                            required property var row
                            required property int index
                            Layout.fillWidth: true
                            spacing: 16
                            Rectangle {
                                visible: index > 0
                                Layout.fillWidth: true
                                height: 1
                                color: Design.separator
                            }
                            PermissionRow { row: entry.row }
                        }
                    }
                }
            }
            Text {
                objectName: "checking"
                visible: window.m.checking === true
                Layout.alignment: Qt.AlignHCenter
                text: "Checking this computer\u2026"
                color: Design.secondary
                font.pixelSize: Design.type.caption
            }
            GlassButton {
                Layout.alignment: Qt.AlignHCenter
                objectName: "checkAgainButton"
                text: "Check Again"
                enabled: window.m.checking !== true
                onClicked: Setup.recheck()
            }
        }

        // --- starting ------------------------------------------------------------------
        Item {
            objectName: "startingPane"
            visible: window.pane === "starting"
            Layout.fillWidth: true
            Layout.fillHeight: true
            implicitHeight: 500
            Column {
                anchors.centerIn: parent
                spacing: 12
                BusyIndicator {
                    anchors.horizontalCenter: parent.horizontalCenter
                    running: parent.visible
                    implicitWidth: 24; implicitHeight: 24
                    Accessible.name: "Starting"
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Starting\u2026"
                    color: Design.secondary
                    font.pixelSize: Design.type.body
                }
            }
        }

        // --- ready ---------------------------------------------------------------------
        ColumnLayout {
            objectName: "readyPane"
            visible: window.pane === "ready"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 24
            spacing: 24
            RowLayout {
                visible: window.m.statusFailed === true
                Layout.fillWidth: true
                spacing: 8
                Symbol { name: "exclamationmark.triangle.fill"; color: Design.red; size: Design.type.title3; Layout.alignment: Qt.AlignTop }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Text { text: window.m.statusTitle || ""; textFormat: Text.PlainText; color: Design.primary; font.pixelSize: Design.type.body; font.weight: Font.DemiBold }
                    Text { visible: text.length > 0; text: window.m.statusSubtitle || ""; textFormat: Text.PlainText; color: Design.secondary; font.pixelSize: Design.type.caption; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                }
            }
            Item { Layout.fillHeight: true }
            Hero {
                glyph: "qr"
                heading: "Add a Device"
                detail: "Pair an iPhone, iPad, Mac or Apple Vision Pro with this computer. You do this once for each device."
            }
            GlassButton {
                Layout.alignment: Qt.AlignHCenter
                objectName: "showCodeButton"
                prominent: true
                text: "Show Pairing Code"
                onClicked: Setup.showCode()
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "How Tavrel Connects"
                color: Design.accent
                font.pixelSize: Design.type.body
                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: App.openHelp() }
            }
            Item { Layout.fillHeight: true }
        }

        // --- code ----------------------------------------------------------------------
        ColumnLayout {
            objectName: "codePane"
            visible: window.pane === "code"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 24
            spacing: 24
            RowLayout {
                objectName: "waitingBanner"
                visible: (window.m.banner || "").length > 0
                Layout.fillWidth: true
                spacing: 6
                Symbol { name: "clock"; color: Design.secondary; size: Design.type.body }
                Text { text: window.m.banner || ""; textFormat: Text.PlainText; color: Design.secondary; font.pixelSize: Design.type.body; Layout.fillWidth: true; wrapMode: Text.WordWrap }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 24
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    width: 196; height: 196
                    radius: 10
                    color: "white"
                    border.width: 1
                    border.color: Design.separator
                    Image {
                        objectName: "pairingQR"
                        visible: window.m.hasCode === true
                        anchors.fill: parent
                        anchors.margins: 10
                        source: window.m.qrSource || ""
                        fillMode: Image.PreserveAspectFit
                        smooth: false
                        cache: false
                        Accessible.name: "Pairing code"
                    }
                    BusyIndicator {
                        visible: window.m.hasCode !== true
                        running: visible
                        anchors.centerIn: parent
                        implicitWidth: 24; implicitHeight: 24
                        Accessible.name: "Preparing the pairing code"
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 16
                    ColumnLayout {
                        spacing: 4
                        Layout.fillWidth: true
                        Text { text: "On This Wi\u2011Fi"; color: Design.primary; font.pixelSize: Design.type.headline; font.weight: Font.DemiBold }
                        Text { text: window.m.nearbyText || ""; textFormat: Text.PlainText; color: Design.secondary; font.pixelSize: Design.type.caption; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                    }
                    ColumnLayout {
                        spacing: 4
                        Layout.fillWidth: true
                        Text { text: "With a Pairing Code"; color: Design.primary; font.pixelSize: Design.type.headline; font.weight: Font.DemiBold }
                        Text { objectName: "codeText"; text: window.m.codeText || ""; textFormat: Text.PlainText; color: Design.secondary; font.pixelSize: Design.type.caption; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                    }
                    GlassButton {
                        objectName: "copyButton"
                        text: window.m.copied ? "Copied" : "Copy Pairing Code"
                        enabled: !window.m.copied && window.m.hasCode === true
                        onClicked: Setup.copyCode()
                    }
                }
            }
            Item { Layout.fillHeight: true }
            Rectangle { Layout.fillWidth: true; height: 1; color: Design.separator }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Text {
                    objectName: "countdown"
                    text: "\u25C9 " + (window.m.countdown || "")
                    color: Design.accent
                    font.pixelSize: Design.type.body
                }
                Item { Layout.fillWidth: true }
                GlassButton {
                    objectName: "stopButton"
                    text: "Stop"
                    onClicked: Setup.stopPairing()
                    Accessible.description: "Stop showing the code. This computer stops appearing to nearby devices too."
                }
            }
            TextEdit {
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WordWrap
                textFormat: TextEdit.PlainText
                text: "No Tavrel on your iPhone or iPad yet? Get it at https://tavrel.app/get."
                color: Design.secondary
                font.pixelSize: Design.type.caption
            }
        }

        // --- paired --------------------------------------------------------------------
        ColumnLayout {
            objectName: "pairedPane"
            visible: window.pane === "paired"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 24
            spacing: 24
            Item { Layout.fillHeight: true }
            Hero {
                glyph: "check"
                glyphColor: Design.green
                heading: window.m.pairedName || ""
                detail: "Added \u2014 it\u2019s connecting now. You won\u2019t need to pair it again."
            }
            ColumnLayout {
                visible: window.offersOpenAtLogin
                Layout.alignment: Qt.AlignHCenter
                spacing: 4
                FieldCheckBox {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Open Tavrel at Login"
                    Accessible.name: text
                    checked: App.panel.openAtLogin === true
                    onToggled: App.setOpenAtLogin(checked)
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "So devices can reach this computer after it restarts and you log in."
                    color: Design.secondary
                    font.pixelSize: Design.type.caption
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    visible: text.length > 0
                    text: App.panel.loginNote || ""
                    textFormat: Text.PlainText
                    color: Design.red
                    font.pixelSize: Design.type.caption
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 12
                GlassButton { objectName: "addAnotherButton"; text: "Add Another Device"; onClicked: Setup.addAnother() }
                GlassButton { objectName: "doneButton"; text: "Done"; prominent: true; onClicked: window.close() }
            }
            Item { Layout.fillHeight: true }
        }
    }

    // --- the nearby-pairing confirmation, over any pane ---------------------------------
    Rectangle {
        objectName: "confirmation"
        anchors.fill: parent
        visible: window.m.showsAlert === true
        color: Design.withOpacity(Design.primary, 0.25)
        MouseArea { anchors.fill: parent }
        Rectangle {
            anchors.centerIn: parent
            width: 320
            height: alert.implicitHeight + 40
            radius: Design.radius.card
            color: Design.controlBackground
            border.color: Design.separator
            ColumnLayout {
                id: alert
                x: 20; y: 20
                width: parent.width - 40
                spacing: 12
                Text {
                    Layout.fillWidth: true
                    text: window.m.alertTitle || ""
                    textFormat: Text.PlainText
                    color: Design.primary
                    font.pixelSize: Design.type.title3
                    font.weight: Font.DemiBold
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
                Text {
                    Layout.fillWidth: true
                    text: window.m.alertMessage || ""
                    textFormat: Text.PlainText
                    color: Design.primary
                    font.pixelSize: Design.type.body
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 12
                    GlassButton { objectName: "declineButton"; text: "Decline"; onClicked: Setup.declineNearby() }
                    GlassButton { objectName: "acceptButton"; text: "Accept"; prominent: true; onClicked: Setup.acceptNearby() }
                }
            }
        }
    }
}
