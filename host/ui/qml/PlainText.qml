import QtQuick
// Every text that may carry a name a device chose is shown as plain text, never rich text.
Text {
    textFormat: Text.PlainText
    color: "#1d1d1f"
    font.pixelSize: 13
}
