import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
RowLayout {
    property string title
    property bool isOn
    signal toggled(bool on)
    Layout.fillWidth: true
    PlainText { text: title }
    Item { Layout.fillWidth: true }
    Switch {
        checked: isOn
        scale: 0.8
        onToggled: parent.toggled(checked)
    }
}
