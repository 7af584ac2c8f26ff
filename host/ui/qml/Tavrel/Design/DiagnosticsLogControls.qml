import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrel.DesignModels

// This run's diagnostic log: its size, a control that shares the exported file and a
// destructive Clear Log. Each time it comes on screen it exports the log in the background, so
// the file is ready to share. Two layouts: "rows" (separate rows) and "compact" (one labelled
// row with both controls, the footnote as its tool tip).
ColumnLayout {
    id: controls
    property string appLabel
    property string deviceLabel
    property string style: "rows"
    readonly property DiagnosticsLogModel model: DiagnosticsLogModel {
        appLabel: controls.appLabel
        deviceLabel: controls.deviceLabel
    }
    readonly property string footnote: qsTr("Includes this run\u2019s logs since launch or the last Clear \u2014 handy for sending to whoever\u2019s debugging a session on another device.")
    readonly property bool hasExport: model.exportPath.length > 0
    readonly property bool hasError: model.exportError.length > 0
    readonly property string sizeText: {
        if (!hasExport) return hasError ? qsTr("Unavailable") : qsTr("Calculating\u2026")
        model.refreshGeneration  // read again after every run
        const size = model.exportSize()
        return size < 0 ? qsTr("Unavailable") : Qt.locale().formattedDataSize(size, 1, Locale.DataSizeSIFormat)
    }
    spacing: Design.space.snug

    Component.onCompleted: model.refreshExport()
    onVisibleChanged: if (visible) model.refreshExport()

    // Compact: "Log" and the size, then Share Log… and Clear Log side by side.
    Item {
        objectName: "compactRow"
        visible: controls.style === "compact"
        Layout.fillWidth: true
        implicitWidth: label.implicitWidth + actions.implicitWidth + Design.space.section
        implicitHeight: Math.max(label.implicitHeight, actions.implicitHeight)
        Row {
            id: label
            spacing: Design.space.snug
            Text { text: qsTr("Log"); textFormat: Text.PlainText; color: Design.primary; font.pixelSize: Design.type.body }
            Text { objectName: "compactSize"; text: controls.sizeText; textFormat: Text.PlainText; color: Design.secondary; font.pixelSize: Design.type.body }
        }
        Row {
            id: actions
            anchors.right: parent.right
            spacing: Design.space.base
            Text {
                objectName: "compactShare"
                visible: controls.hasExport && controls.model.canShare
                text: qsTr("Share Log\u2026")
                color: Design.accent
                font.pixelSize: Design.type.body
                Accessible.role: Accessible.Button
                Accessible.name: text
                TapHandler { onTapped: controls.model.shareLog() }
            }
            Text {
                objectName: "compactClear"
                text: qsTr("Clear Log")
                color: Design.red
                font.pixelSize: Design.type.body
                Accessible.role: Accessible.Button
                Accessible.name: text
                TapHandler { onTapped: controls.model.clearLog() }
            }
        }
        HoverHandler { id: compactHover }
        ToolTip.visible: compactHover.hovered
        ToolTip.text: controls.footnote
        ToolTip.delay: 600
    }

    // Rows: the size, then Share Log…, then Clear Log, each on its own row.
    RowLayout {
        visible: controls.style === "rows"
        Layout.fillWidth: true
        Text { text: qsTr("Log Size"); textFormat: Text.PlainText; color: Design.primary; font.pixelSize: Design.type.body }
        Item { Layout.fillWidth: true }
        Text { objectName: "rowsSize"; text: controls.sizeText; textFormat: Text.PlainText; color: Design.secondary; font.pixelSize: Design.type.body }
    }
    GlassButton {
        objectName: "rowsShare"
        visible: controls.style === "rows" && controls.hasExport && controls.model.canShare
        text: qsTr("Share Log\u2026")
        symbol: "square.and.arrow.up"
        onClicked: controls.model.shareLog()
    }
    GlassButton {
        objectName: "rowsClear"
        visible: controls.style === "rows"
        text: qsTr("Clear Log")
        symbol: "trash"
        foreground: Design.red
        onClicked: controls.model.clearLog()
    }
    Text {
        objectName: "exportError"
        visible: controls.hasError
        text: controls.model.exportError
        textFormat: Text.PlainText
        color: Design.red
        font.pixelSize: Design.type.caption
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
}
