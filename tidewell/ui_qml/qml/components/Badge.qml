import QtQuick
import tw

// A small pill label; hovering lifts it a little.
Rectangle {
    id: badge
    property string text: ""
    property color tint: Theme.accent
    implicitWidth: label.implicitWidth + 14
    implicitHeight: 20
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, hover.hovered ? 0.28 : 0.16)
    border.width: 1
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.5)
    scale: hover.hovered ? 1.06 : 1
    Behavior on scale { NumberAnimation { duration: Theme.dFast } }
    Text {
        id: label
        anchors.centerIn: parent
        text: badge.text
        color: badge.tint
        font.family: Theme.font
        font.pixelSize: 10
        font.bold: true
        font.letterSpacing: 0.5
    }
    HoverHandler { id: hover }
}
