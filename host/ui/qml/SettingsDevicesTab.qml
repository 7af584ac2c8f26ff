import QtQuick
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Settings

// The Devices page of the Settings window, which loads it by this file's name and sizes it.
SettingsPage {
    SettingsSection {
        header: "Devices"
        SettingLabel {
            Layout.fillWidth: true
            title: "Devices"
        }
    }
}
