import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Tavrel.Design
import Tavrel.DesignModels
import Tavrel.Host

// Arrange Displays: the canvas edits a working copy, emptied whenever the window is shown;
// Done hands the moved displays and the main display to the session in one call, Cancel and
// every other close drop it. The window closes itself once nothing is left to arrange.
Window {
    id: window
    readonly property var a: Setup.arrange
    property bool couldArrange: false
    title: "Arrange Displays"
    width: 560
    minimumWidth: 560
    maximumWidth: 560
    height: column.implicitHeight + 40
    color: Design.windowBackground

    function cancel() {
        arrangement.reset()
        window.close()
    }
    function done() {
        Setup.arrangeDone(arrangement.changedPlacements(), arrangement.mainID)
        arrangement.reset()
        window.close()
    }

    onVisibleChanged: {
        if (!visible) return
        arrangement.displays = window.a.displays || []
        arrangement.reset()
        couldArrange = window.a.canArrange === true
    }
    onAChanged: {
        const displays = window.a.displays || []
        if (JSON.stringify(displays) !== JSON.stringify(arrangement.displays)) arrangement.displays = displays
        const can = window.a.canArrange === true
        if (visible && couldArrange && !can) cancel()
        couldArrange = can
    }

    Shortcut { sequence: "Escape"; onActivated: window.cancel() }
    Shortcut { sequences: ["Return", "Enter"]; onActivated: window.done() }

    ColumnLayout {
        id: column
        x: 20; y: 20
        width: 520
        spacing: 14
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 300
            radius: 10
            color: Design.withOpacity(Design.primary, 0.035)
            DisplayArrangementCanvas {
                id: canvas
                objectName: "canvas"
                anchors.fill: parent
                model: ArrangementModel { id: arrangement; objectName: "arrangement" }
            }
        }
        Text {
            Layout.fillWidth: true
            text: canvas.hint
            color: Design.secondary
            font.pixelSize: Design.type.footnote
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            GlassButton { objectName: "cancelButton"; text: "Cancel"; onClicked: window.cancel() }
            GlassButton { objectName: "doneButton"; text: "Done"; prominent: true; onClicked: window.done() }
        }
    }
}
