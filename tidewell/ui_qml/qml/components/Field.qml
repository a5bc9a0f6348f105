import QtQuick
import QtQuick.Controls.Basic as C
import tw

// A single-line text input with a placeholder.
C.TextField {
    id: field
    implicitWidth: 240
    implicitHeight: 38
    color: Theme.text
    placeholderTextColor: Theme.faint
    selectionColor: Theme.accentA(0.4)
    selectedTextColor: Theme.text
    font.family: Theme.font
    font.pixelSize: 13
    leftPadding: 12
    rightPadding: 12
    background: Rectangle {
        radius: Theme.rSm
        color: Theme.surface
        border.width: 1
        border.color: field.activeFocus ? Theme.accent : Theme.border
    }
}
