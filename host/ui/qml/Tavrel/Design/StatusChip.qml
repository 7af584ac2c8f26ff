import QtQuick

// A tone's symbol in its colour, with a caption unless `compact`. Announced as one element with
// its text, also when compact hides it.
Row {
    id: chip
    property string tone: "idle"
    property string text
    property bool compact: false
    readonly property string glyph: Design.toneGlyph(tone)
    readonly property color glyphColor: Design.toneColor(tone)

    spacing: 5
    Accessible.role: Accessible.StaticText
    readonly property string spokenText: text
    Accessible.name: spokenText

    Symbol {
        name: chip.glyph
        color: chip.glyphColor
        size: Design.type.caption2
        weight: 1.4
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        visible: !chip.compact
        text: chip.text
        textFormat: Text.PlainText
        color: Design.secondary
        font.pixelSize: Design.type.caption
        font.weight: Font.Medium
        anchors.verticalCenter: parent.verticalCenter
        Accessible.ignored: true
    }
}
