import QtQuick
import QtQuick.Layouts

// A labelled row of a settings section: the label leading, what the caller puts inside
// (switches, buttons, pills) trailing, 8 apart and vertically centred. The label's fields are
// SettingLabel's: `title`, `caption`, `captionTint`, `iconSymbol`, `iconTint`, `isIndented`.
// `labelName`: what accessibility reads for the label (the title unless given).
Item {
    id: row
    property alias title: label.title
    property alias caption: label.caption
    property alias captionTint: label.captionTint
    property alias iconSymbol: label.iconSymbol
    property alias iconTint: label.iconTint
    property alias isIndented: label.isIndented
    property string labelName: title
    default property alias accessory: trailing.data

    Layout.fillWidth: true
    implicitWidth: label.implicitWidth + trailing.implicitWidth + 12
    implicitHeight: Math.max(label.implicitHeight, trailing.implicitHeight) + 8

    SettingLabel {
        id: label
        width: row.width - (trailing.width > 0 ? trailing.width + 12 : 0)
        y: (row.height - height) / 2
        height: implicitHeight
        Accessible.role: Accessible.StaticText
        Accessible.name: row.labelName
    }
    Row {
        id: trailing
        spacing: 8
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
    }
}
