import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrel.Design

// A page of the Settings window: a grouped form that scrolls when taller than the page. The
// sections (what the caller puts inside) stack 18 apart, 20 from the edges.
Flickable {
    id: page
    default property alias sections: column.data

    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight + 40
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: page.contentHeight > page.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: page.width - 40
        spacing: 18
    }
}
