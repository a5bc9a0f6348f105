import QtQuick
import tw

// On/off switch. It does not change itself: `toggled` asks the owner to
// store the new value, and `checked` follows the stored one.
Item {
    id: sw
    property bool checked: false
    signal toggled(bool on)
    implicitWidth: 44
    implicitHeight: 24
    opacity: enabled ? 1 : 0.45

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: sw.checked ? Theme.accent : Theme.cardTop
        border.width: 1
        border.color: sw.checked ? Theme.accent : Theme.borderHi
        Behavior on color { ColorAnimation { duration: Theme.dFast } }
    }
    Rectangle {
        width: parent.height - 6
        height: width
        radius: width / 2
        y: 3
        x: sw.checked ? parent.width - width - 3 : 3
        color: sw.checked ? Theme.inkOnAccent : Theme.muted
        Behavior on x { NumberAnimation { duration: Theme.dFast; easing.type: Easing.OutCubic } }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: sw.toggled(!sw.checked)
    }
}
