import QtQuick
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Settings

// The Privacy page of the Settings window, which loads it by this file's name and sizes it.
SettingsPage {
    SettingsSection {
        header: "Privacy"
        SettingLabel {
            Layout.fillWidth: true
            title: "Privacy"
        }
    }
}
