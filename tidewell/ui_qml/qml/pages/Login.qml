import QtQuick
import tw

// Covers the window while nobody is logged in.
Rectangle {
    objectName: "loginPage"
    color: Theme.bg
    radius: 16
    MouseArea { anchors.fill: parent }
    Column {
        anchors.centerIn: parent
        spacing: 10
        Enso {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 72
            height: 72
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Tidewell"
            color: Theme.text
            font.family: Theme.font
            font.pixelSize: 34
            font.bold: true
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Menos ping."
            color: Theme.text
            font.family: Theme.font
            font.pixelSize: 20
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Mais jogo."
            color: Theme.accent
            font.family: Theme.font
            font.pixelSize: 20
            font.bold: true
        }
    }
}
