import QtQuick
import tw

// One sidebar entry: number, icon and label.
Item {
    id: nav
    property string label: ""
    property string number: ""
    property string icon: ""
    property bool current: false
    signal clicked()
    implicitWidth: 176
    implicitHeight: 40

    Rectangle {
        anchors.fill: parent
        radius: Theme.rSm
        color: nav.current ? Theme.cardHi : (area.containsMouse ? Theme.card : "transparent")
        Behavior on color { ColorAnimation { duration: Theme.dFast } }
    }
    Row {
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        Text {
            text: nav.number
            color: nav.current ? Theme.accent : Theme.faint
            font.family: Theme.font
            font.pixelSize: 10
            font.bold: true
            anchors.verticalCenter: parent.verticalCenter
        }
        Icon {
            name: nav.icon
            width: 16
            height: 16
            color: nav.current ? Theme.text : Theme.muted
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: nav.label
            color: nav.current ? Theme.text : Theme.muted
            font.family: Theme.font
            font.pixelSize: 14
            font.bold: nav.current
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: nav.clicked()
    }
}
