import QtQuick
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Settings
import Tavrel.Host

// The Sound and Camera page: the Computer Sound, Microphone and Camera set-up rows. The rows read
// the services afresh each time the page is shown.
SettingsPage {
    Component.onCompleted: Setup.mediaShown()
    SettingsSection {
        Repeater {
            model: Setup.mediaRows
            delegate: MediaSetupRow { required row }
        }
    }
}
