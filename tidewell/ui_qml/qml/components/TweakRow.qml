import QtQuick
import tw

// One setting line: title, one-line description, optional state text and a
// toggle on the right.
Item {
    id: row
    property string title: ""
    property string description: ""
    property string state_: ""
    property color stateColor: Theme.muted
    property bool checked: false
    property bool failed: false
    signal toggled(bool on)
    implicitWidth: 480
    implicitHeight: Math.max(48, col.implicitHeight + 16)

    Column {
        id: col
        anchors.left: parent.left
        anchors.right: sw.left
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        Row {
            spacing: 8
            Text {
                text: row.title
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 14
                font.bold: true
            }
            Badge {
                visible: row.state_ !== ""
                text: row.state_
                tint: row.failed ? Theme.bad : row.stateColor
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Text {
            width: parent.width
            text: row.description
            visible: text !== ""
            color: Theme.muted
            wrapMode: Text.WordWrap
            font.family: Theme.font
            font.pixelSize: 12
        }
    }
    Toggle {
        id: sw
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        checked: row.checked
        enabled: row.enabled
        onToggled: on => row.toggled(on)
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.edge
    }
}
