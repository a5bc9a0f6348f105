import QtQuick
import tw

// A scrolling page body with the standard margins; content goes in a column.
Flickable {
    id: base
    default property alias content: column.data
    property alias spacing: column.spacing
    readonly property real contentW: width - 2 * Theme.pageMargin
    // The page is shown on a window that is shown (`visible` alone stays true
    // while the window is hidden to the tray or minimised): what animates
    // runs only while this holds.
    readonly property bool onScreen: visible && Window.visibility !== Window.Hidden && Window.visibility !== Window.Minimized
    contentWidth: width
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    Column {
        id: column
        x: Theme.pageMargin
        y: 4
        width: base.contentW
        spacing: Theme.gap
    }
}
