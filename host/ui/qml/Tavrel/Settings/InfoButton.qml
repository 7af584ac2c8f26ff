import QtQuick
import QtQuick.Controls
import Tavrel.Design

// An (i) button that opens a popover with an explanation and, optionally, one action.
// `title`: what the explanation is about (accessibility reads "About " and it); `text`: the
// explanation, also the tooltip; `actionTitle` (empty: no button) with `actionTriggered()`,
// run after the popover closes; `isShown`: the popover is open, the button's own state.
Item {
    id: info
    property string title
    property string text
    property string actionTitle
    property bool isShown: false
    signal actionTriggered()

    function toggle() { isShown = !isShown }
    function runAction() {
        isShown = false
        actionTriggered()
    }

    implicitWidth: 18
    implicitHeight: 18
    activeFocusOnTab: enabled
    Keys.onSpacePressed: toggle()
    Keys.onReturnPressed: toggle()
    Accessible.role: Accessible.Button
    Accessible.name: "About " + title
    Accessible.onPressAction: toggle()
    ToolTip.text: text
    ToolTip.visible: area.containsMouse && !isShown && text.length > 0
    ToolTip.delay: 700

    onIsShownChanged: isShown ? popover.open() : popover.close()

    Symbol {
        anchors.centerIn: parent
        name: "info.circle"
        color: info.activeFocus || info.isShown ? Design.accent : Design.secondary
        size: 16
    }
    Rectangle {
        anchors.fill: parent
        anchors.margins: -2
        radius: width / 2
        color: "transparent"
        border.width: 2
        border.color: Design.withOpacity(Design.accent, 0.6)
        visible: info.activeFocus
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: info.toggle()
    }
    Popup {
        id: popover
        objectName: "infoPopover"
        y: info.height + 4
        x: (info.width - width) / 2
        width: 300
        padding: 16
        // Kept whole inside the window, however near its edge the button sits.
        margins: 8
        // Takes the keyboard while open, so that Escape closes it.
        focus: true
        modal: false
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
        onClosed: info.isShown = false
        background: Rectangle {
            radius: 10
            color: Design.controlBackground
            border.color: Design.separator
            border.width: 0.5
        }
        contentItem: Column {
            spacing: 12
            Text {
                width: popover.availableWidth
                text: info.text
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Design.primary
                font.pixelSize: 12
            }
            PushButton {
                objectName: "infoAction"
                visible: info.actionTitle.length > 0
                text: info.actionTitle
                onClicked: info.runAction()
            }
        }
    }
}
