import QtQuick
import QtQuick.Layouts
import Tavrel.DesignModels

// The button behind "Report a Problem…" and "Suggest a Feature…", with what a press leaves
// below it: a link to share the staged logs, a failure text, the notice that no mail program
// could be opened, and a footnote. Its parts stack as the parent lays them out.
ColumnLayout {
    id: contact
    property string appLabel
    property string deviceLabel
    property string title
    property string kind: "issue"
    // A footnote that replaces the kind's own; undefined for none.
    property var footnote: undefined
    property bool showsFootnote: true
    // "retainedLogs", or empty for this run's log alone.
    property string ownAttachments
    property Item backdrop: null
    readonly property ContactSupportModel model: ContactSupportModel {
        appLabel: contact.appLabel
        deviceLabel: contact.deviceLabel
        kind: contact.kind
        ownAttachments: contact.ownAttachments
    }
    readonly property string shownFootnote: footnote !== undefined && footnote !== null ? footnote
                                          : showsFootnote ? model.kindFootnote : ""
    readonly property string shareLabel: model.attachments.length >= 2 ? qsTr("Share the Logs Instead\u2026")
                                                                      : qsTr("Share the Log Instead\u2026")
    readonly property string noticeText: qsTr("No mail account is set up on this %1, so there was nothing to open. Use Share the Log Instead, and send it to %2.")
                                          .arg(qsTr("computer")).arg(model.address)
    spacing: Design.space.snug

    GlassButton {
        objectName: "contactButton"
        text: contact.model.isPreparing ? qsTr("Preparing\u2026") : contact.title
        symbol: contact.model.isPreparing ? "ellipsis" : contact.kind === "suggestion" ? "lightbulb" : "envelope"
        enabled: !contact.model.isPreparing
        backdrop: contact.backdrop
        onClicked: contact.model.press()
    }
    GlassButton {
        objectName: "shareLink"
        visible: contact.model.attachments.length > 0 && contact.model.canShare
        text: contact.shareLabel
        symbol: "square.and.arrow.up"
        backdrop: contact.backdrop
        onClicked: contact.model.shareLogs()
    }
    Text {
        objectName: "failureText"
        visible: contact.model.failure.length > 0
        text: contact.model.failure
        textFormat: Text.PlainText
        color: Design.red
        font.pixelSize: Design.type.caption
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
    TextEdit {
        objectName: "noMailNotice"
        visible: contact.model.noticeNoMail
        text: contact.noticeText
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        color: Design.secondary
        font.pixelSize: Design.type.caption
        wrapMode: TextEdit.WordWrap
        Layout.fillWidth: true
    }
    Text {
        objectName: "footnoteText"
        visible: contact.shownFootnote.length > 0
        text: contact.shownFootnote
        textFormat: Text.PlainText
        color: Design.secondary
        font.pixelSize: Design.type.caption
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
}
