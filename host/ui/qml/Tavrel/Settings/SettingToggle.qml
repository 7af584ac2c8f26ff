import QtQuick
import QtQuick.Controls
import Tavrel.Design

// A labelled switch row. The label's fields are SettingsRow's; `info` (empty: none) is the
// explanation behind an (i) button left of the switch; `isOn` is what the switch shows, and
// `toggled(on)` asks the caller to change it: the row keeps no copy, so a refused change
// springs back. Disabling the row disables the switch and the (i) button with it.
SettingsRow {
    id: toggle
    property string info
    property bool isOn: false
    signal toggled(bool on)

    InfoButton {
        objectName: toggle.objectName.length > 0 ? toggle.objectName + "Info" : ""
        visible: toggle.info.length > 0
        title: toggle.title
        text: toggle.info
        anchors.verticalCenter: parent.verticalCenter
    }
    ToggleSwitch {
        id: control
        objectName: toggle.objectName.length > 0 ? toggle.objectName + "Switch" : ""
        anchors.verticalCenter: parent.verticalCenter
        checked: toggle.isOn
        // Drawn without a title; accessibility reads the row's.
        Accessible.name: toggle.title
        onToggled: {
            toggle.toggled(checked)
            checked = Qt.binding(() => toggle.isOn)
        }
    }
}
