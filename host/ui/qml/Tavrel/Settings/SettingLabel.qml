import QtQuick
import Tavrel.Design

// A row's title with an optional caption and icon. `title`; `caption` (empty: none);
// `captionTint` (the secondary colour unless given); `iconSymbol` and `iconTint` (empty symbol:
// no icon); `isIndented`: without an icon, the text stands where it would after one.
// Give it a width: the caption wraps within it.
Item {
    id: label
    property string title
    property string caption
    property color captionTint: Design.secondary
    property string iconSymbol
    property color iconTint: SettingsPalette.accent
    property bool isIndented: false
    readonly property bool hasIcon: iconSymbol.length > 0
    // 22 for the icon and 8 between.
    readonly property real textInset: hasIcon || isIndented ? 30 : 0
    // The icon's centre sits 4 above the title's first baseline.
    readonly property real iconTop: titleText.baselineOffset - 4 - 11

    implicitWidth: textInset + Math.max(titleText.implicitWidth, captionText.visible ? captionText.implicitWidth : 0)
    implicitHeight: Math.max(texts.y + texts.height, icon.visible ? icon.y + icon.height : 0)

    SettingIcon {
        id: icon
        visible: label.hasIcon
        symbol: label.iconSymbol
        tint: label.iconTint
        y: Math.max(0, label.iconTop)
    }
    Column {
        id: texts
        x: label.textInset
        y: label.hasIcon ? Math.max(0, -label.iconTop) : 0
        width: Math.max(0, label.width - label.textInset)
        spacing: 1
        Text {
            id: titleText
            objectName: "title"
            width: parent.width
            text: label.title
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Design.primary
            font.pixelSize: 13
        }
        Text {
            id: captionText
            objectName: "caption"
            visible: label.caption.length > 0
            width: parent.width
            text: label.caption
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: label.captionTint
            font.pixelSize: 11
        }
    }
}
