import QtQuick
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Settings

// The Diagnostics page of the Settings window, which loads it by this file's name and sizes it.
SettingsPage {
    SettingsSection {
        header: "Diagnostics"
        SettingLabel {
            Layout.fillWidth: true
            title: "Diagnostics"
        }
    }
}
