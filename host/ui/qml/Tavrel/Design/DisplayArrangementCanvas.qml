import QtQuick
import Tavrel.DesignModels

// The displays drawn as scaled tiles in their places: displays added for devices can be
// dragged to an edge of another display (they settle flush against the nearest free edge when
// dropped), and the white bar standing for the menu bar can be dragged onto a display to make
// it the main one. The canvas edits `model` (an ArrangementModel the owner keeps); it never
// applies anything itself.
//
// Keyboard: Tab walks the tiles; on an added display the arrow keys move it (Shift for fine
// steps) and Return drops it where the keys took it, Escape puts it back; M makes the focused
// display the main one.
Item {
    id: canvas
    property ArrangementModel model: ArrangementModel {}
    // The tile being dragged and how far, in canvas points: shown until the drop.
    property real draggingID: -1
    property size dragTranslation: Qt.size(0, 0)
    // Where the menu bar is while it is dragged; none otherwise.
    property var barDrop: null

    readonly property string hint: qsTr("Drag a display to any edge of another. Drag the white bar to make another display the main one.")
    readonly property real dragThreshold: 10
    readonly property real keyStep: 10

    clip: true
    Component.onCompleted: { model.canvasWidth = width; model.canvasHeight = height }
    onWidthChanged: model.canvasWidth = width
    onHeightChanged: model.canvasHeight = height

    function endTileDrag(displayID, commit) {
        if (commit) model.dropTile(displayID, dragTranslation.width, dragTranslation.height)
        draggingID = -1
        dragTranslation = Qt.size(0, 0)
    }

    Repeater {
        model: canvas.model.tileCount
        delegate: Item {
            id: tile
            required property int index
            readonly property var modelData: canvas.model.tiles[index]
                || ({ displayID: -1, name: "", x: 0, y: 0, width: 0, height: 0, kindRaw: 0, draggable: false, isMain: false })
            readonly property bool dragged: canvas.draggingID === modelData.displayID
            readonly property real cx: modelData.x + modelData.width / 2 + (dragged ? canvas.dragTranslation.width : 0)
            readonly property real cy: modelData.y + modelData.height / 2 + (dragged ? canvas.dragTranslation.height : 0)
            objectName: "tile-" + modelData.displayID
            width: Math.max(8, modelData.width - 2)
            height: Math.max(8, modelData.height - 2)
            x: cx - width / 2
            y: cy - height / 2
            z: dragged ? 1 : 0
            activeFocusOnTab: true
            Accessible.role: Accessible.Graphic
            readonly property string spokenText: modelData.isMain ? modelData.name + qsTr(", the main display") : modelData.name
            Accessible.name: spokenText
            Accessible.focusable: true

            Rectangle {
                anchors.fill: parent
                radius: 6
                color: tile.modelData.kindRaw === 0 ? Design.withOpacity(Design.secondary, 0.25)
                     : tile.modelData.kindRaw === 1 ? Design.withOpacity(Design.accent, 0.35)
                     : Design.withOpacity(Design.accent, 0.15)
                border.width: tile.activeFocus ? 2.5 : 1.5
                border.color: tile.dragged || tile.activeFocus ? Design.accent : Design.withOpacity(Design.primary, 0.25)
            }
            Text {
                anchors.fill: parent
                anchors.margins: 4
                text: tile.modelData.name
                textFormat: Text.PlainText
                color: Design.primary
                font.pixelSize: Design.type.caption
                font.weight: Font.Medium
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                fontSizeMode: Text.Fit
                minimumPixelSize: Math.max(1, Math.floor(Design.type.caption * 0.6))
            }
            MouseArea {
                anchors.fill: parent
                enabled: tile.modelData.draggable
                property point pressedAt
                property bool moving: false
                onPressed: (mouse) => { pressedAt = mapToItem(canvas, mouse.x, mouse.y); moving = false; tile.forceActiveFocus() }
                onPositionChanged: (mouse) => {
                    const p = mapToItem(canvas, mouse.x, mouse.y)
                    const dx = p.x - pressedAt.x, dy = p.y - pressedAt.y
                    if (!moving && Math.hypot(dx, dy) < canvas.dragThreshold) return
                    moving = true
                    canvas.draggingID = tile.modelData.displayID
                    canvas.dragTranslation = Qt.size(dx, dy)
                }
                onReleased: { if (moving) canvas.endTileDrop(tile.modelData.displayID); moving = false }
                onCanceled: { if (moving) canvas.endTileDrag(tile.modelData.displayID, false); moving = false }
            }
            Keys.onPressed: (event) => {
                const step = (event.modifiers & Qt.ShiftModifier) ? 1 : canvas.keyStep
                const moves = { [Qt.Key_Left]: [-step, 0], [Qt.Key_Right]: [step, 0],
                                [Qt.Key_Up]: [0, -step], [Qt.Key_Down]: [0, step] }
                if (event.key in moves) {
                    if (!tile.modelData.draggable) return
                    const t = tile.dragged ? canvas.dragTranslation : Qt.size(0, 0)
                    canvas.draggingID = tile.modelData.displayID
                    canvas.dragTranslation = Qt.size(t.width + moves[event.key][0], t.height + moves[event.key][1])
                    event.accepted = true
                } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) && tile.dragged) {
                    canvas.endTileDrag(tile.modelData.displayID, true)
                    event.accepted = true
                } else if (event.key === Qt.Key_Escape && tile.dragged) {
                    canvas.endTileDrag(tile.modelData.displayID, false)
                    event.accepted = true
                } else if (event.key === Qt.Key_M) {
                    canvas.model.dropBar(tile.modelData.x + tile.modelData.width / 2, tile.modelData.y + tile.modelData.height / 2)
                    event.accepted = true
                }
            }
            onActiveFocusChanged: if (!activeFocus && dragged) canvas.endTileDrag(modelData.displayID, false)
        }
    }

    function endTileDrop(displayID) { endTileDrag(displayID, true) }

    // The menu bar, on top of the main display (or under the pointer while dragged).
    Item {
        id: bar
        objectName: "menuBar"
        visible: canvas.model.hasBar
        readonly property rect main: canvas.model.mainRect
        readonly property real barWidth: Math.max(24, main.width * 0.6)
        readonly property real centreX: canvas.barDrop ? canvas.barDrop.x : main.x + main.width / 2
        readonly property real centreY: canvas.barDrop ? canvas.barDrop.y : main.y + 6
        width: barWidth + 16
        height: 6 + 16
        x: centreX - width / 2
        y: centreY - height / 2
        z: 2
        Accessible.role: Accessible.Graphic
        Accessible.name: qsTr("The main display's bar")

        Rectangle {
            x: 8 - 1; y: 8 - 1
            width: bar.barWidth + 2; height: 8
            radius: height / 2
            color: Qt.rgba(0, 0, 0, 0.33)
            opacity: 0.6
        }
        Rectangle {
            x: 8; y: 8
            width: bar.barWidth; height: 6
            radius: 3
            color: "white"
        }
        MouseArea {
            anchors.fill: parent
            property point pressedAt
            property bool moving: false
            onPressed: (mouse) => { pressedAt = mapToItem(canvas, mouse.x, mouse.y); moving = false }
            onPositionChanged: (mouse) => {
                const p = mapToItem(canvas, mouse.x, mouse.y)
                if (!moving && Math.hypot(p.x - pressedAt.x, p.y - pressedAt.y) < canvas.dragThreshold) return
                moving = true
                canvas.barDrop = p
            }
            onReleased: (mouse) => {
                if (moving) {
                    const p = mapToItem(canvas, mouse.x, mouse.y)
                    canvas.model.dropBar(p.x, p.y)
                }
                moving = false
                canvas.barDrop = null
            }
            onCanceled: { moving = false; canvas.barDrop = null }
        }
    }
}
