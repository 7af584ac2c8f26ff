import QtQuick
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Host
// One line at the top of a settings page that says what the last button could not open and
// what to do instead, with a button that puts it away.
RowLayout {
    visible: SettingsPages.failure.length > 0
    Layout.fillWidth: true
    spacing: 8
    Symbol { Layout.alignment: Qt.AlignTop; name: "exclamationmark.triangle.fill"; color: Design.orange; size: 14 }
    PlainText {
        objectName: "failureLine"
        Layout.fillWidth: true
        text: SettingsPages.failure
        wrapMode: Text.WordWrap
        font.pixelSize: 12
    }
    LinkButton { objectName: "dismissFailure"; text: "OK"; help: "Put this message away"; onClicked: SettingsPages.dismissFailure() }
}
