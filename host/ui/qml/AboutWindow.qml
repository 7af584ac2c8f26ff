import QtQuick
import QtQuick.Layouts
import QtQuick.Window
Window {
    title: "About Tavrel"
    width: 420
    height: about.implicitHeight + 56
    color: "#f5f5f7"
    AboutContent { id: about; x: 28; y: 28; width: 364 }
}
