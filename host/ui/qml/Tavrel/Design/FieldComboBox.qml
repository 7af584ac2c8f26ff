import QtQuick
import QtQuick.Controls

// The windows' ComboBox, drawn in the design's colours, light and dark alike.
ComboBox {
    palette.base: Design.controlBackground
    palette.text: Design.primary
    palette.window: Design.windowBackground
    palette.windowText: Design.primary
    palette.button: Design.dark ? "#3a3a3f" : "#ffffff"
    palette.buttonText: Design.primary
    palette.highlight: Design.accent
    palette.highlightedText: Design.white
    palette.mid: Design.separator
    palette.midlight: Design.dark ? "#4a4a50" : "#e5e5ea"
    palette.light: Design.dark ? "#505056" : "#ffffff"
    palette.dark: Design.secondary
    palette.placeholderText: Design.secondary
    font.pixelSize: Design.type.body
}
