import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Tavrel.Design
Window {
    id: window
    title: "About Tavrel"
    width: 420
    height: about.implicitHeight + 56
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: Design.windowBackground
    Shortcut { sequence: "Escape"; onActivated: window.close() }
    AboutContent { id: about; x: 28; y: 28; width: 364 }
}
