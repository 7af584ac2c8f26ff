import QtQuick
import Tavrel.Design
// Every text that may carry a name a device chose is shown as plain text, never rich text.
Text {
    textFormat: Text.PlainText
    color: Design.primary
    font.pixelSize: 13
}
