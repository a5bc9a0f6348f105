import QtQuick

// Start-up window; the full interface replaces its content.
Window {
    id: root
    property bool demo: false

    width: 1100
    height: 700
    visible: true
    title: "Tidewell"
    color: "#0b1224"

    Column {
        anchors.centerIn: parent
        spacing: 12
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "tidewell-icon.png"
            width: 96
            height: 96
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Tidewell"
            color: "#e6edf7"
            font.pixelSize: 32
            font.bold: true
        }
        Text {
            objectName: "demoBadge"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: root.demo
            text: "modo demo"
            color: "#16d4c0"
            font.pixelSize: 16
        }
    }
}
