import QtQuick
import QtQuick.Window
Window {
    title: "Arrange Displays"
    width: 420
    height: 160
    color: "#f5f5f7"
    PlainText {
        x: 20; y: 20; width: 380
        wrapMode: Text.WordWrap
        text: "The displays Tavrel added for your devices are arranged in your desktop's display settings."
    }
}
