import QtQuick

// A numbered circle for step-by-step instructions: 24 points at the standard text size, larger
// with larger text. Decorative: the step's text says the same to assistive technology.
Item {
    id: medallion
    property int number: 1
    property color tint: Design.accent
    property real side: Math.round(24 * Design.type.footnote / 13)

    implicitWidth: side
    implicitHeight: side
    width: side
    height: side
    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: Design.withOpacity(medallion.tint, 0.14)
    }
    Text {
        anchors.centerIn: parent
        text: qsTr("%L1").arg(medallion.number)
        textFormat: Text.PlainText
        color: medallion.tint
        font.pixelSize: Design.type.footnote
        font.bold: true
    }
}
