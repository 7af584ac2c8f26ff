import QtQuick
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Settings

// The Sound and Camera page: the Computer Sound, Microphone and Camera set-up rows. The rows read
// the services afresh each time the page is shown.
SettingsPage {
    Component.onCompleted: setup.act("mediaShown")
    SettingsSection {
        Repeater {
            model: setup.mediaRows
            delegate: MediaSetupRow { required row }
        }
    }
}
