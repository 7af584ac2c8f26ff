import QtQuick

// Content that fades in from 8 points below when it first appears, item `index` of a list
// after Design.stagger(index) seconds, so a list's rows come in one after the other. Shown at
// once, without motion, when `active` is false or reduce motion is on; shown stays shown for
// the life of the item, so re-shown content does not animate again.
Item {
    id: reveal
    property int index: 0
    property bool active: true
    property bool shown: false
    readonly property bool live: active && !Design.reduceMotion
    // Shown and at rest: the fade and the move have ended.
    readonly property bool settled: shown && holder.opacity === 1 && holder.y === 0
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        width: reveal.width
        height: reveal.height
        opacity: reveal.live && !reveal.shown ? 0 : 1
        y: reveal.live && !reveal.shown ? 8 : 0
        Behavior on opacity { enabled: reveal.live; NumberAnimation { duration: Design.revealDuration; easing.type: Design.motionEasing } }
        Behavior on y { enabled: reveal.live; NumberAnimation { duration: Design.revealDuration; easing.type: Design.motionEasing } }
    }
    Timer {
        id: delay
        interval: Math.round(Design.stagger(reveal.index) * 1000)
        onTriggered: reveal.shown = true
    }
    Component.onCompleted: {
        if (reveal.live && !reveal.shown && delay.interval > 0) delay.start()
        else reveal.shown = true
    }
}
