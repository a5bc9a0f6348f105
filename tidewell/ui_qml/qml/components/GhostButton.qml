import QtQuick
import tw

// A secondary action: outline only.
Rectangle {
    id: btn
    property string text: ""
    property color tint: Theme.text
    signal clicked()
    implicitWidth: label.implicitWidth + 32
    implicitHeight: 38
    radius: Theme.rSm
    color: area.containsMouse ? Theme.cardHi : "transparent"
    border.width: 1
    border.color: area.containsMouse ? Theme.borderHi : Theme.border
    opacity: enabled ? 1 : 0.45
    Text {
        id: label
        anchors.centerIn: parent
        text: btn.text
        color: btn.tint
        font.family: Theme.font
        font.pixelSize: 13
        font.bold: true
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: btn.clicked()
    }
}
