import QtQuick
import QtQuick.Layouts
import Tavrel.Design

// One section of a grouped settings form: an optional `header` over a rounded group whose rows
// (what the caller puts inside) stack 8 apart at the section's full width.
ColumnLayout {
    id: section
    property string header
    default property alias rows: body.data

    Layout.fillWidth: true
    spacing: 6

    Text {
        visible: section.header.length > 0
        Layout.leftMargin: 4
        text: section.header
        textFormat: Text.PlainText
        color: Design.primary
        font.pixelSize: 13
        font.weight: Font.DemiBold
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 20
        radius: 8
        color: Design.controlBackground
        border.color: Design.separator
        border.width: 0.5
        ColumnLayout {
            id: body
            x: 12
            y: 10
            width: parent.width - 24
            spacing: 8
        }
    }
}
