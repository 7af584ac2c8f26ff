import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrel.Design
RowLayout {
    id: row
    property string title
    property bool isOn
    signal toggled(bool on)
    Layout.fillWidth: true
    PlainText { text: row.title }
    Item { Layout.fillWidth: true }
    ToggleSwitch {
        objectName: row.objectName.length > 0 ? row.objectName + "Switch" : ""
        checked: row.isOn
        Accessible.name: row.title
        onToggled: {
            row.toggled(checked)
            checked = Qt.binding(() => row.isOn)
        }
    }
}
